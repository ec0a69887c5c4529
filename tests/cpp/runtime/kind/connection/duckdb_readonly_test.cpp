// Queries open the database read-only and pass the file gate side by side;
// statements and loads open it read-write and go alone; no run reads the
// user's ~/.duckdbrc. All with the real program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cli_env.hpp"
#include "duckdb_fixture.hpp"
#include "runtime/kind/connection/duckdb.hpp"
#include "runtime/kind/connection/file_gate.hpp"

namespace vesk::runtime::kind::connection {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using test::DuckDbCli;
namespace stdfs = std::filesystem;

// Every regular file directly in `dir`, name to bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A named pipe that holds a query open: a `duckdb` reading its content with
// read_text blocks in open() until a writer comes, so while the pipe has a
// reader its program is running. What it reads is "x\n", two bytes.
class HeldPipe {
 public:
  explicit HeldPipe(stdfs::path path) : path_(std::move(path)) { EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0); }
  ~HeldPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  const stdfs::path& path() const { return path_; }
  // Whether a program has the pipe open now: opening the writing end without
  // blocking succeeds only then. Keeps that end.
  bool has_reader() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }
  // Lets the program go, once it has the pipe open: one line, then the end.
  bool release() {
    if (!wait_until([this] { return has_reader(); })) return false;
    const bool wrote = ::write(fd_, "x\n", 2) == 2;
    ::close(std::exchange(fd_, -1));
    return wrote;
  }

 private:
  stdfs::path path_;
  int fd_ = -1;
};

std::string read_pipe_sql(const HeldPipe& pipe) {
  return fmt::format("SELECT length(content) AS n FROM read_text({})", quote_duckdb_literal(pipe.path().string()));
}

class DuckDbReadOnly : public DuckDbCli {
 protected:
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(rt::spawn_executor(runtime_->executor()), std::move(op), asio::use_future);
  }
  KeyedGate::State gate_state() const { return file_gate().state(*database_key(db_)); }
};

// ---- A query changes nothing --------------------------------------------------------

struct ReadOnlyCase {
  std::string name;
  std::string sql;
  std::string outcome;  // part of the error text; empty: the query succeeds
  friend void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbReadOnlyQueries : public DuckDbReadOnly, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(DuckDbReadOnlyQueries, LeaveTheDatabaseAsItWas) {
  const auto& c = GetParam();
  exec("CREATE SEQUENCE s; CREATE TABLE t AS SELECT 1 AS v");
  // A change left in the write-ahead log: a read-write open of the file would
  // fold it into the database and remove the log.
  exec("PRAGMA disable_checkpoint_on_shutdown; INSERT INTO t VALUES (2)");
  ASSERT_TRUE(stdfs::exists(db_ + ".wal"));
  const auto before = snapshot(dir_.path());

  DuckDbConnection conn(db_);
  auto scalar = run(conn.query_scalar(c.sql));
  auto rows = run(conn.query_rows(c.sql));
  if (c.outcome.empty()) {
    EXPECT_TRUE(scalar.has_value()) << scalar.error().display();
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
  } else {
    ASSERT_FALSE(scalar.has_value());
    EXPECT_THAT(scalar.error().display(), HasSubstr(c.outcome));
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().display(), HasSubstr(c.outcome));
  }
  EXPECT_EQ(snapshot(dir_.path()), before);

