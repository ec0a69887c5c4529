/*
 * Tests the template helpers. expand_template_string fills {{ asset.name }}, {{ asset.modelName }}
 * and {{ sync.KEY }} in separate passes and leaves every other brace text as written;
 * expand_sync_templates, expand_step and expand_condition_templates apply it to command arguments
 * alone. detect_multi_asset_step finds dbt build or a tag: selector in one step's arguments,
 * warn_multi_asset_sync logs the first such reason across run, pre and post, and
 * warn_asset_readiness logs assets with no onDrift entries or with nothing that would re-evaluate
 * them. Log checks compare whole LogEvents caught by LogCapture.
 */
#include "runtime/compile/template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log_events.hpp"
#include "runtime/kind/metadata.hpp"

// Fixtures name only the members that matter; the rest keep their defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace vesk::runtime::compile {
namespace {

using ::testing::ElementsAre;
using kind::SyncStep;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LogEvent;
using testing::logged;

// Log target expected on every event checked in this file.
constexpr std::string_view kTemplateTarget = "vesk_core::runtime::compile::template";

// Parses a duration for fixtures; a bad literal fails the test and falls back to a default
// Duration.
Duration duration(std::string_view text) {
  auto d = Duration::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Duration{});
}

// ---------------------------------------------------------------------------
// expand_template_string: one asset, one `with` map, many texts

struct ExpandCase {
  std::string_view label;
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.label; }

// The asset "orders" with the model "stg_orders" and this `with` map.
const TemplateValues kWith = {
    {"table", "t_orders"}, {"schema", "analytics"}, {"orders", "nested-hit"}, {"a.b", "dotted"}, {"money", "$1\\0&"}};

class TemplateExpandString : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(TemplateExpandString, ReplacesExactPlaceholdersOnly) {
  // Every case expands against asset orders, model stg_orders and the map kWith.
  EXPECT_EQ(expand_template_string(GetParam().text, "orders", "stg_orders", kWith), GetParam().expected);
}

// Matching is exact: a placeholder needs exactly one space after {{ and before }}, and root, field
// and key must match byte for byte. Keys and values are plain text, so the key a.b matches only
// itself and the value $1\0& is inserted as is. The asset passes run before the sync pass, so {{
// sync.{{ asset.name }} }} first becomes {{ sync.orders }} and then nested-hit.
INSTANTIATE_TEST_SUITE_P(
    TemplateExpandString, TemplateExpandString,
    ::testing::Values(
        // The three placeholders as written.
        ExpandCase{"asset name", "{{ asset.name }}", "orders"},
        ExpandCase{"model name", "{{ asset.modelName }}", "stg_orders"},
        ExpandCase{"with key", "{{ sync.table }}", "t_orders"},
        ExpandCase{"inside a longer text", "--select={{ asset.modelName }}+", "--select=stg_orders+"},
        ExpandCase{"name and model joined", "{{ asset.name }}-{{ asset.modelName }}", "orders-stg_orders"},
        ExpandCase{"adjacent", "{{ asset.name }}{{ asset.name }}{{ sync.schema }}", "ordersordersanalytics"},
        ExpandCase{"every occurrence", "a {{ sync.table }} b {{ sync.table }} c", "a t_orders b t_orders c"},
        ExpandCase{"all kinds in one text", "{{ sync.schema }}.{{ asset.modelName }} ({{ asset.name }})",
                   "analytics.stg_orders (orders)"},
        // Other spacing is left alone.
        ExpandCase{"no inner spaces", "{{asset.name}}", "{{asset.name}}"},
        ExpandCase{"model name without inner spaces", "{{asset.modelName}}", "{{asset.modelName}}"},
        ExpandCase{"no space before closing", "{{ asset.name}}", "{{ asset.name}}"},
        ExpandCase{"no space after opening", "{{asset.name }}", "{{asset.name }}"},
        ExpandCase{"two spaces", "{{  asset.name }}", "{{  asset.name }}"},
        ExpandCase{"tab for the space", "{{\tasset.name }}", "{{\tasset.name }}"},
        ExpandCase{"with key without spaces", "{{sync.table}}", "{{sync.table}}"},
        ExpandCase{"with key, space missing at the end", "{{ sync.table}}", "{{ sync.table}}"},
        ExpandCase{"single braces", "{ asset.name }", "{ asset.name }"},
        ExpandCase{"unclosed", "{{ asset.name }", "{{ asset.name }"},
        // Unknown placeholders stay.
        ExpandCase{"case differs", "{{ Asset.Name }}", "{{ Asset.Name }}"},
        ExpandCase{"model name in lower case", "{{ asset.modelname }}", "{{ asset.modelname }}"},
        ExpandCase{"unknown asset field", "{{ asset.connection }}", "{{ asset.connection }}"},
        ExpandCase{"unknown root", "{{ env.HOME }}", "{{ env.HOME }}"},
        ExpandCase{"key the map lacks", "{{ sync.missing }}", "{{ sync.missing }}"},
        ExpandCase{"empty key", "{{ sync. }}", "{{ sync. }}"},
        ExpandCase{"key in other case", "{{ sync.TABLE }}", "{{ sync.TABLE }}"},
        // Keys and values are taken literally, never as patterns.
        ExpandCase{"dotted key", "{{ sync.a.b }}", "dotted"},
        ExpandCase{"dot is not a wildcard", "{{ sync.aXb }}", "{{ sync.aXb }}"},
        ExpandCase{"value with replacement characters", "[{{ sync.money }}]", "[$1\\0&]"},
        // Nesting: the asset passes run first, so their result can complete a sync key.
        ExpandCase{"asset name inside a sync placeholder", "{{ sync.{{ asset.name }} }}", "nested-hit"},
        ExpandCase{"braces around a placeholder", "{{{ asset.name }}}", "{orders}"},
        ExpandCase{"placeholder inside a placeholder", "{{ {{ asset.name }} }}", "{{ orders }}"},
        // Texts without placeholders.
        ExpandCase{"empty", "", ""},
        ExpandCase{"plain", "dbt run --select orders", "dbt run --select orders"},
        ExpandCase{"shell variable", "${HOME}/{{ asset.name }}", "${HOME}/orders"}));

