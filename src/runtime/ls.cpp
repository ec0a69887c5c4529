#include "runtime/ls.hpp"

#include <array>
#include <set>
#include <utility>

#include "runtime/select_compiled.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"

namespace vesk::runtime::ls {

std::string LsError::display() const {
  if (const auto* e = std::get_if<compile::CompileError>(&payload)) return e->display();
  return "failed to parse compiled asset: " + std::get<std::string>(payload);
}

namespace {

enum class KindName { Asset, Connection, Conditions, Sync };

constexpr std::array<std::pair<std::string_view, KindName>, 4> kKindNames{{
    {"asset", KindName::Asset},
    {"connection", KindName::Connection},
    {"conditions", KindName::Conditions},
    {"sync", KindName::Sync},
}};

// Whether the full Unicode lower-casing of `entry` equals `name`, one of the
// four kind names (ASCII lower-case letters only).
//
// Lower-casing ASCII by byte decides this exactly, without a Unicode case
// table: an ASCII character lowers to ASCII, and every non-ASCII character
// lowers to text that still holds a non-ASCII character, with one exception,
// U+212A KELVIN SIGN, which lowers to "k". (U+0130, capital I with dot above,
// lowers to "i" followed by the non-ASCII U+0307; U+212B ANGSTROM SIGN to the
// non-ASCII "å".) No kind name holds a "k", so an entry with any non-ASCII
// character never names a kind, and leaving its bytes (all >= 0x80) as they
// are keeps it unequal. The lowered text is used for nothing but this test:
// errors quote the entry as given.
bool lowers_to(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

template <class Row>
std::vector<Row> named_rows(const std::set<std::string>& names) {
  std::vector<Row> rows;
  rows.reserve(names.size());
  for (const auto& name : names) rows.push_back(Row{name});
  return rows;
}

}  // namespace

compile::CompileResult<KindSelection> parse_kind_filter(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return KindSelection{true, true, true, true};
  KindSelection selection;
  for (const auto& entry : kinds) {
    const auto* found = [&]() -> const std::pair<std::string_view, KindName>* {
      for (const auto& kind : kKindNames)
        if (lowers_to(entry, kind.first)) return &kind;
      return nullptr;
    }();
    if (found == nullptr) return std::unexpected(compile::CompileError::invalid_kind_filter(entry));
    switch (found->second) {
      case KindName::Asset: selection.assets = true; break;
      case KindName::Connection: selection.connections = true; break;
      case KindName::Conditions: selection.conditions = true; break;
      case KindName::Sync: selection.syncs = true; break;
    }
  }
  return selection;
}

LsOutput build_listing(const std::vector<std::pair<std::string, compile::CompiledAsset>>& assets,
                       const KindSelection& selection) {
  LsOutput out;
  std::set<std::string> connections;
  std::map<std::string, std::vector<std::string>> conditions;  // by conditionsRef; a later entry replaces
  std::set<std::string> syncs;
  for (const auto& [name, compiled] : assets) {
    if (selection.assets) {
      LsAsset row{name, compiled.metadata.labels, compiled.spec.upstreams, compiled.spec.auto_sync, {}};
      row.on_drift.reserve(compiled.spec.on_drift.size());
      for (const auto& entry : compiled.spec.on_drift)
        row.on_drift.push_back(LsOnDriftEntry{entry.conditions_ref, entry.sync_ref_name});
      out.assets.push_back(std::move(row));
    }
    if (compiled.connection) connections.insert(compiled.connection->name());
    for (const auto& entry : compiled.spec.on_drift) {
      std::vector<std::string> names;
      names.reserve(entry.conditions.size());
      for (const auto& condition : entry.conditions) names.push_back(condition.name());
      conditions.insert_or_assign(entry.conditions_ref, std::move(names));
      syncs.insert(entry.sync_ref_name);
    }
  }
  if (selection.connections) out.connections = named_rows<LsConnection>(connections);
  if (selection.conditions)
    for (auto& [ref, names] : conditions) out.conditions.push_back(LsConditions{ref, std::move(names)});
  if (selection.syncs) out.syncs = named_rows<LsSync>(syncs);
  return out;
}

std::string to_json_text(const LsOutput& output) { return vesk::to_json_text(output, JsonLayout::Compact); }

Result<std::string, LsError> list_resources(const std::filesystem::path& target_dir,
                                            const std::vector<std::string>& kinds) {
  VESK_TRY(const KindSelection selection, parse_kind_filter(kinds), LsError::compile);
  VESK_TRY(auto texts, select::load_compiled_assets(target_dir, {}, {}), LsError::compile);
  std::vector<std::pair<std::string, compile::CompiledAsset>> assets;
  assets.reserve(texts.size());
  for (auto& [name, text] : texts) {
    VESK_TRY(auto compiled, compile::read_compiled_asset(std::move(text)), LsError::parse_compiled_asset);
    assets.emplace_back(std::move(name), std::move(compiled));
  }
  return to_json_text(build_listing(assets, selection));
}

}  // namespace vesk::runtime::ls
