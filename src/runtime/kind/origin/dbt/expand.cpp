/*
 * Expands dbt Origins during compilation. generate joins each Origin with its dbt Connection, runs
 * dbt compile per configuration through load_manifest, and parses each manifest once. It then
 * converts every Origin with manifest_to_resources and appends the results. link_origins then
 * indexes every model's relation from build_model_relations, fails on a relation written twice and
 * replaces sources that read another Origin's model. generate calls neither run_dbt_debug nor
 * origin_dirs.
 */
#include "runtime/kind/origin/dbt/expand.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::kind::origin::dbt {
namespace {

using RelationKey = std::tuple<std::string, std::string, std::string>;

RelationKey key_of(const Relation& r) { return {r.database, r.schema, r.identifier}; }

RelationKey lowered_key(const std::string& database, const std::string& schema, const std::string& identifier) {
  // Lower-casing all three parts makes relation matching case-insensitive, e.g. ("DB", "Raw",
  // "Orders") and ("db", "raw", "orders") give one key.
  return {to_lower_unicode(database), to_lower_unicode(schema), to_lower_unicode(identifier)};
}

// A NUL cannot be shown in an error text: it is written as "\0".
std::string shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // e.g. a name of a, NUL, b is shown as the four characters a\0b.
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// Generated names become file names and command arguments: they follow the
// rules of written names.
CompileResult<void> check_generated_names(const std::vector<VeskKind>& generated, std::string_view origin) {
  // Stops at the first resource whose name fails validate_name and reports the validator's
  // message; later resources are not checked.
  for (const auto& resource : generated)
    if (auto valid = validate_name(resource.name(), resource.kind_name()); !valid)
      return std::unexpected(CompileError::origin_expansion(fmt::format(
          "Origin '{}' generates an invalid name '{}': {}", origin, shown(resource.name()), valid.error().second)));
  return {};
}

bool is_skip_sync(const VeskKind& resource) {
  return std::holds_alternative<SyncKind>(resource) && resource.name() == kSkipSyncName;
}

DbtCommandSettings settings_of(const DbtOriginConfig* config) {
  if (config == nullptr) return {};
  return DbtCommandSettings{config->profiles_dir, config->profile, config->target};
}

// The mesh: a clash of two models on one relation fails; a source that reads
// another Origin's model is replaced by that model's Asset.
CompileResult<void> link_origins(std::vector<VeskKind>& resources,
                                 const std::vector<std::pair<std::string, const DbtManifest*>>& manifests) {
  // Maps each lower-cased relation to every model writing it, across all Origins in the order
  // given.
  std::map<RelationKey, std::vector<Relation>> index;
  std::vector<RelationKey> order;  // keys in Origin order, for the first clash
  for (const auto& [origin, manifest] : manifests)
    for (auto& relation : build_model_relations(origin, *manifest)) {
      auto key = key_of(relation);
      auto& entries = index[key];
      // order records each key once, at its first appearance, so the reported clash is the first
      // in Origin order rather than the first in the map's sorted order.
      if (entries.empty()) order.push_back(key);
      entries.push_back(std::move(relation));
    }
  for (const auto& key : order)
    if (const auto& entries = index.at(key); entries.size() > 1) {
      std::string origins;
      for (const auto& e : entries) origins += (origins.empty() ? "" : ", ") + e.origin;
      return std::unexpected(CompileError::origin_expansion(
          fmt::format("Relation {}.{}.{} is output by models in multiple Origins: {}", std::get<0>(key),
                      std::get<1>(key), std::get<2>(key), origins)));
    }

  std::unordered_map<std::string, std::string> mapping;
  for (const auto& [origin, manifest] : manifests)
    for (const auto& [_, source] : manifest->sources) {
      // Sources lacking database or schema are never linked; a missing identifier falls back to
      // the source name.
      if (!source.database || !source.schema) continue;
      const auto found = index.find(lowered_key(*source.database, *source.schema, source.identifier.value_or(source.name)));
      // After the clash check every entry list has exactly one element; a source reading its own
      // Origin's model stays a source.
      if (found == index.end() || found->second.front().origin == origin) continue;
      mapping.insert_or_assign(fmt::format("{}.{}.{}", origin, source.source_name, source.name),
                               found->second.front().asset);
    }
  // Nothing to link: resources are returned untouched.
  if (mapping.empty()) return {};

  std::vector<VeskKind> kept;
  kept.reserve(resources.size());
  for (auto& resource : resources) {
    if (auto* asset = std::get_if<AssetKind>(&resource)) {
      // The source's Asset is dropped; only Asset resources are removed, all others pass through.
      if (mapping.contains(asset->metadata.name)) continue;
      // Upstreams naming a replaced source are rewritten to the model Asset, e.g. b.raw.orders
      // becomes a.orders.
      for (auto& upstream : asset->spec.upstreams)
        if (const auto m = mapping.find(upstream); m != mapping.end()) upstream = m->second;
    }
    kept.push_back(std::move(resource));
  }
  resources = std::move(kept);
  return {};
}

}  // namespace

