/*
 * Expands placeholders in the argument lists of Sync steps and Command conditions, and logs
 * compile-time warnings. expand_template_string is the only place text is rewritten: it copies the
 * text and runs replace_all once for each placeholder. expand_all applies it to every argument of
 * a list in place. expand_step, expand_sync_templates and expand_condition_templates copy their
 * input and send only argument lists through it. Both warning functions return at once when WARN
 * is disabled for kTarget, so detection and formatting cost nothing then.
 */
#include "runtime/compile/template.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "support/log.hpp"

namespace vesk::runtime::compile {

// The log target for both warnings, and the target that log::enabled is asked about, so filtering
// on it silences both together.
constexpr std::string_view kTarget = "vesk_core::runtime::compile::template";

namespace {

constexpr std::string_view kAssetName = "{{ asset.name }}";
constexpr std::string_view kModelName = "{{ asset.modelName }}";

// Every occurrence of `pattern` in `text` by `value`, left to right; the
// search resumes after the inserted value, so it is never searched again.
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  // With no occurrence the text is left untouched and nothing is allocated.
  std::size_t at = text.find(pattern);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    // Example: text "a{{ asset.name }}b" with value "x": at is 1, "a" is copied, then "x", from
    // becomes 17 (the pattern is 16 bytes), no further match, and "b" completes "axb".
    out.append(text, from, at - from);
    out.append(value);
    // The search runs over the original `text`, not over `out`, which is why an inserted value is
    // never scanned for the pattern.
    from = at + pattern.size();
    at = text.find(pattern, from);
  }
  // Copies whatever follows the last match, possibly nothing.
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void expand_all(std::vector<std::string>& args, std::string_view asset_name, std::string_view model_name,
                const TemplateValues& with) {
  // Each argument is replaced in place, so the count and order of arguments never change.
  for (auto& arg : args) arg = expand_template_string(arg, asset_name, model_name, with);
}

}  // namespace

std::string expand_template_string(std::string_view text, std::string_view asset_name, std::string_view model_name,
                                   const TemplateValues& with) {
  std::string out(text);
  // No placeholder can start without "{{ ": skip the passes for plain text.
  if (out.find("{{ ") == std::string::npos) return out;
  replace_all(out, kAssetName, asset_name);
  replace_all(out, kModelName, model_name);
  // One buffer is reused for every key: key "target" builds "{{ sync.target }}", which must match
  // exactly, braces and single blanks included.
  std::string placeholder;
  for (const auto& [key, value] : with) {
    placeholder.assign("{{ sync.").append(key).append(" }}");
    replace_all(out, placeholder, value);
  }
  return out;
}

kind::SyncStep expand_step(const kind::SyncStep& step, std::string_view asset_name, std::string_view model_name,
                           const TemplateValues& with) {
  kind::SyncStep out = step;
  expand_all(out.args, asset_name, model_name, with);
  return out;
}

kind::SyncSpec expand_sync_templates(const kind::SyncSpec& spec, std::string_view asset_name,
                                     std::string_view model_name, const TemplateValues& with) {
  kind::SyncSpec out = spec;
  // `pre` and `post` are optional; an absent step stays absent in the copy.
  if (out.pre) expand_all(out.pre->args, asset_name, model_name, with);
  expand_all(out.run.args, asset_name, model_name, with);
  if (out.post) expand_all(out.post->args, asset_name, model_name, with);
  return out;
}

kind::DesiredCondition expand_condition_templates(const kind::DesiredCondition& condition,
                                                  std::string_view asset_name, std::string_view model_name,
                                                  const TemplateValues& with) {
  kind::DesiredCondition out = condition;
  // get_if gives null for the SQL and Freshness alternatives, so those come back exactly as
  // copied.
  if (auto* command = std::get_if<kind::CommandCondition>(&out))
    expand_all(command->run, asset_name, model_name, with);
  return out;
}

std::optional<std::string> detect_multi_asset_step(std::span<const std::string> args) {
  // Compares whole elements, so a single argument "dbt build" or "dbt-build" does not count as
  // either word.
  const auto has = [&](std::string_view word) { return std::ranges::find(args, word) != args.end(); };
  // Checked before the tag selector, so a list with both reports the dbt reason.
  if (has("dbt") && has("build"))
    return std::string("uses `dbt build` which updates multiple models in a single execution");
  // Example: {"dbt", "run", "--select", "tag:daily"} has no "build", so the reason quotes
  // 'tag:daily'.
  const auto tag = std::ranges::find_if(args, [](const std::string& a) { return a.starts_with("tag:"); });
  if (tag != args.end())
    return fmt::format("uses tag-based selector '{}' which may update multiple models in a single execution", *tag);
  return std::nullopt;
}

std::optional<std::string> multi_asset_reason(const kind::SyncSpec& spec) {
  // Stops at the first step with a reason, so `run` wins even when `pre` or `post` also has one.
  if (auto reason = detect_multi_asset_step(spec.run.args)) return reason;
  if (spec.pre)
    if (auto reason = detect_multi_asset_step(spec.pre->args)) return reason;
  if (spec.post)
    if (auto reason = detect_multi_asset_step(spec.post->args)) return reason;
  return std::nullopt;
}

void warn_multi_asset_sync(std::string_view name, const kind::SyncSpec& spec) {
  // Returning before multi_asset_reason skips scanning the arguments and building the message when
  // nobody would see it.
  if (!vesk::log::enabled(vesk::log::Level::Warn, kTarget)) return;
  const auto reason = multi_asset_reason(spec);
  if (!reason) return;
  vesk::log::warn(kTarget,
                  fmt::format("Sync '{}' {}: this conflicts with Vesk's per-Asset reconciliation loop", name, *reason),
                  {{"sync", std::string(name)}});
}

bool has_evaluation_trigger(const kind::DesiredCondition& condition) {
  if (std::holds_alternative<kind::FreshnessCondition>(condition)) return true;
  return condition.interval().has_value();
}

void warn_readiness_of(std::string_view asset_name, const kind::AssetSpec& spec, bool any_trigger) {
  if (!vesk::log::enabled(vesk::log::Level::Warn, kTarget)) return;
  // Checked first, so an asset with no onDrift entries gets only this warning, even if it also
  // lacks upstreams and triggers.
  if (spec.on_drift.empty()) {
    vesk::log::warn(kTarget,
                    fmt::format("Asset '{}' has no onDrift entries: it will always be considered Ready", asset_name),
                    {{"asset", std::string(asset_name)}});
  } else if (spec.upstreams.empty() && !any_trigger) {
    // One upstream, or one condition with a trigger, is enough to suppress this warning.
    vesk::log::warn(kTarget,
                    fmt::format("Asset '{}' has no evaluation triggers (no interval, no upstreams): after initial "
                                "evaluation in serve, its state will not change",
                                asset_name),
                    {{"asset", std::string(asset_name)}});
  }
}

}  // namespace vesk::runtime::compile
