// The strict record reader and the record writers, driven by the tables of
// record_table.hpp.
//
// Reading a mapping into a record: keys the table does not name are skipped
// with their values (also when repeated); a named key given twice is
// "duplicate field `k`"; values are read in document order, so the first
// wrong value is the one reported; after the whole mapping, the first
// required key missing in declared order is "missing field `k`". Messages end
// with " at line L column C" (ReadError::display).
//
//   VESK_TRY(auto doc, read_json_tree(text));               // or a YamlStream document
//   VESK_TRY(auto info, read_record<LockInfo>(doc.root()));
//   auto json = to_json_value(info);                        // ordered_json, keys in declared order
//   VESK_TRY(auto yaml, to_yaml_text(info));                // texts double-quoted
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/json_tree.hpp"
#include "support/record_codec.hpp"
#include "support/record_table.hpp"
#include "support/yaml_writer.hpp"

namespace vesk {
namespace detail {

// Values a reading may visit beyond the tree's own nodes (through aliases).
inline constexpr std::uint64_t kAliasAllowance = 1'000'000;

template <class F>
using field_codec_t = std::conditional_t<std::is_same_v<typename F::codec_type, MemberCodec>,
                                         Codec<typename F::value_type>, typename F::codec_type>;

template <class F>
ReadResult<typename F::value_type> read_field_value(const F& field, const Value& v) {
  if constexpr (std::is_same_v<typename F::reader_type, NoReader>) {
    return v.template read_with_codec<field_codec_t<F>>();
  } else {
    return field.reader(v);
  }
}

template <class T, class F>
ReadResult<void> read_member(const F& field, T& out, const Value& v) {
  if constexpr (F::presence == Presence::Optional) {
    if (v.is_null()) {
      (out.*field.member).reset();
      return {};
    }
    VESK_TRY(auto value, read_field_value(field, v));
    (out.*field.member).emplace(std::move(value));
  } else {
    VESK_TRY(auto value, read_field_value(field, v));
    out.*field.member = std::move(value);
  }
  return {};
}

template <class T, class F>
void apply_default(const F& field, T& out) {
  if constexpr (F::presence == Presence::Defaulted) {
    using D = std::remove_cvref_t<decltype(field.fallback)>;
    if constexpr (std::is_invocable_v<const D&>) out.*field.member = field.fallback();
    else if constexpr (!std::is_same_v<D, KeepInitializer>) out.*field.member = field.fallback;
  }
}

// Reads the sequence `v` of exactly T's values, in declared order.
template <class T>
ReadResult<T> read_sequence_fields(const Value& v) {
  static constexpr auto table = record_fields<T>();
  constexpr std::size_t N = std::remove_cvref_t<decltype(table)>::size;
  const NodeRef seq = v.node();
  if (seq.size() != N)
    return std::unexpected(v.error("invalid length " + std::to_string(seq.size()) + ", expected " +
                                   std::string(table.description) + " with " + std::to_string(N) + " elements"));
  T out{};
  ReadResult<void> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((result = read_member(std::get<I>(table.fields), out, v.at(seq.element(I)))).has_value()) && ...);
  }(std::make_index_sequence<N>{});
  VESK_CHECK(std::move(result));
  return out;
}

