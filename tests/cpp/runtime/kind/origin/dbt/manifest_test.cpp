/*
 * Checks parse_manifest, which turns the JSON text of a dbt manifest into a result holding maps of
 * DbtNode and DbtSource, keyed by the manifest's own map keys. One sample shaped like real dbt
 * output shows which fields come through and that neighbouring keys such as raw_code, columns,
 * config, macros and child_map are passed over. Further cases cover a manifest without sources and
 * repeated map keys. A table of malformed texts then pins the exact error display, which is a
 * message followed by "at line L column C", and that position must stay correct across values the
 * reader skipped.
 */
#include "runtime/kind/origin/dbt/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vesk::runtime::kind::origin::dbt {
namespace {

using ::testing::ElementsAre;

// A manifest of the shape dbt writes, with the keys the reader skips.
constexpr std::string_view kManifest = R"({
  "metadata": {"dbt_version": "1.11.0", "env": {"a": [1, 2, {"b": null}]}},
  "nodes": {
    "model.shop.orders": {
      "unique_id": "model.shop.orders", "resource_type": "model", "name": "orders",
      "package_name": "shop", "database": "DB", "schema": "main", "alias": null,
      "raw_code": "select * from {{ ref('stg_orders') }}",
      "columns": {"id": {"name": "id", "meta": {}, "tags": []}},
      "config": {"enabled": true, "tags": ["x"], "meta": {"owner": 7}},
      "tags": ["daily", "finance"],
      "depends_on": {"macros": ["macro.dbt.x"], "nodes": ["model.shop.stg_orders", "source.shop.raw.customers"]}
    },
    "test.shop.not_null_orders_id.1": {
      "unique_id": "test.shop.not_null_orders_id.1", "resource_type": "test", "name": "not_null_orders_id",
      "package_name": "shop", "test_metadata": {"name": "not_null", "kwargs": {"column_name": "id", "model": "x"}, "namespace": null},
      "depends_on": {"nodes": ["model.shop.orders"]}
    },
    "test.shop.singular": {
      "unique_id": "test.shop.singular", "resource_type": "test", "name": "singular",
      "package_name": "shop", "test_metadata": null
    }
  },
  "sources": {
    "source.shop.raw.customers": {
      "unique_id": "source.shop.raw.customers", "name": "customers", "source_name": "raw",
      "database": "db", "schema": "raw", "identifier": "CUSTOMERS", "loader": "", "columns": {}
    }
  },
  "macros": {"macro.dbt.x": {"macro_sql": "{% macro x() %}{% endmacro %}", "depends_on": {"macros": []}}},
  "child_map": {"model.shop.orders": []}
})";

// The sample holds two tests beside the model, so three nodes come back. The node-level tags
// ["daily", "finance"] are what appear, not config.tags ["x"], because config is skipped as a
// whole.
TEST(DbtManifest, ReadsTheNamedFieldsAndSkipsTheRest) {
  const auto m = parse_manifest(kManifest);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->nodes.size(), 3u);
  const DbtNode& orders = m->nodes.at("model.shop.orders");
  EXPECT_EQ(orders.unique_id, "model.shop.orders");
  EXPECT_EQ(orders.resource_type, "model");
  EXPECT_EQ(orders.name, "orders");
  EXPECT_EQ(orders.package_name, "shop");
  EXPECT_EQ(orders.database, "DB");
  EXPECT_EQ(orders.schema, "main");
  EXPECT_FALSE(orders.alias);  // null is absent
  EXPECT_THAT(orders.tags, ElementsAre("daily", "finance"));
  EXPECT_THAT(orders.depends_on.nodes, ElementsAre("model.shop.stg_orders", "source.shop.raw.customers"));
  // orders has no test_metadata key at all, so it is empty. The singular test below gives it as
  // explicit null, which also reads as empty, while the generic test's object yields its name
  // "not_null".
  EXPECT_FALSE(orders.test_metadata);
  const DbtNode& test = m->nodes.at("test.shop.not_null_orders_id.1");
  ASSERT_TRUE(test.test_metadata);
  EXPECT_EQ(test.test_metadata->name, "not_null");
  EXPECT_FALSE(m->nodes.at("test.shop.singular").test_metadata);
  // A node without depends_on gets an empty nodes list rather than a missing-field error.
  EXPECT_TRUE(m->nodes.at("test.shop.singular").depends_on.nodes.empty());
  ASSERT_EQ(m->sources.size(), 1u);
  const DbtSource& customers = m->sources.at("source.shop.raw.customers");
  EXPECT_EQ(customers.source_name, "raw");
  EXPECT_EQ(customers.identifier, "CUSTOMERS");
  // The source text has no tags key, so a missing tags list reads as empty.
  EXPECT_TRUE(customers.tags.empty());
}