std::vector<DbtOriginConfig> collect_dbt_origin_configs(const std::vector<VeskKind>& resources) {
  // A later Connection with the same name replaces the earlier one here.
  std::unordered_map<std::string, const DbtConnectionSpec*> connections;
  for (const auto& resource : resources)
    if (const auto* connection = std::get_if<ConnectionKind>(&resource))
      if (const auto* dbt = std::get_if<DbtConnectionSpec>(&connection->spec))
        connections.insert_or_assign(connection->metadata.name, dbt);
  std::vector<DbtOriginConfig> configs;
  for (const auto& resource : resources) {
    const auto* origin = std::get_if<OriginKind>(&resource);
    if (origin == nullptr) continue;
    const OriginDbt& spec = origin->spec.dbt();
    // The empty profile and the unset target and profiles dir stay unless the named Connection
    // holds a dbt spec.
    DbtOriginConfig config{origin->metadata.name, spec.project_dir, {}, std::nullopt, std::nullopt, spec.env};
    if (const auto c = connections.find(spec.connection); c != connections.end()) {
      config.profile = c->second->profile;
      config.target = c->second->target;
      config.profiles_dir = c->second->profiles_dir;
    }
    configs.push_back(std::move(config));
  }
  return configs;
}

std::vector<std::pair<std::string, std::string>> origin_dirs(const std::vector<VeskKind>& resources) {
  std::vector<std::pair<std::string, std::string>> dirs;
  for (const auto& resource : resources)
    if (const auto* origin = std::get_if<OriginKind>(&resource))
      dirs.emplace_back(origin->metadata.name, origin->spec.dbt().project_dir);
  return dirs;
}

CompileResult<std::string> load_manifest(const std::string& project_dir, const std::string& profile,
                                         const std::optional<std::string>& target,
                                         const std::optional<std::string>& profiles_dir,
                                         const subprocess::EnvMap& env, const std::function<bool()>& interrupted) {
  // dbt leads a group of its own, killed whole when the compilation is
  // interrupted: no dbt process outlives a Ctrl-C.
  process::Command command{.program = "dbt",
                           .args = {"compile", "--project-dir", project_dir, "--profile", profile},
                           .new_process_group = true,
                           .on_abandon = process::OnAbandon::Kill};
  // Optional flags follow --profile, with --target before --profiles-dir.
  if (target) command.args.insert(command.args.end(), {"--target", *target});
  if (profiles_dir) command.args.insert(command.args.end(), {"--profiles-dir", *profiles_dir});
  VESK_TRY(auto child_env, subprocess::build_subprocess_env(std::nullopt, env),
           [](const subprocess::SubprocessEnvError& e) {
             return CompileError::origin_expansion(fmt::format("env resolution error: {}", e.display()));
           });
  command.env = process::env_entries(child_env);
  VESK_TRY(auto output, process::run_blocking(command, interrupted), [](const process::ProcessError& e) {
    return CompileError::origin_expansion(fmt::format("failed to execute dbt: {}", e.display()));
  });
  // A failing exit reports dbt's standard error, decoded lossily and trimmed.
  if (!output.status.success())
    return std::unexpected(CompileError::origin_expansion(fmt::format(
        "dbt compile exited with {}: {}", output.status.display(), trim_unicode(utf8_lossy(output.err)))));
  // The manifest is read from under project_dir, so a relative project_dir resolves against the
  // working directory both for dbt and for this read.
  const auto path = std::filesystem::path(project_dir) / "target" / "manifest.json";
  VESK_TRY(auto bytes, fs::read_file(path), [&path](const IoError& e) {
    return CompileError::io(IoError{e.code, fmt::format("failed to read {}: {}", path.string(), e.display())});
  });
  // The rejected text gets EILSEQ, so the error carries an errno like a read failure.
  if (!is_valid_utf8(bytes))
    return std::unexpected(CompileError::io(
        IoError{EILSEQ, fmt::format("failed to read {}: stream did not contain valid UTF-8", path.string())}));
  return bytes;
}

std::string DbtDebugFailure::display() const {
  return output ? fmt::format("dbt debug failed: {}", *output) : std::string("dbt command not found");
}

