/*
 * Pins json_equal as a strict comparison that gives the same answer whichever way round its
 * arguments come, since every case runs both ways. Unlike json's own ==, an integer never equals a
 * float of the same value, even nested in a map or array, while signed and unsigned integers match
 * when their values are equal. Null, false, 0 and the text "1" are all distinct; map key order is
 * ignored, array order is not.
 */
#include "runtime/inspect/json_equal.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk::runtime::inspect {
namespace {

using nlohmann::json;

struct EqualCase {
  std::string_view label;
  json a;
  json b;
  bool equal;
};

void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.label; }

class JsonEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(JsonEqual, ComparesKindsAndValues) {
  const auto& c = GetParam();
  EXPECT_EQ(json_equal(c.a, c.b), c.equal);
  // Swapped arguments must agree, e.g. signed -1 against unsigned UINT64_MAX is unequal both ways
  // rather than matching on shared bits.
  EXPECT_EQ(json_equal(c.b, c.a), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEqual,
    ::testing::Values(
        EqualCase{"1 vs 1.0", json(1), json(1.0), false},
        EqualCase{"signed 1 vs unsigned 1", json(std::int64_t{1}), json(std::uint64_t{1}), true},
        EqualCase{"signed -1 vs unsigned max", json(std::int64_t{-1}), json(UINT64_MAX), false},
        EqualCase{"10 vs 12", json(10), json(12), false},
        EqualCase{"1.5 vs 1.5", json(1.5), json(1.5), true},
        EqualCase{"text 1 vs number 1", json("1"), json(1), false},
        EqualCase{"null vs null", json(nullptr), json(nullptr), true},
        EqualCase{"null vs 0", json(nullptr), json(0), false},
        EqualCase{"false vs 0", json(false), json(0), false},
        EqualCase{"maps in another key order", json::parse(R"({"a":1,"b":[2,{"c":3}]})"),
                  json::parse(R"({"b":[2,{"c":3}],"a":1})"), true},
        EqualCase{"nested 1 vs 1.0", json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1.0]})"), false},
        EqualCase{"map with one more key", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})"), false},
        EqualCase{"arrays in another order", json::parse("[1,2]"), json::parse("[2,1]"), false},
        EqualCase{"empty array vs empty map", json::array(), json::object(), false}));

}  // namespace
}  // namespace vesk::runtime::inspect
