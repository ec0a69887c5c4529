// Reading one value of a tree as a C++ type, and writing it back: the Value
// handle that readers get, and the codecs of texts, booleans, numbers,
// optionals, lists and maps. Records, tagged unions and enumerations get
// theirs from their tables (record.hpp).
//
// A codec for a type of one's own (a duration read from text, say):
//   template <> struct vesk::Codec<Duration> {
//     static ReadResult<Duration> read(const Value& v) {
//       VESK_TRY(auto text, v.text());
//       VESK_TRY(auto d, parse_duration(text), [&v](const auto& e) { return v.error(e.display()); });
//       return d;
//     }
//     static nlohmann::ordered_json to_json(const Duration& d) { return d.text(); }
//     static void to_yaml(YamlWriter& out, const Duration& d) { emit_text(out, d.text()); }
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "support/scalar.hpp"
#include "support/shared_list.hpp"
#include "support/tree.hpp"
#include "support/yaml_writer.hpp"

namespace vesk {

struct ReadContext {
  ScalarMode mode = ScalarMode::Typed;
  // Values left to read. Aliases let a small tree stand for a huge one; the
  // budget stops a reader that would expand it.
  std::uint64_t budget = 0;
};

// A node being read, with the reading's mode.
class Value {
 public:
  Value(NodeRef node, ReadContext& context) : node_(node), context_(&context) {}

  NodeRef node() const { return node_; }
  Position position() const { return node_.position(); }
  ScalarMode mode() const { return context_->mode; }
  ReadContext& context() const { return *context_; }
  Value at(NodeRef child) const { return Value(child, *context_); }

  // Null, or a scalar tagged !!null.
  bool is_null() const;
  // What a null or scalar node means in this mode.
  Scalar scalar() const { return resolve_scalar(node_, context_->mode); }
  // The found part of an "invalid type" message.
  std::string found() const { return describe(node_, context_->mode); }

  // As a text field reads it: typed, only a text scalar; direct, any scalar
  // or null as written. Valid while the tree lives.
  ReadResult<std::string_view> text() const;
  // A tag or an enumeration's text: typed, a text scalar; direct, any scalar.
  ReadResult<std::string_view> variant_name() const;

  // Reads the node as U through Codec<U> (or the given codec), counting it
  // against the budget.
  template <class U>
  ReadResult<U> read() const;
  template <class C>
  auto read_with_codec() const -> decltype(C::read(std::declval<const Value&>()));

  // Errors at this node's position.
  ReadError error(std::string message) const { return ReadError{std::move(message), position()}; }
  // "invalid type: {found}, expected {expected}"
  ReadError invalid_type(std::string_view expected) const;
  // "invalid value: {found}, expected {expected}"
  ReadError invalid_value(std::string_view expected) const;
  // The error for a scalar that is wrong for `expected`: its explicit tag
  // does not fit its text, or it is of another type.
  ReadError unexpected_scalar(const Scalar& scalar, std::string_view expected) const;

 private:
  ReadResult<void> charge() const;

