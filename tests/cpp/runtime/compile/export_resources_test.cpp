/*
 * Tests generate_export_resources, which turns an ExportConfig into five manifests. A Conditions
 * document's command condition dry-runs the export and tests the counts with jq, and a Sync runs
 * the export of one table. One Asset per log table wires both together, passing its table through
 * with. The tests pin names and order, the rewrite of the interval to whole seconds with fresh
 * text, and the copy of the timeout onto the condition and run step only. They also check that
 * connection, dataset and format change nothing, that each document reparses to identical YAML,
 * that per-asset expansion yields that asset's table, and that compile-time warnings stay silent.
 */
#include "runtime/compile/export_resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log_events.hpp"
#include "runtime/compile/template.hpp"
#include "support/record.hpp"

// Fixtures name only the members that matter; the rest keep their defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace vesk::runtime::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;

// A text that fails to parse records a test failure and yields a default Duration, so the test
// goes on.
Duration duration(std::string_view text) {
  auto d = Duration::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Duration{});
}

// The interval is always set; the timeout only when given, so a missing one leaves the config's
// timeout unset.
ExportConfig config(std::string_view interval = "30m", std::optional<std::string_view> timeout = std::nullopt) {
  ExportConfig c;
  c.connection = "warehouse";
  c.dataset = "vesk_logs";
  c.interval = duration(interval);
  if (timeout) c.timeout = duration(*timeout);
  return c;
}

// Expects the first document to be Conditions holding exactly one command condition; std::get
// throws on any other kind, failing the test.
const kind::CommandCondition& the_condition(const std::vector<kind::VeskKind>& docs) {
  const auto& conditions = std::get<kind::ConditionsKind>(docs.at(0)).spec.conditions;
  EXPECT_EQ(conditions.size(), 1u);
  return std::get<kind::CommandCondition>(conditions.at(0));
}

const kind::SyncSpec& the_sync(const std::vector<kind::VeskKind>& docs) {
  return *std::get<kind::SyncKind>(docs.at(1)).spec;
}

// On a failed conversion the error is recorded and an empty text returned, so comparisons still
// run.
std::string yaml_of(const kind::VeskKind& doc) {
  auto text = to_yaml_text(doc);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text.value_or("");
}

// ---------------------------------------------------------------------------
// The five documents, exactly

TEST(ExportResources, FiveDocumentsInOrderWithTheirNames) {
  const auto docs = generate_export_resources(config());
  std::vector<std::string> kinds, names;
  for (const auto& d : docs) {
    kinds.emplace_back(d.kind_name());
    names.push_back(d.name());
    // Every document carries the same api version and no labels or annotations.
    EXPECT_EQ(d.api_version(), "vesk.dev/v1alpha1");
    EXPECT_THAT(d.metadata().labels, IsEmpty());
    EXPECT_THAT(d.metadata().annotations, IsEmpty());
  }
  EXPECT_THAT(kinds, ElementsAre("Conditions", "Sync", "Asset", "Asset", "Asset"));
  EXPECT_THAT(names, ElementsAre("vesk-export-drift", "vesk-export", "vesk-export-evaluate_logs",
                                 "vesk-export-sync_logs", "vesk-export-sync_evaluations"));
}

TEST(ExportResources, ConditionIsTheDryRunThroughJq) {
  const auto docs = generate_export_resources(config("30m"));
  // The placeholder is left for per-asset expansion; the && stops before jq if the dry run fails,
  // and jq -e sets the exit status from the count test.
  const kind::CommandCondition expected{
      .name = "unexported-rows",
      .run = {"sh", "-c",
              "out=$(vesk export --select {{ sync.table }} --dry-run) && printf '%s' \"$out\" | jq -e '.[] | .count == 0'"},
      .interval = Duration::from_secs(1800)};
  EXPECT_EQ(the_condition(docs), expected);
  // The 30m interval is 1800 seconds and writes back as 30m.
  EXPECT_EQ(the_condition(docs).interval->text(), "30m");
  EXPECT_THAT(the_condition(docs).env, IsEmpty());
}

TEST(ExportResources, SyncRunsTheExportOfOneTable) {
  const auto docs = generate_export_resources(config());
  const kind::SyncSpec expected{
      .run = kind::SyncStep{.type = kind::StepType::Command, .args = {"vesk", "export", "--select", "{{ sync.table }}"}}};
  EXPECT_EQ(the_sync(docs), expected);
}

