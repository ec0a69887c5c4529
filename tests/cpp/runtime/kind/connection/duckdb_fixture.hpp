// The fixture of the tests that run the real `duckdb` program: HOME in a
// temporary directory, the real program first on the search path, a runtime,
// and a database path that does not exist yet.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_env.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

namespace vesk::runtime::kind::connection::test {

class DuckDbCli : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_duckdb_env(env_, home());
    runtime_ = make_runtime();
    db_ = (dir_ / "test.duckdb").string();
  }
  void TearDown() override { runtime_.reset(); }

  stdfs::path home() const { return dir_ / "home"; }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }
  ConnResult<nlohmann::json> scalar(const std::string& sql) {
    DuckDbConnection conn(db_);
    return run(conn.query_scalar(sql));
  }
  void exec(const std::string& sql) {
    DuckDbConnection conn(db_);
    auto done = run(conn.execute_sql(sql));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // Queries open the file read-only, so it must exist first.
  void make_database() { exec("CHECKPOINT"); }
  // The program's own standard error for the same query, run by hand.
  std::string stderr_by_hand(const std::string& sql, const std::string& path) {
    auto out = process::run_blocking(
        process::Command{.program = "duckdb", .args = duckdb_arguments(path, sql, true, Access::Read)});
    EXPECT_TRUE(out.has_value());
    return out ? out->err : std::string();
  }
  std::string stderr_by_hand(const std::string& sql) { return stderr_by_hand(sql, db_); }

  TestDir dir_;
  ScopedEnv env_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::string db_;
};

}  // namespace vesk::runtime::kind::connection::test
