/*
 * Checks an Asset spec's onDrift references, orders an asset's onDrift entries around an Origin's,
 * and rejects repeated condition names; each failure is a validation error of kind Asset.
 */
#include "runtime/kind/asset.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <unordered_set>

namespace vesk::runtime::kind {
namespace {

constexpr std::string_view kKind = "Asset";

// Wraps the message as an Asset validation error in the failed half of a KindResult.
KindResult<void> invalid(std::string message) {
  return std::unexpected(KindParseError::validation(std::string(kKind), std::move(message)));
}

}  // namespace

KindResult<void> AssetSpec::validate() const {
  for (const auto& entry : on_drift) {
    if (entry.conditions.empty()) return invalid("on_drift conditions ref must not be empty");
    if (entry.sync.empty()) return invalid("on_drift sync ref must not be empty");
  }
  return {};
}

std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> asset_entries,
                                                 std::vector<OnDriftEntry> origin_entries) {
  std::vector<OnDriftEntry> merged;
  merged.reserve(asset_entries.size() + origin_entries.size());
  // AfterOrigin entries wait here until every Origin entry is placed; e.g. asset [a1 before, a2
  // after, a3 before] with origin [o1] gives a1, a3, o1, a2.
  std::vector<OnDriftEntry> after;
  for (auto& entry : asset_entries) {
    if (entry.merge_position == MergePosition::AfterOrigin) after.push_back(std::move(entry));
    else merged.push_back(std::move(entry));
  }
  // Origin entries keep their order, and their own merge_position is not consulted.
  std::move(origin_entries.begin(), origin_entries.end(), std::back_inserter(merged));
  std::move(after.begin(), after.end(), std::back_inserter(merged));
  return merged;
}

KindResult<void> validate_no_duplicate_condition_names(const std::vector<DesiredCondition>& conditions) {
  // The views point into the conditions' names, which outlive this set because it is local to the
  // call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(conditions.size());
  for (const auto& condition : conditions)
    if (!seen.insert(condition.name()).second)
      return invalid(fmt::format("on_drift contains duplicate condition name '{}'", condition.name()));
  return {};
}

}  // namespace vesk::runtime::kind
