// Equality of JSON values that keeps the kind of a number: 1 and 1.0 differ,
// while a signed and an unsigned integer of the same value are equal. Objects
// compare without regard to key order.
#pragma once

#include <nlohmann/json.hpp>

namespace vesk::runtime::inspect {

bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vesk::runtime::inspect
