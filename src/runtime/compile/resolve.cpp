// Resolution: the Assets of the categorized resources made self-contained.
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/compile/template.hpp"
#include "support/log.hpp"

namespace vesk::runtime::compile {
namespace {

// Log target passed with every warning this file emits.
constexpr std::string_view kTarget = "vesk_core::runtime::compile";

// The Identities that Syncs (their own, then each step's: run, pre, post) and
// Connections name but that do not exist, Syncs first, each group by name.
void collect_missing_identities(const CategorizedResources& r, std::vector<CompileError>& errors) {
  // One error per place an identity is named, so an identity missing from three steps gives three
  // errors; an unset identity is skipped.
  auto check = [&](const std::optional<std::string>& identity) {
    if (identity && !r.identities.contains(*identity)) errors.push_back(CompileError::unresolved("Identity", *identity));
  };
  for (const auto& [name, sync] : r.syncs) {
    check(sync.identity);
    check(sync.run.identity);
    if (sync.pre) check(sync.pre->identity);
    if (sync.post) check(sync.post->identity);
  }
  // Connection identities are checked after every Sync, so their errors follow the Syncs' ones.
  for (const auto& [name, connection] : r.connections) check(connection.identity());
}

void warn_unsupported_identity_connections(const ConnectionMap& connections) {
  for (const auto& [name, connection] : connections) {
    const bool ignored = std::holds_alternative<kind::DuckDbConnectionSpec>(connection) ||
                         std::holds_alternative<kind::SnowflakeConnectionSpec>(connection);
    // Only a warning: the identity stays unchecked here and no error is added.
    if (ignored && connection.identity())
      log::warn(kTarget, "identity on DuckDB/Snowflake Connection is not yet supported and will be ignored",
                {{"connection", name}, {"identity", *connection.identity()}});
  }
}

// The duplicate-condition-name check over every condition of an asset's
// resolved entries, in entry order (no copy when there is a single entry).
kind::KindResult<void> check_condition_names(const std::vector<ResolvedOnDriftEntry>& entries) {
  // With several entries the conditions are joined in entry order, so a name used in two different
  // entries is also refused.
  if (entries.size() == 1) return kind::validate_no_duplicate_condition_names(entries.front().conditions);
  std::vector<kind::DesiredCondition> all;
  for (const auto& entry : entries) all.insert(all.end(), entry.conditions.begin(), entry.conditions.end());
  return kind::validate_no_duplicate_condition_names(all);
}

// Holds a reference to the categorized resources, which must outlive it; resolve() is const, so
// one resolver serves every asset in turn.
class AssetResolver {
 public:
  explicit AssetResolver(const CategorizedResources& r) : r_(r) {}

  // The resolved asset, or its errors (one, or `Multiple` in the order:
  // upstreams, entries, condition identities, connection).
  CompileResult<ResolvedAsset> resolve(CategorizedAsset asset) const {
    // Errors are gathered rather than returned at once, so one asset reports all of its faults
    // together.
    std::vector<CompileError> errors;
    for (const auto& upstream : asset.spec.upstreams)
      if (!r_.asset_index.contains(upstream)) errors.push_back(CompileError::unresolved("Asset", upstream));

    // Without a model name the asset's own name is used: an asset "orders" expands its templates
    // with "orders".
    std::string model_name = asset.spec.model_name.value_or(asset.metadata.name);
    std::vector<ResolvedOnDriftEntry> entries = resolve_entries(asset, model_name, errors);
    // Runs on the expanded entries; when resolve_entries failed it returns none, so these
    // identities go unchecked for that asset.
    for (const auto& entry : entries)
      for (const auto& condition : entry.conditions)
        if (const auto* command = std::get_if<kind::CommandCondition>(&condition))
          if (command->identity && !r_.identities.contains(*command->identity))
            errors.push_back(CompileError::unresolved("Identity", *command->identity));

    std::optional<kind::ResolvedConnection> connection;
    if (asset.spec.connection) {
      auto resolved = resolve_connection_by_name(*asset.spec.connection, r_.connections, r_.identities);
      if (resolved) connection = std::move(*resolved);
      else errors.push_back(std::move(resolved).error());
    }
    // Any error drops the whole asset from the output.
    if (!errors.empty()) return std::unexpected(CompileError::gather(std::move(errors)));
    return ResolvedAsset{std::move(asset.metadata), std::move(model_name), std::move(asset.spec),
                         std::move(entries),        std::move(connection), std::nullopt};
  }

