// Placeholder expansion in the Syncs and Conditions that an asset's onDrift
// entries copy in, and the compile-time warnings about Syncs and assets that
// do not fit per-asset reconciliation.
//
// The placeholders, spelt exactly so (one blank inside each pair of braces):
//   "{{ asset.name }}"       the asset's name
//   "{{ asset.modelName }}"  the asset's model name (its modelName, else its name)
//   "{{ sync.<key> }}"       the value of <key> in the entry's `with` map
// Any other text between double braces, other spacing, or a `sync` key the
// map lacks stays as written. Only command arguments are expanded: SQL
// queries, environments, identities and time-outs are copied unchanged.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/sync.hpp"

namespace vesk::runtime::compile {

// An onDrift entry's `with` map: key to value, in ascending key order.
using TemplateValues = std::map<std::string, std::string>;

// The three passes, in this order, each replacing every occurrence in the
// result of the one before, left to right, without searching the text it
// has just inserted: "{{ asset.name }}", then "{{ asset.modelName }}", then
// one pass per `with` entry in ascending key order. So a value holding an
// asset placeholder keeps it literally, and a value holding another entry's
// placeholder is filled only when that entry's key sorts after its own.
std::string expand_template_string(std::string_view text, std::string_view asset_name, std::string_view model_name,
                                   const TemplateValues& with);

// A copy with every element of `args` expanded; `env`, `identity` and
// `timeout` as they were.
kind::SyncStep expand_step(const kind::SyncStep& step, std::string_view asset_name, std::string_view model_name,
                           const TemplateValues& with);

// A copy with `pre`, `run` and `post` each through expand_step; the spec's
// own `identity` and `timeout` as they were.
kind::SyncSpec expand_sync_templates(const kind::SyncSpec& spec, std::string_view asset_name,
                                     std::string_view model_name, const TemplateValues& with);

// A copy in which a Command condition has every element of `run` expanded
// (its other fields as they were); SQL and Freshness conditions unchanged.
kind::DesiredCondition expand_condition_templates(const kind::DesiredCondition& condition,
                                                  std::string_view asset_name, std::string_view model_name,
                                                  const TemplateValues& with);

// Why a step's arguments may update several models in one run, or none:
// an argument "dbt" together with an argument "build" (anywhere in the
// list), else the first argument that starts with "tag:".
std::optional<std::string> detect_multi_asset_step(std::span<const std::string> args);

// The reason of the `run` step, else of `pre`, else of `post`; none when no
// step has one.
std::optional<std::string> multi_asset_reason(const kind::SyncSpec& spec);

// Logs a WARN "Sync '<name>' <reason>: this conflicts with Vesk's per-Asset
// reconciliation loop" with the field `sync` when the spec has a reason.
void warn_multi_asset_sync(std::string_view name, const kind::SyncSpec& spec);

// Whether re-evaluating this condition is scheduled on its own: always for
// Freshness (its interval is required), for SQL and Command when they have
// an `interval`.
bool has_evaluation_trigger(const kind::DesiredCondition& condition);

// The readiness warning of one resolved asset, if any: WARN, field `asset`.
// An empty onDrift list: "Asset '<name>' has no onDrift entries: it will
// always be considered Ready". Otherwise, no upstreams and no condition with
// a trigger (`any_trigger` false): "Asset '<name>' has no evaluation
// triggers (no interval, no upstreams): after initial evaluation in serve,
// its state will not change".
void warn_readiness_of(std::string_view asset_name, const kind::AssetSpec& spec, bool any_trigger);

// Whether any condition of the resolved onDrift entries (each with its
// `conditions` list) has an evaluation trigger.
template <std::ranges::input_range Entries>
  requires requires(const std::ranges::range_value_t<Entries>& e) {
    { std::span<const kind::DesiredCondition>(e.conditions) };
  }
bool any_evaluation_trigger(const Entries& resolved_entries) {
  for (const auto& entry : resolved_entries)
    for (const auto& condition : entry.conditions)
      if (has_evaluation_trigger(condition)) return true;
  return false;
}

// The readiness warnings of the resolved assets, in order. `entries_of(a)`
// gives the asset's resolved onDrift entries.
template <std::ranges::input_range Assets, class EntriesOf>
  requires requires(const std::ranges::range_value_t<Assets>& a) {
    { a.metadata.name } -> std::convertible_to<std::string_view>;
    { a.spec } -> std::convertible_to<const kind::AssetSpec&>;
  }
void warn_asset_readiness(const Assets& resolved_assets, EntriesOf entries_of) {
  for (const auto& asset : resolved_assets)
    warn_readiness_of(asset.metadata.name, asset.spec, any_evaluation_trigger(entries_of(asset)));
}

}  // namespace vesk::runtime::compile
