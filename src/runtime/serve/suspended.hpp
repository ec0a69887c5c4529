// The suspended flag of one asset, as the suspended stores keep it.
#pragma once

#include <optional>
#include <string>

#include "support/record_table.hpp"

namespace vesk::runtime::serve {

struct SuspendedInfo {
  std::string asset_name;  // also the flag's file name or object key
  std::string reason;
  std::string suspended_at;  // RFC 3339, UTC
  std::optional<std::string> execution_id;

  friend bool operator==(const SuspendedInfo&, const SuspendedInfo&) = default;
};

}  // namespace vesk::runtime::serve

template <>
constexpr auto vesk::record_fields<vesk::runtime::serve::SuspendedInfo>() {
  using T = vesk::runtime::serve::SuspendedInfo;
  return fields("struct SuspendedInfo", required("asset_name", &T::asset_name), required("reason", &T::reason),
                required("suspended_at", &T::suspended_at), optional("execution_id", &T::execution_id));
}
