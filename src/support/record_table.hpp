// How a record declares its fields, a tagged union its alternatives and an
// enumeration its texts. The tables are compile-time values; the reader and
// the writers in record.hpp are driven by them, so reading and writing cannot
// drift apart.
//
//   template <> constexpr auto vesk::record_fields<LockInfo>() {
//     using T = LockInfo;
//     return fields("struct LockInfo",
//                   required("owner", &T::owner),                        // absent: "missing field `owner`"
//                   optional("reason", &T::reason),                      // std::optional: absent or null is nullopt
//                   with_default("lockTtlSeconds", &T::ttl, 3600),       // absent: 3600
//                   with_default("labels", &T::labels).omit_empty())     // absent: the member's initializer
//         .accept_sequence();                                               // also [owner, reason, ttl, labels]
//   }
//   template <> constexpr auto vesk::record_variants<ConditionStatus>() {   // a std::variant, or a class derived from one
//     return tagged("internally tagged enum ConditionStatus", "state",
//                   alternative<Ready>("ready"), alternative<Drifted>("drifted"));
//   }
//   template <> constexpr auto vesk::record_enum<MergePosition>() {
//     return enumeration(named(MergePosition::BeforeOrigin, "beforeOrigin"),
//                        named(MergePosition::AfterOrigin, "afterOrigin"));
//   }
//
// The specialisations belong to namespace vesk: declare them at namespace
// scope right after the record, qualified as above when the record lives in a
// nested namespace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "support/heap_optional.hpp"

namespace vesk {

struct NoTable {};

template <class T>
constexpr auto record_fields() {
  return NoTable{};
}
template <class V>
constexpr auto record_variants() {
  return NoTable{};
}
template <class E>
constexpr auto record_enum() {
  return NoTable{};
}

template <class T>
concept FieldRecord = !std::is_same_v<decltype(record_fields<T>()), NoTable>;
template <class T>
concept TaggedRecord = !std::is_same_v<decltype(record_variants<T>()), NoTable>;
template <class T>
concept NamedEnum = !std::is_same_v<decltype(record_enum<T>()), NoTable>;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// with_default without a value: the member keeps its initializer.
struct KeepInitializer {};
// No per-field codec: the member type's own Codec.
struct MemberCodec {};
// No per-field reader hook.
struct NoReader {};

namespace detail {
template <class M>
struct OptionalValue {
  using type = M;
  static constexpr bool is_optional = false;
};
template <class U>
struct OptionalValue<std::optional<U>> {
  using type = U;
  static constexpr bool is_optional = true;
};
template <class U>
struct OptionalValue<HeapOptional<U>> {
  using type = U;
  static constexpr bool is_optional = true;
};
}  // namespace detail

// One field: its key, its member and how it is read and written.
//   R (read_with): a callable `ReadResult<V>(const Value&)` that reads the
//     value in place of the codec (V: the member type, or U of an optional).
//   C (with_codec): a codec type used in place of Codec<V> for reading and writing.
template <class T, class M, Presence P, class D = KeepInitializer, class C = MemberCodec, class R = NoReader>
struct Field {
  using record_type = T;
  using member_type = M;
  using value_type = std::conditional_t<P == Presence::Optional, typename detail::OptionalValue<M>::type, M>;
  using codec_type = C;
  using reader_type = R;
  static constexpr Presence presence = P;

  std::string_view key;
  M T::*member;
  D fallback{};
  R reader{};
  bool null_when_absent = false;
  bool omit_when_empty = false;

  // The writers write an absent optional member as null instead of leaving it out.
  constexpr Field write_null_when_absent() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  // The writers leave the member out while it is empty (a map or a list).
  constexpr Field omit_empty() const {
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }
  template <class C2>
  constexpr auto with_codec() const {
    return Field<T, M, P, D, C2, R>{key, member, fallback, reader, null_when_absent, omit_when_empty};
  }
  template <class R2>
  constexpr auto read_with(R2 hook) const {
    return Field<T, M, P, D, C, R2>{key, member, fallback, hook, null_when_absent, omit_when_empty};
  }
};

// Must be present; "missing field `key`" otherwise.
template <class T, class M>
constexpr auto required(std::string_view key, M T::*member) {
  return Field<T, M, Presence::Required>{key, member};
}

// A std::optional (or HeapOptional) member: absent or null leaves it empty.
template <class T, class M>
constexpr auto optional(std::string_view key, M T::*member) {
  static_assert(detail::OptionalValue<M>::is_optional, "optional() takes a std::optional or HeapOptional member");
  return Field<T, M, Presence::Optional>{key, member};
}

// Absent: the member keeps its initializer. Null is read like any value (and
// so refused unless the member's type takes null).
template <class T, class M>
constexpr auto with_default(std::string_view key, M T::*member) {
  return Field<T, M, Presence::Defaulted>{key, member};
}

// Absent: the member is set to `value`, or to `value()` when it is callable.
template <class T, class M, class D>
constexpr auto with_default(std::string_view key, M T::*member, D value) {
  return Field<T, M, Presence::Defaulted, D>{key, member, value};
}

template <class... F>
struct FieldTable {
  static constexpr std::size_t size = sizeof...(F);
  std::string_view description;  // "struct Metadata": the expected part of "invalid type" messages
  std::tuple<F...> fields;
  bool accepts_sequence = false;

  // The record may also be given as a sequence of exactly its values in
  // declared order (null for an absent optional value); any other length is
  // "invalid length N, expected {description} with M elements".
  constexpr FieldTable accept_sequence() const {
    FieldTable t = *this;
    t.accepts_sequence = true;
    return t;
  }
};

template <class... F>
constexpr FieldTable<F...> fields(std::string_view description, F... field) {
  return FieldTable<F...>{description, std::tuple<F...>(field...), false};
}

template <class A>
struct Alternative {
  using type = A;
  std::string_view tag;
};

template <class A>
constexpr Alternative<A> alternative(std::string_view tag) {
  return Alternative<A>{tag};
}

// A union whose alternative is named by the tag key inside the mapping (in
// any place among the keys); each alternative is a record with its own table.
template <class... A>
struct VariantTable {
  static constexpr std::size_t size = sizeof...(A);
  std::string_view description;  // "internally tagged enum DesiredCondition"
  std::string_view tag_key;      // "type"
  std::tuple<Alternative<A>...> alternatives;
};

template <class... A>
constexpr VariantTable<A...> tagged(std::string_view description, std::string_view tag_key,
                                    Alternative<A>... alternatives) {
  return VariantTable<A...>{description, tag_key, std::tuple<Alternative<A>...>(alternatives...)};
}

template <class E>
struct Named {
  E value;
  std::string_view text;
};

template <class E>
constexpr Named<E> named(E value, std::string_view text) {
  return Named<E>{value, text};
}

template <class E, std::size_t N>
struct EnumTable {
  std::array<Named<E>, N> values;
};

template <class E, class... Rest>
constexpr auto enumeration(Named<E> first, Rest... rest) {
  return EnumTable<E, 1 + sizeof...(Rest)>{{first, rest...}};
}

namespace detail {

template <class Table>
consteval bool distinct_keys(const Table& table) {
  bool distinct = true;
  std::apply(
      [&](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> keys{f.key...};
        for (std::size_t i = 0; i < keys.size(); ++i)
          for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j]) distinct = false;
      },
      table.fields);
  return distinct;
}

}  // namespace detail
}  // namespace vesk