// Reads the mapping `v` into T by T's table, skipping the key `consumed`
// (when not empty) that a caller has already taken out.
template <class T>
ReadResult<T> read_fields(const Value& v, std::string_view consumed) {
  static constexpr auto table = record_fields<T>();
  using Table = std::remove_cvref_t<decltype(table)>;
  static_assert(distinct_keys(table), "a record table names a key twice");
  constexpr std::size_t N = Table::size;

  const NodeRef map = v.node();
  if (table.accepts_sequence && map.is_sequence()) return read_sequence_fields<T>(v);
  if (!map.is_mapping()) return std::unexpected(v.invalid_type(table.description));
  T out{};
  std::array<bool, N> seen{};
  for (std::size_t e = 0; e < map.size(); ++e) {
    const NodeRef key = map.key(e);
    if (!key.is_scalar()) continue;
    const std::string_view name = key.text();
    if (!consumed.empty() && name == consumed) continue;
    auto read_field = [&]<std::size_t I>() -> ReadResult<void> {
      if (seen[I]) return std::unexpected(duplicate_field(name, key.position()));
      seen[I] = true;
      return read_member(std::get<I>(table.fields), out, v.at(map.value(e)));
    };
    ReadResult<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(table.fields).key == name && (result = read_field.template operator()<I>(), true)) || ...);
    }(std::make_index_sequence<N>{});
    VESK_CHECK(std::move(result));
  }
  // Absent keys, in declared order: the first required one is the error.
  auto settle_field = [&]<std::size_t I>() -> bool {
    const auto& field = std::get<I>(table.fields);
    if (seen[I]) return false;
    if (field.presence == Presence::Required) return true;
    apply_default(field, out);
    return false;
  };
  std::optional<std::string_view> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((settle_field.template operator()<I>() && (missing = std::get<I>(table.fields).key, true)) || ...);
  }(std::make_index_sequence<N>{});
  if (missing) return std::unexpected(missing_field(*missing, map.position()));
  return out;
}

template <class T>
void fields_to_json(nlohmann::ordered_json& out, const T& record) {
  static constexpr auto table = record_fields<T>();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          using C = field_codec_t<F>;
          const auto& member = record.*f.member;
          if constexpr (F::presence == Presence::Optional) {
            if (!member) {
              if (f.null_when_absent) out[std::string(f.key)] = nullptr;
              return;
            }
            out[std::string(f.key)] = C::to_json(*member);
          } else {
            if constexpr (requires { member.empty(); })
              if (f.omit_when_empty && member.empty()) return;
            out[std::string(f.key)] = C::to_json(member);
          }
        };
        (one(field), ...);
      },
      table.fields);
}

template <class T>
void fields_to_yaml(YamlWriter& out, const T& record) {
  static constexpr auto table = record_fields<T>();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          using C = field_codec_t<F>;
          const auto& member = record.*f.member;
          if constexpr (F::presence == Presence::Optional) {
            if (!member && !f.null_when_absent) return;
            emit_key(out, f.key);
            if (member) C::to_yaml(out, *member);
            else emit_null(out);
          } else {
            if constexpr (requires { member.empty(); })
              if (f.omit_when_empty && member.empty()) return;
            emit_key(out, f.key);
            C::to_yaml(out, member);
          }
        };
        (one(field), ...);
      },
      table.fields);
}

template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

}  // namespace detail

template <FieldRecord T>
struct Codec<T> {
  static ReadResult<T> read(const Value& v) { return detail::read_fields<T>(v, {}); }
  static nlohmann::ordered_json to_json(const T& record) {
    auto out = nlohmann::ordered_json::object();
    detail::fields_to_json(out, record);
    return out;
  }
  static void to_yaml(YamlWriter& out, const T& record) {
    out.begin_map();
    detail::fields_to_yaml(out, record);
    out.end_map();
  }
};

// A tagged union: find the tag (anywhere in the mapping), then read the
// alternative's record from the mapping without the tag key.
template <TaggedRecord V>
struct Codec<V> {
  static constexpr auto table = record_variants<V>();
  static constexpr std::size_t N = std::remove_cvref_t<decltype(table)>::size;

