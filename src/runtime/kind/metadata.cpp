/*
 * Three thin wrappers over the Metadata record table: two readers that differ only in scalar mode
 * (Typed demands YAML strings, Direct takes any scalar's text) and one writer.
 */
#include "runtime/kind/metadata.hpp"

#include "support/record.hpp"

namespace vesk::runtime::kind {

ReadResult<Metadata> read_metadata(NodeRef node) { return read_record<Metadata>(node, ScalarMode::Typed); }

ReadResult<Metadata> read_metadata_direct(NodeRef node) { return read_record<Metadata>(node, ScalarMode::Direct); }

void emit_metadata(YamlWriter& out, const Metadata& metadata) { emit_yaml(out, metadata); }

}  // namespace vesk::runtime::kind
