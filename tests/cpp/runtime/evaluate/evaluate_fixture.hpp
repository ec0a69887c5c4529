// What the evaluation tests share: a warehouse stand-in that answers every
// query with one preset value, condition builders, a runtime, looks at
// processes by pid, and the shared test directory and file helpers.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/duration.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "support/async.hpp"
#include "support/proc_state.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::evaluate::testing {

namespace asio = boost::asio;
using kind::connection::ConnectionError;
using kind::connection::ConnResult;
using kind::connection::SqlDialect;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;

// Answers query_scalar with `answer`; records the SQL it was sent.
class FakeConnection final : public kind::connection::Connection {
 public:
  explicit FakeConnection(ConnResult<nlohmann::json> answer) : answer_(std::move(answer)) {}

  asio::awaitable<ConnResult<nlohmann::json>> query_scalar(std::string sql) override {
    queries.push_back(std::move(sql));
    co_return answer_;
  }
  ConnResult<std::string> freshness_sql(std::string table, std::optional<std::string> column) const override {
    if (!column) return std::unexpected(ConnectionError::query("no column"));
    return "SELECT max(" + *column + ") FROM " + table;
  }
  SqlDialect sql_dialect() const override { return SqlDialect::DuckDb; }
  asio::awaitable<ConnResult<void>> execute_sql(std::string) override { co_return ConnResult<void>{}; }
  asio::awaitable<ConnResult<void>> load_jsonl(std::string, std::string, std::filesystem::path,
                                               std::vector<kind::connection::LoadColumn>) override {
    co_return ConnResult<void>{};
  }

  std::vector<std::string> queries;

 private:
  ConnResult<nlohmann::json> answer_;
};

inline Duration dur(std::string_view text) { return *Duration::parse(text); }

inline kind::DesiredCondition sql_condition(std::string name, std::string query) {
  kind::SqlCondition c;
  c.name = std::move(name);
  c.query = std::move(query);
  return c;
}

inline kind::DesiredCondition freshness_condition(std::string name, std::string max_age,
                                                  std::optional<std::string> column) {
  kind::FreshnessCondition c;
  c.name = std::move(name);
  c.max_age = dur(max_age);
  c.interval = dur("1h");
  c.column = std::move(column);
  return c;
}

inline kind::DesiredCondition command_condition(std::string name, std::vector<std::string> run,
                                                std::optional<std::string> timeout = std::nullopt,
                                                subprocess::EnvMap env = {}) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = std::move(run);
  c.env = std::move(env);
  if (timeout) c.timeout = dur(*timeout);
  return c;
}

inline compile::ResolvedOnDriftEntry entry(std::vector<kind::DesiredCondition> conditions) {
  compile::ResolvedOnDriftEntry e;
  e.conditions = std::move(conditions);
  e.conditions_ref = "conds";
  e.sync_ref_name = "sync";
  e.sync.run.args = {"true"};
  return e;
}

// A runtime; its children are `children` when given, else the process's own.
inline std::unique_ptr<rt::Runtime> make_runtime(process::Children* children = nullptr) {
  auto made = rt::Runtime::create({.workers = 2, .blocking_threads = 2, .children = children});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Whether `pid` names a live process that is not a zombie.
inline bool running_not_zombie(pid_t pid) {
  const auto state = vesk::testing::proc_state(pid);
  return state && *state != 'Z';
}

// Whether /proc still lists `pid` at all (a zombie counts).
inline bool listed(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace vesk::runtime::evaluate::testing