  static ReadResult<V> read(const Value& v) {
    const NodeRef map = v.node();
    if (!map.is_mapping()) return std::unexpected(v.invalid_type(table.description));
    std::optional<std::size_t> at;
    for (std::size_t e = 0; e < map.size(); ++e) {
      const NodeRef key = map.key(e);
      if (!key.is_scalar() || key.text() != table.tag_key) continue;
      if (at) return std::unexpected(duplicate_field(table.tag_key, key.position()));
      at = e;
    }
    if (!at) return std::unexpected(missing_field(table.tag_key, map.position()));
    const Value tag_value = v.at(map.value(*at));
    VESK_TRY(auto tag, tag_value.variant_name());
    std::optional<ReadResult<V>> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(table.alternatives).tag == tag ? (result.emplace(read_alternative<I>(v)), true) : false) ||
             ...);
    }(std::make_index_sequence<N>{});
    if (result) return std::move(*result);
    const auto names = tags();
    return std::unexpected(unknown_variant(tag, names.data(), names.size(), tag_value.position()));
  }

  static nlohmann::ordered_json to_json(const V& value) {
    auto out = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& alternative) {
          out[std::string(table.tag_key)] = std::string(tag_of<std::remove_cvref_t<decltype(alternative)>>());
          detail::fields_to_json(out, alternative);
        },
        detail::as_variant(value));
    return out;
  }

  static void to_yaml(YamlWriter& out, const V& value) {
    std::visit(
        [&](const auto& alternative) {
          out.begin_map();
          emit_key(out, table.tag_key);
          emit_text(out, tag_of<std::remove_cvref_t<decltype(alternative)>>());
          detail::fields_to_yaml(out, alternative);
          out.end_map();
        },
        detail::as_variant(value));
  }

 private:
  template <std::size_t I>
  static ReadResult<V> read_alternative(const Value& v) {
    using A = typename std::tuple_element_t<I, std::remove_cvref_t<decltype(table.alternatives)>>::type;
    VESK_TRY(auto alternative, detail::read_fields<A>(v, table.tag_key));
    return V(std::in_place_type<A>, std::move(alternative));
  }

  static constexpr std::array<std::string_view, N> tags() {
    return std::apply([](const auto&... a) { return std::array<std::string_view, N>{a.tag...}; },
                      table.alternatives);
  }

  template <class A>
  static constexpr std::string_view tag_of() {
    std::string_view tag;
    std::apply(
        [&](const auto&... a) {
          (void)((std::is_same_v<typename std::remove_cvref_t<decltype(a)>::type, A> ? (tag = a.tag, true) : false) ||
                 ...);
        },
        table.alternatives);
    return tag;
  }
};

template <NamedEnum E>
struct Codec<E> {
  static constexpr auto table = record_enum<E>();

  static ReadResult<E> read(const Value& v) {
    VESK_TRY(auto name, v.variant_name());
    for (const auto& named : table.values)
      if (named.text == name) return named.value;
    std::array<std::string_view, table.values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = table.values[i].text;
    return std::unexpected(unknown_variant(name, names.data(), names.size(), v.position()));
  }
  static std::string_view text(E value) {
    for (const auto& named : table.values)
      if (named.value == value) return named.text;
    return {};
  }
  static nlohmann::ordered_json to_json(E value) { return std::string(text(value)); }
  static void to_yaml(YamlWriter& out, E value) { emit_text(out, text(value)); }
};

// Reads `node` as T (a record, a tagged union, or any type with a codec).
template <class T>
ReadResult<T> read_record(NodeRef node, ScalarMode mode = ScalarMode::Typed) {
  ReadContext context{mode, node.tree()->node_count() + detail::kAliasAllowance};
  return Value(node, context).read<T>();
}

// Reads the mapping `node` as the record T, passing over the key `consumed`
// that the caller has already taken out (a manifest's `kind`).
template <FieldRecord T>
ReadResult<T> read_record_without(NodeRef node, std::string_view consumed, ScalarMode mode = ScalarMode::Typed) {
  ReadContext context{mode, node.tree()->node_count() + detail::kAliasAllowance};
  return detail::read_fields<T>(Value(node, context), consumed);
}

// One JSON text as T.
template <class T>
ReadResult<T> read_json_record(std::string_view text) {
  VESK_TRY(auto doc, read_json_tree(text));
  return read_record<T>(doc.root());
}

// T as a JSON value, keys in declared order.
template <class T>
nlohmann::ordered_json to_json_value(const T& value) {
  return Codec<T>::to_json(value);
}

template <class T>
std::string to_json_text(const T& value, JsonLayout layout) {
  return dump_json(Codec<T>::to_json(value), layout);
}

// T into a writer, for callers that compose larger documents.
template <class T>
void emit_yaml(YamlWriter& out, const T& value) {
  Codec<T>::to_yaml(out, value);
}

// T as one YAML document.
template <class T>
TextResult<std::string> to_yaml_text(const T& value) {
  YamlWriter writer;
  Codec<T>::to_yaml(writer, value);
  return std::move(writer).text();
}

}  // namespace vesk