// ---------------------------------------------------------------------------
// The order of the passes: values are not searched again by their own pass,
// later passes see what earlier ones inserted, `with` entries go by key.

struct OrderCase {
  std::string_view label;
  std::string_view asset_name;
  std::string_view model_name;
  TemplateValues with;
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class TemplateExpandOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TemplateExpandOrder, FollowsThePassOrder) {
  const auto& c = GetParam();
  // Each case sets its own asset name, model name and with map to expose the pass order.
  EXPECT_EQ(expand_template_string(c.text, c.asset_name, c.model_name, c.with), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    TemplateExpandOrder, TemplateExpandOrder,
    ::testing::Values(
        OrderCase{"with value holding the asset name placeholder stays literal", "orders", "stg_orders",
                  {{"table", "{{ asset.name }}"}}, "{{ sync.table }}", "{{ asset.name }}"},
        OrderCase{"with value holding the model placeholder stays literal", "orders", "stg_orders",
                  {{"x", "{{ asset.modelName }}"}}, "{{ sync.x }}", "{{ asset.modelName }}"},
        OrderCase{"value naming a later key is filled", "orders", "m",
                  {{"a", "<{{ sync.b }}>"}, {"b", "B"}}, "{{ sync.a }}", "<B>"},
        OrderCase{"value naming an earlier key stays", "orders", "m",
                  {{"a", "A"}, {"b", "<{{ sync.a }}>"}}, "{{ sync.b }}", "<{{ sync.a }}>"},
        OrderCase{"value naming its own key is not expanded again", "orders", "m",
                  {{"a", "{{ sync.a }}{{ sync.a }}"}}, "{{ sync.a }}", "{{ sync.a }}{{ sync.a }}"},
        OrderCase{"keys go in byte order, upper case first", "orders", "m",
                  {{"Z", "<{{ sync.a }}>"}, {"a", "A"}}, "{{ sync.Z }}", "<A>"},
        OrderCase{"asset name holding the model placeholder is filled by the next pass",
                  "{{ asset.modelName }}", "stg", {}, "{{ asset.name }}", "stg"},
        OrderCase{"model name holding the name placeholder stays", "orders",
                  "{{ asset.name }}", {}, "{{ asset.modelName }}", "{{ asset.name }}"},
        OrderCase{"asset name holding its own placeholder is inserted once", "{{ asset.name }}", "m", {},
                  "{{ asset.name }}/{{ asset.name }}", "{{ asset.name }}/{{ asset.name }}"},
        OrderCase{"empty values remove the placeholder", "", "", {{"k", ""}},
                  "[{{ asset.name }}|{{ asset.modelName }}|{{ sync.k }}]", "[||]"}));

// ---------------------------------------------------------------------------
// Steps, Sync specs and conditions: only command arguments change.

const TemplateValues kTableWith = {{"table", "t1"}};

TEST(TemplateExpandSync, ExpandsEveryStepsArgsAndNothingElse) {
  // pre also puts placeholders in its env and identity and has a timeout; only its args should
  // change.
  const SyncStep pre{.args = {"echo", "{{ asset.name }}"},
                     .env = {{"TARGET", "{{ asset.name }}"}},
                     .identity = "{{ sync.table }}",
                     .timeout = duration("5m")};
  const SyncStep run{.args = {"dbt", "run", "--select", "{{ asset.modelName }}", "--vars", "{{ sync.table }}"},
                     .env = {{"MODEL", "{{ asset.modelName }}"}}};
  const SyncStep post{.args = {"{{ sync.table }}-{{ asset.name }}"}, .timeout = duration("90s")};
  // The spec's own identity and timeout hold or sit beside placeholders too and must come out
  // unchanged.
  const kind::SyncSpec spec{.pre = pre, .run = run, .post = post, .identity = "{{ asset.name }}",
                            .timeout = duration("1h")};

  // Expected output: the source with just the three args lists replaced.
  kind::SyncSpec expected = spec;
  expected.pre->args = {"echo", "orders"};
  expected.run.args = {"dbt", "run", "--select", "stg_orders", "--vars", "t1"};
  expected.post->args = {"t1-orders"};

  EXPECT_EQ(expand_sync_templates(spec, "orders", "stg_orders", kTableWith), expected);
  // The source is a template for other assets too: it stays as it was.
  EXPECT_EQ(spec.run.args[3], "{{ asset.modelName }}");
}

TEST(TemplateExpandSync, AbsentStepsStayAbsent) {
  // Only run is set; the optional steps, identity and timeout must stay unset after expansion.
  const kind::SyncSpec spec{.run = SyncStep{.args = {"{{ asset.name }}"}}};
  const auto out = expand_sync_templates(spec, "a", "m", {});
  EXPECT_FALSE(out.pre.has_value());
  EXPECT_FALSE(out.post.has_value());
  EXPECT_FALSE(out.identity.has_value());
  EXPECT_FALSE(out.timeout.has_value());
  EXPECT_THAT(out.run.args, ElementsAre("a"));
}

TEST(TemplateExpandSync, StepKeepsEnvIdentityAndTimeout) {
  const SyncStep step{.args = {"{{ asset.name }}", "{{ sync.table }}"},
                      .env = {{"A", "{{ asset.name }}"}, {"B", "{{ sync.table }}"}},
                      .identity = "id-{{ asset.name }}",
                      .timeout = duration("2m")};
  SyncStep expected = step;
  expected.args = {"orders", "t1"};
  // Within a step, only args are expanded; env, identity and timeout keep their placeholders.
  EXPECT_EQ(expand_step(step, "orders", "stg_orders", kTableWith), expected);
}

TEST(TemplateExpandCondition, CommandExpandsRunOnly) {
  // Name, env and identity all contain placeholders, but only run is expected to change.
  const kind::CommandCondition command{.name = "{{ asset.name }}-fresh",
                                       .run = {"check", "{{ asset.modelName }}", "{{ sync.table }}"},
                                       .interval = duration("10m"),
                                       .env = {{"ASSET", "{{ asset.name }}"}},
                                       .evaluate_cache_ttl = duration("1m"),
                                       .timeout = duration("30s"),
                                       .identity = "{{ sync.table }}"};
  kind::CommandCondition expected = command;
  expected.run = {"check", "stg_orders", "t1"};
  // Both sides are wrapped in DesiredCondition so the variant itself is compared.
  EXPECT_EQ(expand_condition_templates(kind::DesiredCondition(command), "orders", "stg_orders", kTableWith),
            kind::DesiredCondition(expected));
}

TEST(TemplateExpandCondition, SqlAndFreshnessAreCopiedUnchanged) {
  // The query uses placeholders yet is expected back unchanged, as is every freshness field.
  const kind::DesiredCondition sql(kind::SqlCondition{
      .name = "rows", .query = "SELECT count(*) > 0 FROM {{ sync.table }} WHERE m = '{{ asset.modelName }}'"});
  const kind::DesiredCondition freshness(kind::FreshnessCondition{.name = "{{ asset.name }}",
                                                                  .max_age = duration("1h"),
                                                                  .interval = duration("5m"),
                                                                  .column = "{{ sync.table }}"});
  EXPECT_EQ(expand_condition_templates(sql, "orders", "stg_orders", kTableWith), sql);
  EXPECT_EQ(expand_condition_templates(freshness, "orders", "stg_orders", kTableWith), freshness);
}

// ---------------------------------------------------------------------------
// detect_multi_asset_step

struct DetectCase {
  std::string_view label;
  std::vector<std::string> args;
  std::optional<std::string> reason;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.label; }

// Expected reason texts; tag_reason embeds the whole matching argument.
const std::string kBuildReason = "uses `dbt build` which updates multiple models in a single execution";
std::string tag_reason(std::string_view tag) {
  return "uses tag-based selector '" + std::string(tag) + "' which may update multiple models in a single execution";
}

class TemplateDetectMultiAsset : public ::testing::TestWithParam<DetectCase> {};

TEST_P(TemplateDetectMultiAsset, GivesTheReason) {
  // The result is the reason text, or nullopt when the step is not flagged.
  EXPECT_EQ(detect_multi_asset_step(GetParam().args), GetParam().reason);
}

// The build reason needs one argument exactly dbt and another exactly build, in any order or
// position; the tag reason needs an argument starting with tag:, from any program, and the first
// such argument is quoted. Build wins when both occur. Arguments are compared whole and
// case-sensitively, so "dbt build" inside sh -c, /usr/bin/dbt, DBT and +tag:x do not match.
INSTANTIATE_TEST_SUITE_P(
    TemplateDetectMultiAsset, TemplateDetectMultiAsset,
    ::testing::Values(
        DetectCase{"no arguments", {}, std::nullopt},
        DetectCase{"dbt run", {"dbt", "run", "--select", "orders"}, std::nullopt},
        DetectCase{"dbt build", {"dbt", "build"}, kBuildReason},
        DetectCase{"build before dbt", {"build", "--x", "dbt"}, kBuildReason},
        DetectCase{"words between", {"dbt", "--warn-error", "build"}, kBuildReason},
        DetectCase{"through a shell is one argument", {"sh", "-c", "dbt build"}, std::nullopt},
        DetectCase{"dbt alone", {"dbt", "compile"}, std::nullopt},
        DetectCase{"build alone", {"make", "build"}, std::nullopt},
        DetectCase{"program path is not dbt", {"/usr/bin/dbt", "build"}, std::nullopt},
        DetectCase{"upper case", {"DBT", "BUILD"}, std::nullopt},
        DetectCase{"tag selector", {"dbt", "run", "--select", "tag:daily"}, tag_reason("tag:daily")},
        DetectCase{"first tag wins", {"dbt", "run", "-s", "tag:a", "tag:b"}, tag_reason("tag:a")},
        DetectCase{"tag quoted whole", {"dbt", "run", "--select", "tag:nightly+"}, tag_reason("tag:nightly+")},
        DetectCase{"bare tag prefix", {"x", "tag:"}, tag_reason("tag:")},
        DetectCase{"any program", {"echo", "tag:x"}, tag_reason("tag:x")},
        DetectCase{"tag not at the start", {"dbt", "run", "--select", "+tag:x"}, std::nullopt},
        DetectCase{"other prefix", {"dbt", "run", "--select", "mytag:x", "TAG:y"}, std::nullopt},
        DetectCase{"build beats tag", {"dbt", "run", "--select", "tag:x", "build"}, kBuildReason}));

// ---------------------------------------------------------------------------
// warn_multi_asset_sync: the `run` step first, then `pre`, then `post`

struct MultiSyncCase {
  std::string_view label;
  std::optional<std::vector<std::string>> pre;
  std::vector<std::string> run;
  std::optional<std::vector<std::string>> post;
  std::optional<std::string> reason;  // none: no event
};

void PrintTo(const MultiSyncCase& c, std::ostream* os) { *os << c.label; }

// run is always present; pre and post are added only when the case gives them.
kind::SyncSpec sync_of(const MultiSyncCase& c) {
  kind::SyncSpec spec{.run = SyncStep{.args = c.run}};
  if (c.pre) spec.pre = SyncStep{.args = *c.pre};
  if (c.post) spec.post = SyncStep{.args = *c.post};
  return spec;
}

class TemplateMultiAssetWarning : public ::testing::TestWithParam<MultiSyncCase> {};

TEST_P(TemplateMultiAssetWarning, LogsTheFirstReasonOnce) {
  const auto& c = GetParam();
  // Unlike the resolve tests, a taken sink fails the test instead of skipping it.
  ASSERT_TRUE(LogCapture::available()) << "another log sink took the process's place";
  LogCapture capture;
  warn_multi_asset_sync("nightly-sync", sync_of(c));
  if (!c.reason) {
    EXPECT_THAT(logged(capture), IsEmpty());
    return;
  }
  // The single expected event: Warn level, template target, a message built from the Sync name and
  // reason, and a sync field.
  const LogEvent expected{vesk::log::Level::Warn, std::string(kTemplateTarget),
                          "Sync 'nightly-sync' " + *c.reason +
                              ": this conflicts with Vesk's per-Asset reconciliation loop",
                          {{"sync", "nightly-sync"}}};
  EXPECT_THAT(logged(capture), ElementsAre(expected));
}

using Args = std::vector<std::string>;

// run's reason is used first, then pre's, then post's, and at most one event is logged even when
// several steps have reasons.
INSTANTIATE_TEST_SUITE_P(
    TemplateMultiAssetWarning, TemplateMultiAssetWarning,
    ::testing::Values(
        MultiSyncCase{"run before post", std::nullopt, Args{"dbt", "run", "--select", "tag:daily"},
                      Args{"dbt", "build"}, tag_reason("tag:daily")},
        MultiSyncCase{"pre when run has none", Args{"dbt", "build"}, Args{"dbt", "run"}, Args{"x", "tag:p"},
                      kBuildReason},
        MultiSyncCase{"post when run and pre have none", Args{"echo"}, Args{"dbt", "run"}, Args{"x", "tag:p"},
                      tag_reason("tag:p")},
        MultiSyncCase{"pre before post", Args{"x", "tag:pre"}, Args{"dbt", "run"}, Args{"dbt", "build"},
                      tag_reason("tag:pre")},
        MultiSyncCase{"no step has a reason", Args{"echo", "start"}, Args{"dbt", "run", "-s", "orders"},
                      Args{"sh", "-c", "dbt build"}, std::nullopt},
        MultiSyncCase{"run only, plain", std::nullopt, Args{"true"}, std::nullopt, std::nullopt}));

// ---------------------------------------------------------------------------
// Readiness warnings over resolved assets

struct Entry {
  // Resolved onDrift entry holding only its conditions.
  std::vector<kind::DesiredCondition> conditions;
};

// Asset shape handed to warn_asset_readiness: metadata gives the name, spec the upstreams and
// onDrift list, and entries is reached through entries_of.
struct Resolved {
  kind::Metadata metadata;
  kind::AssetSpec spec;
  std::vector<Entry> entries;
};

// Accessor warn_asset_readiness uses to reach an asset's resolved entries.
const std::vector<Entry>& entries_of(const Resolved& a) { return a.entries; }

// SQL and Command conditions count as triggers only with an interval, which these builders leave
// unset by default.
kind::DesiredCondition sql(std::optional<std::string_view> interval = std::nullopt) {
  return kind::SqlCondition{.name = "q", .query = "SELECT 1",
                            .interval = interval ? std::optional(duration(*interval)) : std::nullopt};
}
kind::DesiredCondition command(std::optional<std::string_view> interval = std::nullopt) {
  return kind::CommandCondition{.name = "c", .run = {"true"},
                                .interval = interval ? std::optional(duration(*interval)) : std::nullopt};
}
// A freshness condition, which the cases below treat as always a trigger.
kind::DesiredCondition freshness() {
  return kind::FreshnessCondition{.name = "f", .max_age = duration("1d"), .interval = duration("1h")};
}

// An asset whose spec has one onDrift entry per resolved entry.
Resolved resolved(std::string name, std::vector<Entry> entries, std::vector<std::string> upstreams = {}) {
  // spec.on_drift gets one generic entry (c/s) per resolved entry, so the two lists stay the same
  // length.
  Resolved a;
  a.metadata.name = std::move(name);
  a.spec.upstreams = std::move(upstreams);
  for (std::size_t i = 0; i < entries.size(); ++i) a.spec.on_drift.push_back({.conditions = "c", .sync = "s"});
  a.entries = std::move(entries);
  return a;
}

// Which readiness warning a case expects, if any.
enum class Warned { Nothing, NoOnDrift, NoTriggers };

struct ReadinessCase {
  std::string_view label;
  Resolved asset;
  Warned warned;
};

void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.label; }

