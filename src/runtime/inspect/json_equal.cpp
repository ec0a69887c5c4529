/*
 * Compares JSON values recursively, first by kind and then by value; signed and unsigned integers
 * are the only pair of different kinds that is compared by value.
 */
#include "runtime/inspect/json_equal.hpp"

#include <cstdint>

namespace vesk::runtime::inspect {
namespace {

using Json = nlohmann::json;
using Kind = Json::value_t;

bool is_integer_kind(Kind k) { return k == Kind::number_integer || k == Kind::number_unsigned; }

bool integers_equal(const Json& a, const Json& b) {
  if (a.type() == b.type()) {
    if (a.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Mixed kinds: a negative signed value never equals an unsigned one, so signed -1 differs from
  // unsigned 18446744073709551615, while signed 5 equals unsigned 5.
  const Json& s = a.is_number_integer() ? a : b;  // the signed one
  const Json& u = a.is_number_integer() ? b : a;
  const std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

// nlohmann's own == treats 1 and 1.0 as equal; this one compares kinds first.
bool json_equal(const Json& a, const Json& b) {
  // Integers are settled before the type check below, which would otherwise reject every
  // signed/unsigned pair.
  if (is_integer_kind(a.type()) && is_integer_kind(b.type())) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Kind::null:
    case Kind::discarded:
      return true;
    case Kind::boolean:
      return a.get<bool>() == b.get<bool>();
    case Kind::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::number_float:
      return a.get<double>() == b.get<double>();
    case Kind::binary:
      return a.get_binary() == b.get_binary();
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Kind::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes plus every key of a found in b with an equal value suffice, since keys within
      // an object are unique.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    }
    case Kind::number_integer:
    case Kind::number_unsigned:
      // Not reached for integers, which returned above; these cases fall through to false.
      break;
  }
  return false;
}

}  // namespace vesk::runtime::inspect
