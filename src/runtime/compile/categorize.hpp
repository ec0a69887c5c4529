// The first phase of resolution: manifest documents sorted by kind and found
// by name, with the rules for names defined more than once. Also the lookups
// resolution makes against them, connection resolution by name among them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"

namespace vesk::runtime::compile {

// Name to resource, in ascending byte order of the names (the order in which
// resolution visits them where the order is its own choice).
template <class T>
using NamedMap = std::map<std::string, T, std::less<>>;

using ConnectionMap = NamedMap<kind::ConnectionSpec>;
using IdentityMap = NamedMap<kind::IdentitySpec>;

// An Asset as categorized: its first definition, with the onDrift entries of
// its first repetition merged in.
struct CategorizedAsset {
  kind::Metadata metadata;
  kind::AssetSpec spec;
  bool merged = false;  // a repetition has been merged in; the next one is a duplicate
};

struct CategorizedResources {
  std::vector<CategorizedAsset> assets;                    // first-appearance order
  std::unordered_map<std::string, std::size_t> asset_index;  // name -> position in `assets`
  ConnectionMap connections;
  NamedMap<std::vector<kind::DesiredCondition>> conditions;
  NamedMap<kind::SyncSpec> syncs;
  IdentityMap identities;
};

// Sorts the documents by kind, in list order:
//   - Connection, Conditions, Sync, Identity: the first definition of a name
//     is kept; each later one is a `Duplicate` of that kind and name;
//   - Asset: the first definition is kept; the first repetition's onDrift
//     entries are merged into it (the first's beforeOrigin entries, then the
//     repetition's entries, then the first's afterOrigin entries) and the
//     rest of the repetition is dropped; any further repetition is a
//     `Duplicate` of kind "Asset";
//   - Origin: dropped (expanded earlier).
// Duplicates are all collected; one is returned as it is, several as
// `Multiple` in the order found.
CompileResult<CategorizedResources> categorize(std::vector<kind::VeskKind> documents);

// Nothing when a Sync of that name exists; otherwise `Unresolved` "Sync".
CompileResult<void> require_sync_ref(const NamedMap<kind::SyncSpec>& syncs, std::string_view name);

// The compiled connection of the Connection named `name` (exact,
// case-sensitive): its settings and name, the `env` of the Identity it
// names when that Identity exists (none otherwise: a missing Identity is
// reported by resolution, not here), and for dbt the credentials file of
// its `dbtCloud` section ("~/.dbt/dbt_cloud.yml" when the section names
// none; absent without the section). An unknown name is `Unresolved`
// "Connection". Pure: logs nothing.
CompileResult<kind::ResolvedConnection> resolve_connection_by_name(std::string_view name,
                                                                  const ConnectionMap& connections,
                                                                  const IdentityMap& identities);

}  // namespace vesk::runtime::compile
