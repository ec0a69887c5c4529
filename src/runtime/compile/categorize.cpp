/*
 * Sorts parsed documents into per-kind name maps and an ordered asset list, collecting every
 * duplicate name instead of stopping at the first. categorize sends each variant alternative
 * either to keep_first, for the named kinds, or to add_asset, for assets. The two lookup helpers
 * then check a Sync reference against the map and build a resolved connection from the connection
 * and identity maps.
 */
#include "runtime/compile/categorize.hpp"

#include <type_traits>
#include <variant>

namespace vesk::runtime::compile {
namespace {

// Keeps the first definition of a name; a later one is a duplicate.
template <class Spec>
void keep_first(NamedMap<Spec>& map, std::string_view kind, std::string name, Spec spec,
                std::vector<CompileError>& errors) {
  // try_emplace creates a slot only for a new name, so the spec is moved in only then; on a clash
  // the key is not consumed, and the stored name is reported.
  if (auto [at, inserted] = map.try_emplace(std::move(name)); inserted) {
    at->second = std::move(spec);
  } else {
    errors.push_back(CompileError::duplicate(std::string(kind), at->first));
  }
}

void add_asset(CategorizedResources& out, kind::AssetKind asset, std::vector<CompileError>& errors) {
  // The index stores `assets.size()` before the push, which is the slot the asset will take: with
  // two assets stored, a new name maps to 2.
  auto [at, inserted] = out.asset_index.try_emplace(asset.metadata.name, out.assets.size());
  if (inserted) {
    out.assets.push_back(CategorizedAsset{std::move(asset.metadata), std::move(asset.spec)});
    return;
  }
  CategorizedAsset& first = out.assets[at->second];
  // Only one repetition merges: the second definition of a name is merged, and the third and any
  // later one are each reported as a duplicate.
  if (first.merged) {
    errors.push_back(CompileError::duplicate("Asset", at->first));
    return;
  }
  // The repetition contributes its onDrift entries only, all of them, between
  // the first definition's beforeOrigin and afterOrigin entries.
  first.spec.on_drift = kind::merge_on_drift_entries(std::move(first.spec.on_drift), std::move(asset.spec.on_drift));
  first.merged = true;
}

}  // namespace

CompileResult<CategorizedResources> categorize(std::vector<kind::VeskKind> documents) {
  CategorizedResources out;
  std::vector<CompileError> errors;
  for (auto& document : documents) {
    // The cast to the variant base lets std::visit see the std::variant that VeskKind derives
    // from; `if constexpr` picks the branch for each alternative at compile time.
    std::visit(
        [&](auto& doc) {
          using D = std::remove_cvref_t<decltype(doc)>;
          if constexpr (std::is_same_v<D, kind::ConnectionKind>) {
            keep_first(out.connections, "Connection", std::move(doc.metadata.name), std::move(doc.spec), errors);
          } else if constexpr (std::is_same_v<D, kind::ConditionsKind>) {
            keep_first(out.conditions, "Conditions", std::move(doc.metadata.name), std::move(doc.spec.conditions),
                       errors);
          } else if constexpr (std::is_same_v<D, kind::SyncKind>) {
            keep_first(out.syncs, "Sync", std::move(doc.metadata.name), std::move(*doc.spec), errors);
          } else if constexpr (std::is_same_v<D, kind::IdentityKind>) {
            keep_first(out.identities, "Identity", std::move(doc.metadata.name), std::move(doc.spec), errors);
          } else if constexpr (std::is_same_v<D, kind::AssetKind>) {
            add_asset(out, std::move(doc), errors);
          }
          // Origins were expanded before resolution; nothing of them is kept.
        },
        static_cast<kind::VeskKind::variant&>(document));
  }
  // All documents are visited before this check, so every duplicate is in `errors`, in document
  // order.
  if (!errors.empty()) return std::unexpected(CompileError::gather(std::move(errors)));
  return out;
}

CompileResult<void> require_sync_ref(const NamedMap<kind::SyncSpec>& syncs, std::string_view name) {
  // `contains` takes the string_view directly because NamedMap uses the transparent `std::less<>`,
  // so no temporary string is built.
  if (syncs.contains(name)) return {};
  return std::unexpected(CompileError::unresolved("Sync", std::string(name)));
}

CompileResult<kind::ResolvedConnection> resolve_connection_by_name(std::string_view name,
                                                                  const ConnectionMap& connections,
                                                                  const IdentityMap& identities) {
  const auto found = connections.find(name);
  if (found == connections.end()) return std::unexpected(CompileError::unresolved("Connection", std::string(name)));
  std::optional<subprocess::EnvMap> env;
  // A Connection whose Identity name has no match still resolves here, just without an env.
  if (const auto& identity = found->second.identity()) {
    if (const auto id = identities.find(*identity); id != identities.end()) env = id->second.env();
  }
  return kind::ResolvedConnection::from_spec(found->first, found->second, std::move(env));
}

}  // namespace vesk::runtime::compile
