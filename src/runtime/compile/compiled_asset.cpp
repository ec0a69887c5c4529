/*
 * Writes a resolved asset as its compiled YAML file, builds the same record directly without going
 * through text, and reads such a file back, so the three paths must agree key for key.
 * compiled_asset_yaml and emit_spec write the keys in a fixed order, and compiled_asset_of copies
 * the same fields but clears the connection's identity env, which the text never carries.
 * read_compiled_asset parses one document through the record field table. JobIdSetCodec carries
 * the job-id set through YAML, JSON and reads.
 */
#include "runtime/compile/compiled_asset.hpp"

#include <variant>

#include "runtime/kind/kind.hpp"
#include "support/yaml_tree.hpp"
#include "support/yaml_writer.hpp"

namespace vesk::runtime::compile {
namespace {

void key(YamlWriter& out, std::string_view name) { emit_key(out, name); }

// Upstreams and onDrift are left out when empty, which the reader's omit_empty defaults turn back
// into empty lists; autoSync and modelName are always written, so every file has a model name even
// though the reader treats it as optional.
void emit_spec(YamlWriter& out, const ResolvedAsset& asset) {
  out.begin_map();
  if (!asset.spec.upstreams.empty()) {
    key(out, "upstreams");
    emit_yaml(out, asset.spec.upstreams);
  }
  if (!asset.on_drift.empty()) {
    key(out, "onDrift");
    emit_yaml(out, asset.on_drift);
  }
  key(out, "autoSync");
  emit_bool(out, asset.spec.auto_sync);
  // An engaged but empty set is still written, as an empty sequence, so it reads back as present
  // and empty rather than absent.
  if (asset.dbt_cloud_job_ids) {
    key(out, "dbtCloudJobIds");
    JobIdSetCodec::to_yaml(out, *asset.dbt_cloud_job_ids);
  }
  if (asset.spec.evaluate_cache_ttl) {
    key(out, "evaluateCacheTtl");
    emit_text(out, asset.spec.evaluate_cache_ttl->text());
  }
  key(out, "modelName");
  emit_text(out, asset.model_name);
  out.end_map();
}

}  // namespace

TextResult<std::string> compiled_asset_yaml(const ResolvedAsset& asset) {
  // Field names double-quoted like every text: the form the block reader
  // takes, which reads these files back about ten times faster than yaml-cpp.
  YamlWriter out(YamlWriter::FieldNames::Quoted);
  out.begin_map();
  key(out, "apiVersion");
  emit_text(out, kind::kApiVersion);
  key(out, "kind");
  emit_text(out, "Asset");
  key(out, "metadata");
  kind::emit_metadata(out, asset.metadata);
  key(out, "spec");
  emit_spec(out, asset);
  if (asset.connection) {
    key(out, "connection");
    emit_yaml(out, *asset.connection);
  }
  out.end_map();
  return std::move(out).text();
}

CompiledAsset compiled_asset_of(const ResolvedAsset& asset) {
  // Key for key what emit_spec writes and the reader's defaults give back.
  CompiledAsset out;
  out.api_version = kind::kApiVersion;
  out.metadata = asset.metadata;
  out.spec.upstreams = asset.spec.upstreams;
  // Wrapped in the same list type the read-back spec holds, so the record compares equal to one
  // read from the file.
  out.spec.on_drift = SharedList<ResolvedOnDriftEntry>(asset.on_drift);
  out.spec.auto_sync = asset.spec.auto_sync;
  out.spec.dbt_cloud_job_ids = asset.dbt_cloud_job_ids;
  out.spec.evaluate_cache_ttl = asset.spec.evaluate_cache_ttl;
  out.spec.model_name = asset.model_name;
  if (asset.connection) {
    // The Identity's env is never written, so a connection read back has none.
    kind::ResolvedConnection connection = *asset.connection;
    std::visit([](auto& c) { c.identity_env.reset(); }, static_cast<kind::ResolvedConnection::variant&>(connection));
    out.connection = std::move(connection);
  }
  return out;
}

ReadResult<CompiledAsset> read_compiled_asset(std::string text) {
  VESK_TRY(auto document, read_single_yaml_document(std::move(text)));
  // When the text yields no document, the read fails with the unit-value message instead of
  // filling every field with its default.
  if (!document) return std::unexpected(ReadError{"invalid type: unit value, expected struct CompiledAsset", {}});
  return read_record<CompiledAsset>(document->root(), ScalarMode::Direct);
}

ReadResult<JobIdSet> JobIdSetCodec::read(const Value& v) {
  // Read as a plain list first and then inserted into the set, so order and repeats in the file do
  // not matter: [3, 1, 3] becomes {1, 3}.
  VESK_TRY(auto ids, v.read<std::vector<std::int64_t>>());
  return JobIdSet(ids.begin(), ids.end());
}

nlohmann::ordered_json JobIdSetCodec::to_json(const JobIdSet& ids) {
  auto out = nlohmann::ordered_json::array();
  // The set iterates in ascending order, so the JSON array is always sorted.
  for (const auto id : ids) out.push_back(id);
  return out;
}

void JobIdSetCodec::to_yaml(YamlWriter& out, const JobIdSet& ids) {
  out.begin_seq();
  for (const auto id : ids) emit_integer(out, id);
  out.end_seq();
}

}  // namespace vesk::runtime::compile
