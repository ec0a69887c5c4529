// The part of dbt's `target/manifest.json` that compilation reads: the nodes
// (models, tests and the rest) and the sources, with what the conversion to
// resources needs of them. Everything else of the file is skipped while it is
// parsed, never built, so a manifest of hundreds of megabytes costs little
// more than its text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/record.hpp"

namespace vesk::runtime::kind::origin::dbt {

// A JSON object whose members are not used: only its type is checked.
struct UnusedObject {
  friend bool operator==(const UnusedObject&, const UnusedObject&) = default;
};

struct DbtDependsOn {
  std::vector<std::string> nodes;  // unique ids
  friend bool operator==(const DbtDependsOn&, const DbtDependsOn&) = default;
};

struct DbtTestMetadata {
  std::string name;
  UnusedObject kwargs;
  friend bool operator==(const DbtTestMetadata&, const DbtTestMetadata&) = default;
};

struct DbtNode {
  std::string unique_id;
  std::string resource_type;  // "model", "test", "seed", "snapshot", ...
  std::string name;
  std::string package_name;
  std::vector<std::string> tags;
  DbtDependsOn depends_on;
  std::optional<DbtTestMetadata> test_metadata;  // generic tests only
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  friend bool operator==(const DbtNode&, const DbtNode&) = default;
};

struct DbtSource {
  std::string unique_id;
  std::string name;
  std::string source_name;
  std::vector<std::string> tags;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> identifier;
  friend bool operator==(const DbtSource&, const DbtSource&) = default;
};

// The manifest's `nodes` and `sources`, by their keys in the file; a key
// given twice keeps its last value.
struct DbtManifest {
  std::map<std::string, DbtNode> nodes;
  std::map<std::string, DbtSource> sources;
  friend bool operator==(const DbtManifest&, const DbtManifest&) = default;
};

// Reads a manifest text: the reader's messages ("missing field `nodes`",
// "invalid type: ..., expected struct DbtNode", ...) with their positions.
ReadResult<DbtManifest> parse_manifest(std::string_view text);

}  // namespace vesk::runtime::kind::origin::dbt

template <>
struct vesk::Codec<vesk::runtime::kind::origin::dbt::UnusedObject> {
  using T = vesk::runtime::kind::origin::dbt::UnusedObject;
  static ReadResult<T> read(const Value& v) {
    if (!v.node().is_mapping()) return std::unexpected(v.invalid_type("a map"));
    return T{};
  }
  static nlohmann::ordered_json to_json(const T&) { return nlohmann::ordered_json::object(); }
  static void to_yaml(YamlWriter& out, const T&) {
    out.begin_map();
    out.end_map();
  }
};

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::origin::dbt::DbtDependsOn>() {
  using T = vesk::runtime::kind::origin::dbt::DbtDependsOn;
  return fields("struct DbtDependsOn", with_default("nodes", &T::nodes));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::origin::dbt::DbtTestMetadata>() {
  using T = vesk::runtime::kind::origin::dbt::DbtTestMetadata;
  return fields("struct DbtTestMetadata", required("name", &T::name), with_default("kwargs", &T::kwargs));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::origin::dbt::DbtNode>() {
  using T = vesk::runtime::kind::origin::dbt::DbtNode;
  return fields("struct DbtNode", required("unique_id", &T::unique_id), required("resource_type", &T::resource_type),
                required("name", &T::name), required("package_name", &T::package_name),
                with_default("tags", &T::tags), with_default("depends_on", &T::depends_on),
                optional("test_metadata", &T::test_metadata), optional("database", &T::database),
                optional("schema", &T::schema), optional("alias", &T::alias));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::origin::dbt::DbtSource>() {
  using T = vesk::runtime::kind::origin::dbt::DbtSource;
  return fields("struct DbtSource", required("unique_id", &T::unique_id), required("name", &T::name),
                required("source_name", &T::source_name), with_default("tags", &T::tags),
                optional("database", &T::database), optional("schema", &T::schema),
                optional("identifier", &T::identifier));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::origin::dbt::DbtManifest>() {
  using T = vesk::runtime::kind::origin::dbt::DbtManifest;
  return fields("struct DbtManifest", required("nodes", &T::nodes), with_default("sources", &T::sources));
}