TEST(ExportResources, OneAssetPerLogTable) {
  const auto docs = generate_export_resources(config());
  const std::vector<std::string> tables = {"evaluate_logs", "sync_logs", "sync_evaluations"};
  ASSERT_EQ(docs.size(), 2 + tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i]);
    const auto& asset = std::get<kind::AssetKind>(docs[2 + i]);
    EXPECT_EQ(asset.metadata.name, "vesk-export-" + tables[i]);
    // Each asset names the condition and the sync by their document names, passes its table
    // through with, merges before the origin and syncs automatically.
    const kind::AssetSpec expected{.on_drift = {kind::OnDriftEntry{.conditions = "vesk-export-drift",
                                                                   .sync = "vesk-export",
                                                                   .with = {{"table", tables[i]}},
                                                                   .merge_position = kind::MergePosition::BeforeOrigin}},
                                   .auto_sync = true};
    EXPECT_EQ(asset.spec, expected);
    EXPECT_FALSE(asset.spec.connection.has_value());
    EXPECT_THAT(asset.spec.upstreams, IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// The export interval: whole seconds, the text written anew

struct IntervalCase {
  std::string_view configured;
  std::uint64_t secs;
  std::string_view text;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.configured; }

class ExportResourcesInterval : public ::testing::TestWithParam<IntervalCase> {};

// The configured interval is cut to whole seconds and its text written afresh: 90m and 5400s both
// give 1h 30m, 90.75s gives 90 seconds shown as 1m 30s, 1500ms gives 1s and 24h gives 1day.
TEST_P(ExportResourcesInterval, ConditionIntervalIsReformatted) {
  const auto& c = GetParam();
  const auto docs = generate_export_resources(config(c.configured));
  const auto& interval = the_condition(docs).interval;
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(interval->secs(), c.secs);
  // No fraction of a second survives the rewrite.
  EXPECT_EQ(interval->subsec_nanos(), 0u);
  EXPECT_EQ(interval->text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(ExportResourcesInterval, ExportResourcesInterval,
                         ::testing::Values(IntervalCase{"30m", 1800, "30m"}, IntervalCase{"90m", 5400, "1h 30m"},
                                           IntervalCase{"5400s", 5400, "1h 30m"},
                                           IntervalCase{"1h 30m", 5400, "1h 30m"},
                                           IntervalCase{"1h30m", 5400, "1h 30m"},
                                           IntervalCase{"3600s", 3600, "1h"}, IntervalCase{"90.75s", 90, "1m 30s"},
                                           IntervalCase{"1500ms", 1, "1s"}, IntervalCase{"24h", 86400, "1day"}));

// With no interval configured, the default is 30 minutes.
TEST(ExportResourcesInterval, DefaultSectionGivesThirtyMinutes) {
  const auto docs = generate_export_resources(ExportConfig{.connection = "c", .dataset = "d"});
  EXPECT_EQ(the_condition(docs).interval->text(), "30m");
  EXPECT_EQ(the_condition(docs).interval->secs(), 1800u);
}

// ---------------------------------------------------------------------------
// The export time-out: copied as written onto the condition and the run step

struct TimeoutCase {
  // Absent means no timeout is configured.
  std::optional<std::string_view> configured;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.configured.value_or("(none)"); }

class ExportResourcesTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ExportResourcesTimeout, CopiedToConditionAndRunStep) {
  const auto configured = GetParam().configured;
  const auto docs = generate_export_resources(config("30m", configured));
  const auto& condition_timeout = the_condition(docs).timeout;
  const auto& step_timeout = the_sync(docs).run.timeout;
  if (!configured) {
    EXPECT_FALSE(condition_timeout.has_value());
    EXPECT_FALSE(step_timeout.has_value());
  } else {
    ASSERT_TRUE(condition_timeout.has_value());
    ASSERT_TRUE(step_timeout.has_value());
    // Unlike the interval, the timeout keeps its written text, so 600s stays 600s and 2.5s keeps
    // its fraction.
    EXPECT_EQ(*condition_timeout, duration(*configured));  // text and value
    EXPECT_EQ(*step_timeout, duration(*configured));
    EXPECT_EQ(step_timeout->text(), *configured);
  }
  // Never on the Sync as a whole, never an identity or another step.
  EXPECT_FALSE(the_sync(docs).timeout.has_value());
  EXPECT_FALSE(the_sync(docs).identity.has_value());
  EXPECT_FALSE(the_sync(docs).pre.has_value());
  EXPECT_FALSE(the_sync(docs).post.has_value());
  EXPECT_FALSE(the_condition(docs).evaluate_cache_ttl.has_value());
  EXPECT_FALSE(the_condition(docs).identity.has_value());
}

INSTANTIATE_TEST_SUITE_P(ExportResourcesTimeout, ExportResourcesTimeout,
                         ::testing::Values(TimeoutCase{std::nullopt}, TimeoutCase{"10m"}, TimeoutCase{"600s"},
                                           TimeoutCase{"1h 30m"}, TimeoutCase{"2.5s"}));

// Connection, dataset and format leave no trace in the documents: each YAML text is the same for
// both configs.
TEST(ExportResources, ConnectionDatasetAndFormatDoNotMatter) {
  ExportConfig a = config("45m", "5m");
  ExportConfig b = a;
  b.connection = "another";
  b.dataset = "elsewhere";
  b.format = ExportFormat::Duckdb;
  const auto docs_a = generate_export_resources(a);
  const auto docs_b = generate_export_resources(b);
  ASSERT_EQ(docs_a.size(), docs_b.size());
  for (std::size_t i = 0; i < docs_a.size(); ++i) EXPECT_EQ(yaml_of(docs_a[i]), yaml_of(docs_b[i]));
}

// ---------------------------------------------------------------------------
// The documents are ordinary manifests

TEST(ExportResources, ReadBackAsValidManifests) {
  for (const auto& doc : generate_export_resources(config("90m", "15m"))) {
    SCOPED_TRACE(doc.name());
    const std::string text = yaml_of(doc);
    auto parsed = kind::parse_kinds(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display() << "\n" << text;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front().kind_name(), doc.kind_name());
    // Writing the parsed document again gives the same text, so the round trip loses and reorders
    // nothing.
    EXPECT_EQ(yaml_of(parsed->front()), text);
  }
}

TEST(ExportResources, ExpandedPerAssetTheyExportTheirOwnTable) {
  const auto docs = generate_export_resources(config());
  // The one command condition, wrapped as the desired condition the expander takes.
  const kind::DesiredCondition condition(the_condition(docs));
  for (std::size_t i = 2; i < docs.size(); ++i) {
    const auto& asset = std::get<kind::AssetKind>(docs[i]);
    const auto& entry = asset.spec.on_drift.at(0);
    const std::string& table = entry.with.at("table");
    SCOPED_TRACE(table);
    // The asset's name is given twice and the entry's with map supplies table, so {{ sync.table }}
    // becomes this asset's own table.
    const auto check = expand_condition_templates(condition, asset.metadata.name, asset.metadata.name, entry.with);
    EXPECT_THAT(std::get<kind::CommandCondition>(check).run,
                ElementsAre("sh", "-c",
                            "out=$(vesk export --select " + table +
                                " --dry-run) && printf '%s' \"$out\" | jq -e '.[] | .count == 0'"));
    const auto sync = expand_sync_templates(the_sync(docs), asset.metadata.name, asset.metadata.name, entry.with);
    EXPECT_THAT(sync.run.args, ElementsAre("vesk", "export", "--select", table));
  }
}

TEST(ExportResources, RaiseNoCompileTimeWarnings) {
  const auto docs = generate_export_resources(config("90m"));
  // Holds only what warn_asset_readiness reads through the accessor below: each asset's metadata,
  // spec and entries of conditions.
  struct Entry {
    std::vector<kind::DesiredCondition> conditions;
  };
  struct Resolved {
    kind::Metadata metadata;
    kind::AssetSpec spec;
    std::vector<Entry> entries;
  };
  std::vector<Resolved> assets;
  for (std::size_t i = 2; i < docs.size(); ++i) {
    const auto& a = std::get<kind::AssetKind>(docs[i]);
    assets.push_back({a.metadata, a.spec, {Entry{std::get<kind::ConditionsKind>(docs[0]).spec.conditions}}});
  }
  // The capture only works as the process's sole log sink; the message says so when another sink
  // holds that place.
  ASSERT_TRUE(LogCapture::available()) << "another log sink took the process's place";
  LogCapture capture;
  // One Sync shared by all three assets, whose conditions all come from the one Conditions
  // document.
  warn_multi_asset_sync(docs[1].name(), the_sync(docs));
  warn_asset_readiness(assets, [](const Resolved& a) -> const std::vector<Entry>& { return a.entries; });
  // Neither check may log anything.
  EXPECT_THAT(logged(capture), IsEmpty());
}

}  // namespace
}  // namespace vesk::runtime::compile