  NodeRef node_;
  ReadContext* context_;
};

// The messages of the record mapper.
ReadError missing_field(std::string_view key, Position position);
ReadError duplicate_field(std::string_view key, Position position);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
ReadError unknown_variant(std::string_view given, const std::string_view* names, std::size_t count,
                          Position position);

// The primary template has no definition: a type without a codec does not compile.
template <class M>
struct Codec;

template <class U>
ReadResult<U> Value::read() const {
  return read_with_codec<Codec<U>>();
}

template <class C>
auto Value::read_with_codec() const -> decltype(C::read(std::declval<const Value&>())) {
  VESK_CHECK(charge());
  return C::read(*this);
}

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Value& v) {
    VESK_TRY(auto text, v.text());
    return std::string(text);
  }
  static nlohmann::ordered_json to_json(const std::string& s) { return s; }
  static void to_yaml(YamlWriter& out, const std::string& s) { emit_text(out, s); }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Value& v) {
    if (v.node().is_sequence() || v.node().is_mapping()) return std::unexpected(v.invalid_type("a boolean"));
    const Scalar s = v.scalar();
    if (s.type != Scalar::Type::Bool) return std::unexpected(v.unexpected_scalar(s, "a boolean"));
    return s.boolean;
  }
  static nlohmann::ordered_json to_json(bool b) { return b; }
  static void to_yaml(YamlWriter& out, bool b) { emit_bool(out, b); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Integers: range-checked ("invalid value: integer `-1`, expected u64").
template <std::integral I>
  requires(!std::same_as<I, bool> && sizeof(I) <= 8)
struct Codec<I> {
  static constexpr std::string_view expected = detail::integer_name<I>();

  static ReadResult<I> read(const Value& v) {
    if (v.node().is_sequence() || v.node().is_mapping()) return std::unexpected(v.invalid_type(expected));
    const Scalar s = v.scalar();
    if (s.type != Scalar::Type::Int) return std::unexpected(v.unexpected_scalar(s, expected));
    using Limits = std::numeric_limits<I>;
    if (s.negative) {
      if (!std::is_signed_v<I> || s.magnitude - 1 > static_cast<std::uint64_t>(Limits::max()))
        return std::unexpected(v.invalid_value(expected));
      return static_cast<I>(-static_cast<std::int64_t>(s.magnitude - 1) - 1);
    }
    if (s.magnitude > static_cast<std::uint64_t>(Limits::max())) return std::unexpected(v.invalid_value(expected));
    return static_cast<I>(s.magnitude);
  }
  static nlohmann::ordered_json to_json(I value) { return value; }
  static void to_yaml(YamlWriter& out, I value) {
    if constexpr (std::is_signed_v<I>) emit_integer(out, value);
    else emit_unsigned(out, value);
  }
};

// Floating point: integers are taken too.
template <std::floating_point F>
struct Codec<F> {
  static constexpr std::string_view expected = sizeof(F) == 4 ? "f32" : "f64";

  static ReadResult<F> read(const Value& v) {
    if (v.node().is_sequence() || v.node().is_mapping()) return std::unexpected(v.invalid_type(expected));
    const Scalar s = v.scalar();
    if (s.type == Scalar::Type::Float) return static_cast<F>(s.number);
    if (s.type == Scalar::Type::Int)
      return static_cast<F>(s.negative ? -static_cast<double>(s.magnitude) : static_cast<double>(s.magnitude));
    return std::unexpected(v.unexpected_scalar(s, expected));
  }
  static nlohmann::ordered_json to_json(F value) { return value; }
  static void to_yaml(YamlWriter& out, F value) { emit_float(out, static_cast<double>(value)); }
};

// Null (or absent, for a field) is nullopt; written as null.
template <class U>
struct Codec<std::optional<U>> {
  static ReadResult<std::optional<U>> read(const Value& v) {
    if (v.is_null()) return std::optional<U>();
    VESK_TRY(auto value, v.read<U>());
    return std::optional<U>(std::move(value));
  }
  static nlohmann::ordered_json to_json(const std::optional<U>& value) {
    return value ? Codec<U>::to_json(*value) : nlohmann::ordered_json(nullptr);
  }
  static void to_yaml(YamlWriter& out, const std::optional<U>& value) {
    if (value) Codec<U>::to_yaml(out, *value);
    else emit_null(out);
  }
};

// An owning pointer to a value that is always there (a large record held apart).
template <class U>
struct Codec<std::unique_ptr<U>> {
  static ReadResult<std::unique_ptr<U>> read(const Value& v) {
    VESK_TRY(auto value, v.read<U>());
    return std::make_unique<U>(std::move(value));
  }
  static nlohmann::ordered_json to_json(const std::unique_ptr<U>& value) {
    return value ? Codec<U>::to_json(*value) : nlohmann::ordered_json(nullptr);
  }
  static void to_yaml(YamlWriter& out, const std::unique_ptr<U>& value) {
    if (value) Codec<U>::to_yaml(out, *value);
    else emit_null(out);
  }
};

template <class U, class A>
struct Codec<std::vector<U, A>> {
  static ReadResult<std::vector<U, A>> read(const Value& v) {
    const NodeRef seq = v.node();
    if (!seq.is_sequence()) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<U, A> out;
    out.reserve(seq.size());
    for (std::size_t i = 0; i < seq.size(); ++i) {
      VESK_TRY(auto item, v.at(seq.element(i)).template read<U>());
      out.push_back(std::move(item));
    }
    return out;
  }
  static nlohmann::ordered_json to_json(const std::vector<U, A>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : list) out.push_back(Codec<U>::to_json(item));
    return out;
  }
  static void to_yaml(YamlWriter& out, const std::vector<U, A>& list) {
    out.begin_seq();
    for (const auto& item : list) Codec<U>::to_yaml(out, item);
    out.end_seq();
  }
};

// A list whose copies share its items: read and written as the list.
template <class U>
struct Codec<SharedList<U>> {
  static ReadResult<SharedList<U>> read(const Value& v) {
    VESK_TRY(auto items, Codec<std::vector<U>>::read(v));
    return SharedList<U>(std::move(items));
  }
  static nlohmann::ordered_json to_json(const SharedList<U>& list) { return Codec<std::vector<U>>::to_json(list.items()); }
  static void to_yaml(YamlWriter& out, const SharedList<U>& list) { Codec<std::vector<U>>::to_yaml(out, list.items()); }
};

namespace detail {
// Maps from text keys: keys read as texts, a key given twice takes the later value.
template <class Map>
struct TextMapCodec {
  using U = typename Map::mapped_type;

  static ReadResult<Map> read(const Value& v) {
    const NodeRef map = v.node();
    if (!map.is_mapping()) return std::unexpected(v.invalid_type("a map"));
    Map out;
    for (std::size_t i = 0; i < map.size(); ++i) {
      VESK_TRY(auto key, v.at(map.key(i)).text());
      VESK_TRY(auto value, v.at(map.value(i)).template read<U>());
      out.insert_or_assign(std::string(key), std::move(value));
    }
    return out;
  }
  static nlohmann::ordered_json to_json(const Map& map) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : map) out[key] = Codec<U>::to_json(value);
    return out;
  }
  static void to_yaml(YamlWriter& out, const Map& map) {
    out.begin_map();
    for (const auto& [key, value] : map) {
      emit_text_key(out, key);
      Codec<U>::to_yaml(out, value);
    }
    out.end_map();
  }
};
}  // namespace detail

template <class U, class Cmp, class A>
struct Codec<std::map<std::string, U, Cmp, A>> : detail::TextMapCodec<std::map<std::string, U, Cmp, A>> {};

template <class U, class H, class Eq, class A>
struct Codec<std::unordered_map<std::string, U, H, Eq, A>>
    : detail::TextMapCodec<std::unordered_map<std::string, U, H, Eq, A>> {};

}  // namespace vesk