// Only nodes is required: with sources absent the map is simply empty. The first refusal row shows
// that a missing nodes is an error.
TEST(DbtManifest, WithoutSourcesHasNone) {
  const auto m = parse_manifest(R"({"nodes": {}})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(m->nodes.empty());
  EXPECT_TRUE(m->sources.empty());
}

// The reader accepts a key repeated inside the nodes or sources map and keeps the later entry. A
// field repeated inside one record is refused instead (see the duplicate `unique_id` row). The map
// is also keyed by "k", not by the entry's unique_id.
TEST(DbtManifest, ARepeatedKeyInNodesOrSourcesKeepsItsLastValue) {
  const auto m = parse_manifest(R"({"nodes": {
      "k": {"unique_id": "model.p.first", "resource_type": "model", "name": "first", "package_name": "p"},
      "k": {"unique_id": "model.p.second", "resource_type": "model", "name": "second", "package_name": "p"}},
    "sources": {
      "s": {"unique_id": "source.p.a.one", "name": "one", "source_name": "a"},
      "s": {"unique_id": "source.p.a.two", "name": "two", "source_name": "a"}}})");
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->nodes.size(), 1u);
  EXPECT_EQ(m->nodes.at("k").name, "second");
  ASSERT_EQ(m->sources.size(), 1u);
  EXPECT_EQ(m->sources.at("s").name, "two");
}

// One refusal row: an invalid text and the full display text its error must give, position
// included.
struct Refusal {
  std::string_view text;
  std::string_view message;
};

class DbtManifestRefuses : public ::testing::TestWithParam<Refusal> {};

// Every row must fail, and the whole display must match, so a shifted line or column fails the row
// just as a wrong message does.
TEST_P(DbtManifestRefuses, WithTheReadersMessageAndPosition) {
  const auto m = parse_manifest(GetParam().text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), GetParam().message);
}

// Skipped keys (raw_code, columns, macros) around each fault must not move
// its reported position.
INSTANTIATE_TEST_SUITE_P(
    Table, DbtManifestRefuses,
    ::testing::Values(
        Refusal{R"({"sources": {}})", "missing field `nodes` at line 1 column 1"},
        Refusal{"{\"macros\": {\"m\": {\"x\": [1, {\"y\": 2}]}},\n \"nodes\": {}, \"nodes\": {}}",
                "duplicate field `nodes` at line 2 column 15"},
        Refusal{"{\"nodes\": []}", "invalid type: sequence, expected a map at line 1 column 11"},
        Refusal{"{\"nodes\": {\"a\": {\"raw_code\": \"x\",\n  \"unique_id\": \"a\", \"resource_type\": \"model\", "
                "\"name\": \"a\"}}}",
                "missing field `package_name` at line 1 column 17"},
        Refusal{"{\"nodes\": {\"a\": 5}}", "invalid type: integer `5`, expected struct DbtNode at line 1 column 17"},
        Refusal{"{\"nodes\": {\"a\": {\"columns\": {\"c\": {}},\n \"unique_id\": \"a\", \"unique_id\": \"b\"}}}",
                "duplicate field `unique_id` at line 2 column 20"},
        Refusal{"{\"nodes\": {\"a\": {\"unique_id\": 1}}}",
                "invalid type: integer `1`, expected a string at line 1 column 31"},
        Refusal{"{\"nodes\": {\"a\": {\"unique_id\": \"a\", \"resource_type\": \"model\", \"name\": \"a\", "
                "\"package_name\": \"p\", \"depends_on\": []}}}",
                "invalid type: sequence, expected struct DbtDependsOn at line 1 column 110"},
        Refusal{"{\"nodes\": {\"a\": {\"unique_id\": \"a\", \"resource_type\": \"model\", \"name\": \"a\", "
                "\"package_name\": \"p\", \"test_metadata\": {\"kwargs\": {}}}}}",
                "missing field `name` at line 1 column 113"},
        Refusal{"{\"nodes\": {\"a\": {\"unique_id\": \"a\", \"resource_type\": \"model\", \"name\": \"a\", "
                "\"package_name\": \"p\", \"test_metadata\": 3}}}",
                "invalid type: integer `3`, expected struct DbtTestMetadata at line 1 column 113"},
        Refusal{"{\"nodes\": {}, \"sources\": {\"s\": {\"unique_id\": \"s\", \"name\": \"n\"}}}",
                "missing field `source_name` at line 1 column 32"},
        Refusal{"{\"nodes\": {}, \"sources\": {\"s\": true}}",
                "invalid type: boolean `true`, expected struct DbtSource at line 1 column 32"},
        Refusal{"[]", "invalid type: sequence, expected struct DbtManifest at line 1 column 1"},
        Refusal{"{\"nodes\": {}, \"raw_code\": \"x\" ", "syntax error while parsing object - unexpected end of input; "
                                                  "expected '}' at line 1 column 31"},
        Refusal{"{\"nodes\": {\"a\": {\"tags\": [\"x\", 2]}}}",
                "invalid type: integer `2`, expected a string at line 1 column 32"}));

TEST(DbtManifest, PositionsCountLinesOfSkippedValues) {
  const auto m = parse_manifest("{\"macros\": {\n\"m\": \"a\\nb\"\n},\n\"nodes\": {\"a\":\n  7}}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "invalid type: integer `7`, expected struct DbtNode at line 5 column 3");
}

}  // namespace
}  // namespace vesk::runtime::kind::origin::dbt
