// A resource's metadata: its name, labels and annotations. Read inside every
// manifest document, read back from compiled assets, written into them.
#pragma once

#include <map>
#include <string>

#include "support/record_table.hpp"
#include "support/tree.hpp"
#include "support/yaml_writer.hpp"

namespace vesk::runtime::kind {

struct Metadata {
  std::string name;
  std::map<std::string, std::string> labels;       // ascending byte order of the keys
  std::map<std::string, std::string> annotations;  // ascending byte order of the keys
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The `metadata` mapping of a manifest document: every text must be a YAML
// string, so a plain 2024 (or true, or null) is refused where text goes.
// Documents read their metadata this way through the envelope's table.
ReadResult<Metadata> read_metadata(NodeRef node);

// The same keys, defaults and refusals for a mapping read straight from a
// YAML document without a `kind` (compiled assets), except that any scalar,
// one that reads as a number, a boolean or null too, is taken as its text.
ReadResult<Metadata> read_metadata_direct(NodeRef node);

// A mapping with `name`, then `labels` and `annotations` only when they have
// entries, entries in key order; every text double-quoted, so it reads back
// as the same record.
void emit_metadata(YamlWriter& out, const Metadata& metadata);

}  // namespace vesk::runtime::kind

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::Metadata>() {
  using T = vesk::runtime::kind::Metadata;
  return fields("struct Metadata", required("name", &T::name), with_default("labels", &T::labels).omit_empty(),
                with_default("annotations", &T::annotations).omit_empty());
}