  // The sequence never moved and the table holds what was written.
  exec("CREATE TABLE n AS SELECT nextval('s') AS v");
  auto first = run(conn.query_scalar("SELECT v FROM n"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, json(1));
  auto rows_in_t = run(conn.query_scalar("SELECT list(v ORDER BY v) AS vs FROM t"));
  ASSERT_TRUE(rows_in_t.has_value()) << rows_in_t.error().display();
  EXPECT_EQ(*rows_in_t, json::array({1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    DuckDbReadOnlyQueries, DuckDbReadOnlyQueries,
    ::testing::Values(ReadOnlyCase{"nextval", "SELECT nextval('s') > 0 AS v", "read-only mode"},
                      ReadOnlyCase{"checkpoint_function", "FROM checkpoint()", "query returned no rows"},
                      ReadOnlyCase{"force_checkpoint", "FORCE CHECKPOINT", "query returned no rows"},
                      ReadOnlyCase{"insert_returning", "INSERT INTO t VALUES (3) RETURNING v", "read-only mode"},
                      ReadOnlyCase{"create_table_as", "CREATE TABLE u AS SELECT 1 AS v", "read-only mode"},
                      ReadOnlyCase{"plain_select", "SELECT count(*) AS n FROM t", ""}),
    [](const auto& info) { return info.param.name; });

// ---- A database file that does not exist ----------------------------------------------

struct MissingCase {
  std::string name;
  std::string path;  // under the test's directory
  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbMissingFile : public DuckDbReadOnly, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(DuckDbMissingFile, QueryFailsAndCreatesNothing) {
  const stdfs::path path = dir_ / GetParam().path;
  const std::string sql = "SELECT 1 AS v";
  const std::string expected = stderr_by_hand(sql, path.string());
  ASSERT_THAT(expected, HasSubstr(path.filename().string()));
  const auto before = snapshot(dir_.path());

  DuckDbConnection conn(path.string());
  auto scalar = run(conn.query_scalar(sql));
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().kind, ConnectionError::Kind::Query);
  EXPECT_EQ(scalar.error().text, expected);  // the program's own message
  auto rows = run(conn.query_rows(sql));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text, expected);

  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_FALSE(stdfs::exists(path.string() + ".wal"));
  if (path.parent_path() != dir_.path()) EXPECT_FALSE(stdfs::exists(path.parent_path()));
  EXPECT_EQ(snapshot(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(DuckDbMissingFile, DuckDbMissingFile,
                         ::testing::Values(MissingCase{"misspelt_file", "tset.duckdb"},
                                           MissingCase{"missing_directory", "nowhere/test.duckdb"}),
                         [](const auto& info) { return info.param.name; });

// Statements and loads still open the file read-write, the first one creating
// it; queries between them see what they wrote.
TEST_F(DuckDbReadOnly, StatementsAndLoadsStillWrite) {
  DuckDbConnection conn(db_);
  ASSERT_FALSE(run(conn.query_scalar("SELECT 1 AS v")).has_value());
  auto made = run(conn.execute_sql("CREATE TABLE t AS SELECT 1 AS v"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto count = run(conn.query_scalar("SELECT count(*) AS n FROM t"));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(*count, json(1));

  const stdfs::path rows = dir_ / "rows.jsonl";
  vesk::testing::write_bytes(rows, "{\"id\": 7}\n{\"id\": 8}\n");
  auto loaded = run(conn.load_jsonl("", "loaded", rows, {}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto ids = run(conn.query_scalar("SELECT list(id ORDER BY id) AS ids FROM loaded"));
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_EQ(*ids, json::array({7, 8}));

  auto inserted = run(conn.execute_sql("INSERT INTO t SELECT id FROM loaded"));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  auto total = run(conn.query_scalar("SELECT CAST(sum(v) AS INTEGER) AS s FROM t"));
  ASSERT_TRUE(total.has_value()) << total.error().display();
  EXPECT_EQ(*total, json(16));
}

// The program refuses to open an in-memory database read-only; a query on one
// still runs, and sees an empty database.
TEST_F(DuckDbReadOnly, InMemoryDatabaseAnswersQueries) {
  DuckDbConnection conn(":memory:");
  auto got = run(conn.query_scalar("SELECT count(*) AS n FROM duckdb_tables()"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(0));
}

// ---- The user's start-up file ------------------------------------------------------------

struct StartupCase {
  std::string name;
  std::string lines;  // "{dir}" stands for the test's directory
  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

class DuckDbStartupFile : public DuckDbReadOnly, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(DuckDbStartupFile, IsNotRead) {
  std::string lines = GetParam().lines;
  for (auto at = lines.find("{dir}"); at != std::string::npos; at = lines.find("{dir}"))
    lines.replace(at, 5, dir_.path().string());
  vesk::testing::write_bytes(home() / ".duckdbrc", lines);
  const stdfs::path marker = dir_ / "marker";

  DuckDbConnection conn(db_);
  auto made = run(conn.execute_sql("CREATE TABLE t AS SELECT 42 AS v"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto got = run(conn.query_scalar("SELECT v FROM t"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, json(42));
  auto rows = run(conn.query_rows("SELECT v FROM t"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(*rows, std::vector<json>{json(42)});
  // An error is the program's message alone, with no word of a start-up file.
  auto failed = run(conn.query_scalar("SELECT no_such_column FROM t"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text, Not(HasSubstr(".duckdbrc")));
  EXPECT_FALSE(stdfs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(DuckDbStartupFile, DuckDbStartupFile,
                         ::testing::Values(StartupCase{"shell", ".shell touch {dir}/marker\n"},
                                           StartupCase{"output", ".output {dir}/marker\n"},
                                           StartupCase{"timer", ".timer on\n"}),
                         [](const auto& info) { return info.param.name; });

// ---- Side by side on one file -----------------------------------------------------------

// Two connections query one file at once: each query is held open on a pipe
// of its own, and both pipes have a reader at the same time, so both programs
// run at once; both then answer.
TEST_F(DuckDbReadOnly, QueriesOnOneFileRunSideBySide) {
  exec("CREATE TABLE t AS SELECT 1 AS v");
  HeldPipe first_pipe(dir_ / "first"), second_pipe(dir_ / "second");
  DuckDbConnection first(db_);
  DuckDbConnection second("./" + stdfs::relative(db_, stdfs::current_path()).string());
  auto a = start(first.query_scalar(read_pipe_sql(first_pipe)));
  auto b = start(second.query_rows(read_pipe_sql(second_pipe)));

  const bool together = wait_until([&] { return first_pipe.has_reader() && second_pipe.has_reader(); });
  EXPECT_TRUE(together) << "the second query did not start while the first was running";
  if (together) EXPECT_EQ(gate_state(), (KeyedGate::State{.readers = 2, .writer = false, .waiting = 0}));

  EXPECT_TRUE(first_pipe.release());
  EXPECT_TRUE(second_pipe.release());
  auto got_a = a.get();
  auto got_b = b.get();
  ASSERT_TRUE(got_a.has_value()) << got_a.error().display();
  ASSERT_TRUE(got_b.has_value()) << got_b.error().display();
  EXPECT_EQ(*got_a, json(2));
  EXPECT_EQ(*got_b, std::vector<json>{json(2)});
  EXPECT_FALSE(file_gate().is_held(*database_key(db_)));
}

// A statement waits for the query that is running, and a query that comes
// after the statement waits behind it: it sees what the statement wrote.
TEST_F(DuckDbReadOnly, StatementWaitsForRunningQueriesAndHoldsBackNewOnes) {
  exec("CREATE TABLE t AS SELECT 1 AS v");
  HeldPipe pipe(dir_ / "hold");
  DuckDbConnection reader(db_), writer(db_), late(db_);
  auto running = start(reader.query_scalar(read_pipe_sql(pipe)));
  ASSERT_TRUE(wait_until([&] { return pipe.has_reader(); }));

  auto write = start(writer.execute_sql("INSERT INTO t VALUES (2)"));
  EXPECT_TRUE(wait_until([&] { return gate_state().waiting == 1; }));
  auto after = start(late.query_scalar("SELECT count(*) AS n FROM t"));
  EXPECT_TRUE(wait_until([&] { return gate_state().waiting == 2; }));
  EXPECT_EQ(gate_state(), (KeyedGate::State{.readers = 1, .writer = false, .waiting = 2}));

  EXPECT_TRUE(pipe.release());
  auto got_running = running.get();
  ASSERT_TRUE(got_running.has_value()) << got_running.error().display();
  EXPECT_EQ(*got_running, json(2));
  auto got_write = write.get();
  ASSERT_TRUE(got_write.has_value()) << got_write.error().display();
  auto got_after = after.get();
  ASSERT_TRUE(got_after.has_value()) << got_after.error().display();
  EXPECT_EQ(*got_after, json(2));
}

}  // namespace
}  // namespace vesk::runtime::kind::connection