 private:
  // The entries with their Conditions and Sync copied in and expanded. Any
  // entry error drops them all and adds one error (or `Multiple`) to `errors`.
  std::vector<ResolvedOnDriftEntry> resolve_entries(const CategorizedAsset& asset, const std::string& model_name,
                                                    std::vector<CompileError>& errors) const {
    const std::string& name = asset.metadata.name;
    std::vector<CompileError> entry_errors;
    std::vector<ResolvedOnDriftEntry> entries;
    entries.reserve(asset.spec.on_drift.size());
    for (const auto& entry : asset.spec.on_drift) {
      // Entries name their Conditions and Sync by name; each missing one becomes an Unresolved
      // error.
      const auto conditions = r_.conditions.find(entry.conditions);
      if (conditions == r_.conditions.end()) {
        entry_errors.push_back(CompileError::unresolved("Conditions", entry.conditions));
        continue;  // its sync is not looked at
      }
      if (auto sync_ref = require_sync_ref(r_.syncs, entry.sync); !sync_ref) {
        entry_errors.push_back(std::move(sync_ref).error());
        continue;
      }
      ResolvedOnDriftEntry resolved;
      resolved.conditions.reserve(conditions->second.size());
      for (const auto& condition : conditions->second)
        resolved.conditions.push_back(expand_condition_templates(condition, name, model_name, entry.with));
      resolved.conditions_ref = entry.conditions;
      // An entry only reaches here after require_sync_ref succeeded for entry.sync, so the lookup
      // finds it.
      resolved.sync = expand_sync_templates(r_.syncs.find(entry.sync)->second, name, model_name, entry.with);
      resolved.sync_ref_name = entry.sync;
      entries.push_back(std::move(resolved));
    }
    // Duplicate names are checked only among the entries that resolved.
    if (!entries.empty())
      if (auto names = check_condition_names(entries); !names)
        entry_errors.push_back(CompileError::from_kind(std::move(names).error()));
    // All or nothing: one failed entry empties the list, so no asset keeps part of its entries.
    if (entry_errors.empty()) return entries;
    errors.push_back(CompileError::gather(std::move(entry_errors)));
    return {};
  }

  const CategorizedResources& r_;
};

}  // namespace

// Error order: a categorize failure alone; otherwise missing identities, then each asset's errors
// in asset order, then cycle errors.
CompileResult<CompileOutput> resolve(std::vector<kind::VeskKind> documents) {
  VESK_TRY(auto resources, categorize(std::move(documents)));

  // Sync and readiness warnings are logged even when resolution later fails.
  for (const auto& [name, sync] : resources.syncs) warn_multi_asset_sync(name, sync);

  std::vector<CompileError> errors;
  collect_missing_identities(resources, errors);
  warn_unsupported_identity_connections(resources.connections);

  CompileOutput output;
  output.assets.reserve(resources.assets.size());
  const AssetResolver resolver(resources);
  // Assets are moved out of the resources; the resolver reads only the other maps and the index.
  for (auto& asset : resources.assets) {
    auto resolved = resolver.resolve(std::move(asset));
    if (resolved) output.assets.push_back(std::move(*resolved));
    else errors.push_back(std::move(resolved).error());
  }

  warn_asset_readiness(output.assets, [](const ResolvedAsset& a) -> const auto& { return a.on_drift; });

  // Only resolved assets become nodes, so an edge to one that failed has a missing end and is not
  // reported as a cycle.
  output.graph = build_graph(output.assets);
  for (auto& cycle : collect_cycle_errors(output.graph)) errors.push_back(CompileError::cycle(std::move(cycle.node)));

  // Nothing is returned on any error, even though resolved assets and the graph were built.
  if (!errors.empty()) return std::unexpected(CompileError::gather(std::move(errors)));
  return output;
}

}  // namespace vesk::runtime::compile