// Builds the exact expected event, with the asset name both in the message and as a field.
LogEvent readiness_event(const std::string& asset, Warned warned) {
  std::string message =
      warned == Warned::NoOnDrift
          ? "Asset '" + asset + "' has no onDrift entries: it will always be considered Ready"
          : "Asset '" + asset +
                "' has no evaluation triggers (no interval, no upstreams): after initial evaluation in serve, "
                "its state will not change";
  return LogEvent{vesk::log::Level::Warn, std::string(kTemplateTarget), std::move(message), {{"asset", asset}}};
}

class TemplateReadinessWarning : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(TemplateReadinessWarning, WarnsAsTheAssetDeserves) {
  const auto& c = GetParam();
  ASSERT_TRUE(LogCapture::available()) << "another log sink took the process's place";
  LogCapture capture;
  warn_asset_readiness(std::vector<Resolved>{c.asset}, entries_of);
  if (c.warned == Warned::Nothing) {
    EXPECT_THAT(logged(capture), IsEmpty());
  } else {
    EXPECT_THAT(logged(capture), ElementsAre(readiness_event(c.asset.metadata.name, c.warned)));
  }
}

// An asset counts as triggered if it has an upstream, a freshness condition, or an SQL or Command
// condition with an interval in any entry. With no onDrift entries the NoOnDrift warning is given
// even when upstreams exist.
INSTANTIATE_TEST_SUITE_P(
    TemplateReadinessWarning, TemplateReadinessWarning,
    ::testing::Values(
        ReadinessCase{"no onDrift", resolved("a", {}), Warned::NoOnDrift},
        ReadinessCase{"no onDrift, with upstreams", resolved("a", {}, {"up"}), Warned::NoOnDrift},
        ReadinessCase{"sql without interval", resolved("a", {Entry{{sql(), sql()}}}), Warned::NoTriggers},
        ReadinessCase{"sql without interval, one upstream", resolved("a", {Entry{{sql()}}}, {"up"}), Warned::Nothing},
        ReadinessCase{"sql with interval", resolved("a", {Entry{{sql("5m")}}}), Warned::Nothing},
        ReadinessCase{"command without interval", resolved("a", {Entry{{command()}}}), Warned::NoTriggers},
        ReadinessCase{"command with interval", resolved("a", {Entry{{command("1h")}}}), Warned::Nothing},
        ReadinessCase{"freshness always triggers", resolved("a", {Entry{{freshness()}}}), Warned::Nothing},
        ReadinessCase{"a trigger in a later entry", resolved("a", {Entry{{sql()}}, Entry{{sql(), command("1m")}}}),
                      Warned::Nothing},
        ReadinessCase{"several entries, none triggers", resolved("a", {Entry{{sql()}}, Entry{{command()}}}),
                      Warned::NoTriggers}));

TEST(TemplateReadinessWarningOrder, OneEventPerAssetInResolutionOrder) {
  // zeta has no entries, fine has a freshness condition and alpha has one untimed SQL condition.
  ASSERT_TRUE(LogCapture::available()) << "another log sink took the process's place";
  LogCapture capture;
  const std::vector<Resolved> assets = {resolved("zeta", {}), resolved("fine", {Entry{{freshness()}}}),
                                        resolved("alpha", {Entry{{sql()}}})};
  warn_asset_readiness(assets, entries_of);
  // Events follow the input order, one each for zeta and alpha and none for fine.
  EXPECT_THAT(logged(capture),
              ElementsAre(readiness_event("zeta", Warned::NoOnDrift), readiness_event("alpha", Warned::NoTriggers)));
}

}  // namespace
}  // namespace vesk::runtime::compile