Result<void, DbtDebugFailure> run_dbt_debug(const std::string& project_dir, const std::string& profile,
                                            const std::optional<std::string>& target) {
  process::Command command{.program = "dbt",
                           .args = {"debug", "--project-dir", project_dir, "--profile", profile},
                           .env = std::nullopt};
  if (target) command.args.insert(command.args.end(), {"--target", *target});
  // Every process error, whatever its cause, becomes a failure without output.
  VESK_TRY(auto output, process::run_blocking(command), [](const process::ProcessError&) { return DbtDebugFailure{}; });
  if (output.status.success()) return {};
  // A failing exit carries dbt's standard output, not its error stream.
  return std::unexpected(DbtDebugFailure{std::string(trim_unicode(utf8_lossy(output.out)))});
}

std::vector<Relation> build_model_relations(std::string_view origin_name, const DbtManifest& manifest) {
  std::vector<const DbtNode*> models;
  for (const auto& [_, node] : manifest.nodes)
    if (node.resource_type == "model" && node.database && node.schema) models.push_back(&node);
  // Sorted as the conversion sorts them, so the first clash is always the same.
  std::ranges::sort(models, [](const DbtNode* a, const DbtNode* b) {
    return std::tie(a->name, a->unique_id) < std::tie(b->name, b->unique_id);
  });
  std::vector<Relation> relations;
  relations.reserve(models.size());
  for (const DbtNode* node : models) {
    // The identifier is the alias when set, otherwise the model name, all lower-cased.
    auto [database, schema, identifier] = lowered_key(*node->database, *node->schema, node->alias.value_or(node->name));
    relations.push_back(Relation{std::move(database), std::move(schema), std::move(identifier),
                                 std::string(origin_name), fmt::format("{}.{}", origin_name, node->name)});
  }
  return relations;
}

CompileResult<std::vector<VeskKind>> generate(std::vector<VeskKind> resources,
                                             const std::function<bool()>& interrupted) {
  const auto configs = collect_dbt_origin_configs(resources);
  // Without Origins dbt is never run.
  if (configs.empty()) return resources;

  std::unordered_map<std::string, std::string> texts;
  // dbt runs once per configuration, one after another; the first failure aborts the expansion,
  // and an Origin name listed twice keeps its later text.
  for (const auto& config : configs) {
    VESK_TRY(auto text, load_manifest(config.project_dir, config.profile, config.target, config.profiles_dir,
                                      config.env, interrupted));
    texts.insert_or_assign(config.name, std::move(text));
  }
  std::unordered_map<std::string, const DbtOriginConfig*> config_of;
  for (const auto& config : configs) config_of.insert_or_assign(config.name, &config);

  // Every manifest is parsed before any is converted; an Origin name given
  // twice takes the later Origin's manifest, parsed once.
  std::vector<std::pair<std::string, OriginDbt>> origins;
  for (const auto& resource : resources)
    if (const auto* origin = std::get_if<OriginKind>(&resource))
      origins.emplace_back(origin->metadata.name, origin->spec.dbt());
  std::unordered_map<std::string, DbtManifest> parsed;
  std::vector<std::pair<std::string, const DbtManifest*>> in_order;
  for (const auto& [name, _] : origins) {
    // Each name is parsed once and enters in_order once, at its first position.
    if (parsed.contains(name)) continue;
    const auto text = texts.find(name);
    if (text == texts.end())
      return std::unexpected(CompileError::manifest_parse(fmt::format("no manifest found for Origin '{}'", name)));
    VESK_TRY(auto manifest, parse_manifest(text->second),
             [](const ReadError& e) { return CompileError::manifest_parse(e.display()); });
    // Frees this text once parsed; texts of later Origins stay until their turn.
    text->second = std::string();  // the text is no longer needed
    // in_order holds pointers into parsed; references to unordered_map elements survive later
    // insertions and rehashing, so they stay valid.
    in_order.emplace_back(name, &parsed.emplace(name, std::move(manifest)).first->second);
  }

  bool skip_sync_generated = false;
  std::vector<VeskKind> generated;
  // Conversion runs per Origin entry, so a repeated name is converted again with its own spec
  // against the one shared manifest.
  for (const auto& [name, spec] : origins) {
    const auto found = config_of.find(name);
    auto produced = manifest_to_resources(parsed.at(name), spec, name,
                                          settings_of(found == config_of.end() ? nullptr : found->second));
    VESK_CHECK(check_generated_names(produced, name));
    for (auto& resource : produced) {
      if (is_skip_sync(resource)) {
        // Only the first skip Sync is kept; every copy is the same "true" command.
        if (skip_sync_generated) continue;
        skip_sync_generated = true;
      }
      generated.push_back(std::move(resource));
    }
  }
  resources.reserve(resources.size() + generated.size());
  std::move(generated.begin(), generated.end(), std::back_inserter(resources));
  // link_origins sees the loaded resources as well, so a loaded Asset whose upstream names a
  // replaced source is rewritten too.
  VESK_CHECK(link_origins(resources, in_order));
  return resources;
}

}  // namespace vesk::runtime::kind::origin::dbt
