// Small records in the shapes the engine uses, for the reader and writer tests.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/heap_optional.hpp"
#include "support/record.hpp"

namespace vesk::sample {

// Read through record_enum below as "jsonl" or "duckdb". The match is case-sensitive, so "JSONL"
// is refused. Jsonl is what an absent format key yields.
enum class Format { Jsonl, Duckdb };

// The only field, channel, is required. In Config it sits under the key "notify", so "notify:
// {channels: x}" fails with missing field `channel`.
struct Slack {
  std::string channel;
  friend bool operator==(const Slack&, const Slack&) = default;
};

// A large optional member kept on the heap.
struct Boxed {
  // A required name, and a HeapOptional that record_fields marks optional.
  std::string name;
  HeapOptional<Slack> slack;
  friend bool operator==(const Boxed&, const Boxed&) = default;
};

// The "local" in-class default and the with_default value in record_fields agree, so an absent
// type gives "local" whichever one applies.
struct Backend {
  std::string type = "local";
  std::optional<std::string> bucket;
  friend bool operator==(const Backend&, const Backend&) = default;
};

// Whole seconds written as text with an "s" ("90s"): an odd field read by a hook.
struct Seconds {
  // Whole seconds, with the trailing "s" removed by read_seconds.
  std::uint64_t value = 0;
  friend bool operator==(const Seconds&, const Seconds&) = default;
};

// The keys differ from the member names (slack is "notify", attempts is "lockRetryMaxAttempts",
// grace is "graceSeconds"). Reading takes defaults from record_fields, not from these
// initializers: an empty document gives lock_ttl 3600 and enabled true, although the members start
// at 0 and false.
struct Config {
  Backend backend;
  std::optional<Slack> slack;
  std::optional<std::uint64_t> max_controllers;
  std::uint64_t lock_ttl = 0;
  std::uint32_t attempts = 0;
  Format format = Format::Jsonl;
  double ratio = 0;
  bool enabled = false;
  Seconds timeout;
  std::optional<std::uint64_t> grace;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Meta {
  // The only required field. Repeating it is an error, but repeating a key inside labels is not.
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// Has no fields, so any reason key beside state: ready is passed over as unknown.
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Drifted {
  // Required, so "state: drifted" alone fails with missing field `reason`.
  std::string reason;
  friend bool operator==(const Drifted&, const Drifted&) = default;
};
using Status = std::variant<Ready, Drifted>;

struct Freshness {
  // Each field but column is required. Missing fields are reported in this declared order, so name
  // is named before maxAge.
  std::string name;
  std::string max_age;
  std::string interval;
  std::optional<std::string> column;
  friend bool operator==(const Freshness&, const Freshness&) = default;
};
struct Sql {
  std::string name;
  std::string query;
  std::optional<std::string> interval;
  friend bool operator==(const Sql&, const Sql&) = default;
};
struct Command {
  std::string name;
  std::vector<std::string> run;
  // Absent gives an empty map. An explicit null is refused with "expected a map". A key given
  // twice keeps its later value.
  std::unordered_map<std::string, std::string> env;
  friend bool operator==(const Command&, const Command&) = default;
};
// A union with behaviour of its own derives from std::variant.
struct Condition : std::variant<Freshness, Sql, Command> {
  using variant::variant;
};

struct Counters {
  // One member of each integer width plus a double, used by the range-check table. Each member has
  // a default, so a document may set just one of them.
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
};

// A manifest document: `kind` picks the alternative, the rest is its envelope.
template <int K>
struct KindDoc {
  // K only makes the three alternatives distinct types. All three share these same three required
  // fields through kind_fields.
  std::string api_version;
  Meta metadata;
  std::vector<Condition> spec;
};
using Kind = std::variant<KindDoc<0>, KindDoc<1>, KindDoc<2>>;

struct Texts {
  // Read in both scalar modes to compare what Typed refuses with the text that Direct reading
  // keeps.
  std::string text{};
  std::vector<std::string> list{};
  std::map<std::string, std::string> map{};
  std::optional<std::string> maybe{};
  friend bool operator==(const Texts&, const Texts&) = default;
};

}  // namespace vesk::sample

namespace vesk {

// "90s" as 90.
inline ReadResult<std::uint64_t> read_seconds(const Value& v) {
  // Requires a text scalar. An integer such as "timeout: 5" fails here with "expected a string"
  // before any parsing.
  VESK_TRY(auto text, v.text());
  std::uint64_t n = 0;
  // from_chars accepts leading digits only. It reports an error for no digits, a sign, or a value
  // past u64, so "s", "-5s" and huge counts all fail.
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits must be exactly "s". For "90s", r.ptr points at "s" and the result
  // is 90. "90" leaves an empty rest, and "5m" leaves "m", so both fail.
  if (r.ec != std::errc() || std::string_view(r.ptr, text.data() + text.size()) != "s")
    return std::unexpected(v.error("invalid duration \"" + std::string(text) + "\""));
  return n;
}

// Reads through read_seconds and writes the value back with an "s" appended, so 90 goes to and
// from "90s" in both JSON and YAML.
struct SecondsCodec {
  static ReadResult<sample::Seconds> read(const Value& v) {
    VESK_TRY(auto n, read_seconds(v));
    return sample::Seconds{n};
  }
  static nlohmann::ordered_json to_json(const sample::Seconds& s) { return std::to_string(s.value) + "s"; }
  static void to_yaml(YamlWriter& out, const sample::Seconds& s) { emit_text(out, std::to_string(s.value) + "s"); }
};

template <>
constexpr auto record_enum<sample::Format>() {
  return enumeration(named(sample::Format::Jsonl, "jsonl"), named(sample::Format::Duckdb, "duckdb"));
}

template <>
constexpr auto record_fields<sample::Slack>() {
  // The description string becomes the "expected ..." part of type errors, for example "expected
  // struct BackendConfig".
  return fields("struct SlackConfig", required("channel", &sample::Slack::channel));
}

template <>
constexpr auto record_fields<sample::Boxed>() {
  return fields("struct Boxed", required("name", &sample::Boxed::name), optional("slack", &sample::Boxed::slack));
}

template <>
constexpr auto record_fields<sample::Backend>() {
  using T = sample::Backend;
  return fields("struct BackendConfig", with_default("type", &T::type, "local"), optional("bucket", &T::bucket));
}

// Fields are tried in this order, which decides which missing field is reported first.
template <>
constexpr auto record_fields<sample::Config>() {
  using T = sample::Config;
  // The timeout field uses a whole codec for reading and writing, while graceSeconds only adds a
  // read hook around read_seconds. enabled takes its default from a lambda returning true. backend
  // and format use defaults given without a value.
  return fields("struct VeskConfig",
                with_default("backend", &T::backend),
                optional("notify", &T::slack),
                optional("maxControllers", &T::max_controllers),
                with_default("lockTtlSeconds", &T::lock_ttl, 3600),
                with_default("lockRetryMaxAttempts", &T::attempts, 3),
                with_default("format", &T::format),
                with_default("ratio", &T::ratio, 0.25),
                with_default("enabled", &T::enabled, [] { return true; }),
                with_default("timeout", &T::timeout, sample::Seconds{3600}).with_codec<SecondsCodec>(),
                optional("graceSeconds", &T::grace).read_with(&read_seconds));
}

template <>
constexpr auto record_fields<sample::Meta>() {
  using T = sample::Meta;
  // Only name is required. labels and annotations default to empty maps.
  return fields("struct Metadata", required("name", &T::name), with_default("labels", &T::labels).omit_empty(),
                with_default("annotations", &T::annotations).omit_empty());
}

template <>
constexpr auto record_fields<sample::Ready>() {
  // An alternative with no fields: only the tag decides it.
  return fields("struct variant ConditionStatus::Ready");
}
template <>
constexpr auto record_fields<sample::Drifted>() {
  return fields("struct variant ConditionStatus::Drifted", required("reason", &sample::Drifted::reason));
}
template <>
constexpr auto record_variants<sample::Status>() {
  // The key "state" carries the tag. Tag names are lowercase and compared exactly, so "Ready" is
  // an unknown variant.
  return tagged("internally tagged enum ConditionStatus", "state", alternative<sample::Ready>("ready"),
                alternative<sample::Drifted>("drifted"));
}

template <>
constexpr auto record_fields<sample::Freshness>() {
  using T = sample::Freshness;
  return fields("struct variant DesiredCondition::Freshness", required("name", &T::name),
                required("maxAge", &T::max_age), required("interval", &T::interval),
                optional("column", &T::column).write_null_when_absent());
}
template <>
constexpr auto record_fields<sample::Sql>() {
  using T = sample::Sql;
  // interval is optional, so the parsed Sql compares equal with std::nullopt there.
  return fields("struct variant DesiredCondition::SQL", required("name", &T::name), required("query", &T::query),
                optional("interval", &T::interval));
}
template <>
constexpr auto record_fields<sample::Command>() {
  using T = sample::Command;
  // run must be a sequence of strings. A bare "run: ls" is refused with "expected a sequence".
  return fields("struct variant DesiredCondition::Command", required("name", &T::name), required("run", &T::run),
                with_default("env", &T::env));
}
template <>
constexpr auto record_variants<sample::Condition>() {
  // The tag key "type" may appear anywhere in the mapping. Keys that belong only to other
  // alternatives are ignored as unknown.
  return tagged("internally tagged enum DesiredCondition", "type", alternative<sample::Freshness>("Freshness"),
                alternative<sample::Sql>("SQL"), alternative<sample::Command>("Command"));
}

template <>
constexpr auto record_fields<sample::Counters>() {
  using T = sample::Counters;
  return fields("struct Counters", with_default("i8", &T::i8), with_default("u8", &T::u8),
                with_default("i32", &T::i32), with_default("u32", &T::u32), with_default("i64", &T::i64),
                with_default("u64", &T::u64), with_default("f64", &T::f64));
}

// Shared by the three manifest kinds, which differ only in the description that errors quote.
template <int K>
constexpr auto kind_fields(std::string_view description) {
  using T = sample::KindDoc<K>;
  return fields(description, required("apiVersion", &T::api_version), required("metadata", &T::metadata),
                required("spec", &T::spec));
}
template <>
constexpr auto record_fields<sample::KindDoc<0>>() {
  return kind_fields<0>("struct variant VeskKind::Asset");
}
template <>
constexpr auto record_fields<sample::KindDoc<1>>() {
  return kind_fields<1>("struct variant VeskKind::Conditions");
}
template <>
constexpr auto record_fields<sample::KindDoc<2>>() {
  return kind_fields<2>("struct variant VeskKind::Sync");
}
template <>
constexpr auto record_variants<sample::Kind>() {
  // The "kind" key picks the alternative. The index order Asset, Conditions, Sync matches
  // KindDoc<0..2>.
  return tagged("internally tagged enum VeskKind", "kind", alternative<sample::KindDoc<0>>("Asset"),
                alternative<sample::KindDoc<1>>("Conditions"), alternative<sample::KindDoc<2>>("Sync"));
}

template <>
constexpr auto record_fields<sample::Texts>() {
  using T = sample::Texts;
  // text is required, so the mode table can show how each mode treats an empty or null value.
  return fields("struct Texts", required("text", &T::text), with_default("list", &T::list),
                with_default("map", &T::map), optional("maybe", &T::maybe));
}

}  // namespace vesk
