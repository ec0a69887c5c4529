#include "runtime/kind/connection/duckdb.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/kind/connection/file_gate.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/out_of_memory.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::kind::connection {
namespace {

// One run, handed over from the task that owns it to the caller that waits.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  rt::Signal done;
  // A caller that stops waiting for a run it ends (see stop_run) sets
  // `stopped` and kills the running program, or cancels the waits before
  // its start (all on the caller's strand, where the run's task runs too).
  bool stopped = false;
  bool finished = false;            // the run's task has ended
  process::Child* child = nullptr;  // while the program runs
  asio::cancellation_signal cancel;  // bound to the run's task while it runs
  std::optional<process::ProcessResult<process::Output>> result;  // set before `done` is sent
  std::exception_ptr out_of_memory;  // instead of a result: rethrown to the caller
};

using process::ProcessError;

// How long a caller that ended a run waits for the killed program's exit at
// most: it takes milliseconds, unless the system cannot end it (a process
// stuck in the kernel), and then the caller goes on while the run keeps the
// file's turn until the program is gone.
constexpr std::chrono::seconds kEndGrace{2};

ProcessError wait_failure(std::string text) {
  return ProcessError{ProcessError::Kind::Wait, io_error_other(std::move(text))};
}

// Owns the run from the file's turn to the program's end, whether or not the
// caller still waits: the turn is given back only when the program has ended.
// Its waits for the turn and for room stand `clock` still, when given; a wait
// for the turn longer than the clock's limit is logged.
asio::awaitable<void> run_in_turn(std::shared_ptr<Pending> pending, std::optional<std::string> key,
                                  Access access, process::Command cmd, std::shared_ptr<rt::RunClock> clock) {
  try {
    KeyedGate::Permit turn;
    std::optional<process::RoomWaiter> waiter;
    std::optional<GateWaiter> in_line;
    if (clock) {
      waiter = process::RoomWaiter{clock->asset(), clock->limit()};
      in_line = GateWaiter{clock->asset(), clock->limit()};
    }
    std::optional<process::ProcessResult<process::Child>> child;
    {
      rt::RunClock::Queued queued(clock);
      if (key) turn = co_await file_gate().acquire(std::move(*key), access, std::move(in_line));
      if (!pending->stopped)
        child.emplace(co_await process::start(std::move(cmd), co_await asio::this_coro::executor, std::move(waiter)));
    }
    if (!child) {
      pending->result = std::unexpected(wait_failure("stopped before it started"));
    } else if (!*child) {
      pending->result = std::unexpected(std::move(*child).error());
    } else {
      pending->child = &**child;
      // Interrupted while it waited for room: it runs no further.
      if (pending->stopped) (void)pending->child->signal(SIGKILL);
      pending->result = co_await (*child)->wait(std::nullopt);
      pending->child = nullptr;
    }
  } catch (...) {
    if (is_out_of_memory(std::current_exception())) {
      pending->out_of_memory = std::current_exception();
    } else {
      try {
        throw;
      } catch (const std::exception& e) {
        pending->result = std::unexpected(wait_failure(e.what()));
      } catch (...) {
        pending->result = std::unexpected(wait_failure("unknown failure"));
      }
    }
  }
  pending->finished = true;
  pending->done.try_send(boost::system::error_code{});
}

// Ends a run whose caller stopped waiting: one still waiting for its turn or
// room never starts, a running program is killed with its whole group.
void stop_run(Pending& pending) {
  pending.stopped = true;
  if (pending.finished) return;
  if (pending.child != nullptr) (void)pending.child->signal(SIGKILL);
  else pending.cancel.emit(asio::cancellation_type::terminal);
}

// Waits, at most kEndGrace, for a stopped run to end: its program has exited
// and its turn is given back.
asio::awaitable<void> run_ended(std::shared_ptr<Pending> pending) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer grace(co_await asio::this_coro::executor, kEndGrace);
  (void)co_await (pending->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  grace.async_wait(asio::as_tuple(asio::use_awaitable)));
}

ConnectionError run_failure(std::string_view why) {
  return ConnectionError::query(fmt::format("failed to run duckdb CLI: {}", why));
}

ConnResult<void> refuse_nul(std::string_view text, std::string_view what) {
  VESK_CHECK(fs::refuse_nul(text, what), [](const IoError& e) { return ConnectionError::query(e.display()); });
  return {};
}

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::string quote_duckdb_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_duckdb_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> duckdb_arguments(std::string_view path, std::string_view sql, bool json, Access access) {
  std::vector<std::string> args{"-init", "/dev/null"};
  args.reserve(6);
  if (access == Access::Read && !in_memory_database(path)) args.emplace_back("-readonly");
  args.push_back(path.starts_with('-') ? fmt::format("./{}", path) : std::string(path));
  args.push_back(sql.starts_with('-') ? fmt::format(" {}", sql) : std::string(sql));
  if (json) args.emplace_back("-json");
  return args;
}

ConnResult<nlohmann::json> scalar_from_json_output(std::string_view output) {
  const std::string_view text = trim_blank(output);
  if (text.empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  // The rows and a row take two levels; what a value holds beyond the limit
  // would only be copied and written out again by readers that recurse.
  if (json_nested_deeper_than(text, kMaxDuckDbValueDepth + 2))
    return std::unexpected(ConnectionError::query(
        fmt::format("failed to parse JSON output: a value nested deeper than {} levels", kMaxDuckDbValueDepth)));
  nlohmann::json rows;
  try {
    rows = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ConnectionError::query(fmt::format("failed to parse JSON output: {}", e.what())));
  }
  if (!rows.is_array())
    return std::unexpected(ConnectionError::query(
        fmt::format("failed to parse JSON output: invalid type: {}, expected an array of rows", rows.type_name())));
  for (const auto& row : rows)
    if (!row.is_object())
      return std::unexpected(ConnectionError::query(
          fmt::format("failed to parse JSON output: invalid type: {}, expected a row object", row.type_name())));
  if (rows.empty()) return std::unexpected(ConnectionError::query("query returned no rows"));
  auto& first = rows.front();
  if (first.empty()) return std::unexpected(ConnectionError::query("query returned no columns"));
  // An object keeps its members ordered by name, byte by byte.
  return std::move(first.begin().value());
}

std::string load_jsonl_sql(std::string_view dataset, std::string_view table, std::string_view path,
                           const std::vector<LoadColumn>& columns) {
  std::string target = quote_duckdb_identifier(table);
  if (!dataset.empty()) target = fmt::format("{}.{}", quote_duckdb_identifier(dataset), target);
  if (columns.empty())
    return fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM read_json_auto({})", target,
                       quote_duckdb_literal(path));
  // A time is read with its offset (TIMESTAMPTZ) and kept as the UTC time it
  // names (TIMESTAMP, the session in UTC), so neither the offset nor the
  // time zone of the process shifts it.
  std::string select;
  std::string declared;
  for (const LoadColumn& column : columns) {
    const std::string name = quote_duckdb_identifier(column.name);
    if (!select.empty()) {
      select += ", ";
      declared += ", ";
    }
    select += column.type == ColumnType::Timestamp ? fmt::format("CAST({} AS TIMESTAMP) AS {}", name, name) : name;
    std::string_view type = "VARCHAR";
    switch (column.type) {
      case ColumnType::Text: type = "VARCHAR"; break;
      case ColumnType::Integer: type = "BIGINT"; break;
      case ColumnType::Timestamp: type = "TIMESTAMPTZ"; break;
      case ColumnType::Date: type = "DATE"; break;
    }
    declared += fmt::format("{}: '{}'", quote_duckdb_literal(column.name), type);
  }
  return fmt::format(
      "SET TimeZone = 'UTC'; CREATE OR REPLACE TABLE {} AS SELECT {} FROM read_json({}, format = "
      "'newline_delimited', columns = {{{}}})",
      target, select, quote_duckdb_literal(path), declared);
}

asio::awaitable<ConnResult<std::string>> DuckDbConnection::run_cli(std::string sql, bool json, Access access,
                                                                   std::shared_ptr<rt::RunClock> clock) const {
  // Checked here, where it is known which text is at fault: a NUL byte would
  // cut an argument short, and an empty path is skipped by the program, which
  // then takes the SQL text for the database path.
  if (path_.empty()) co_return std::unexpected(ConnectionError::query("database path is empty"));
  VESK_CO_CHECK(refuse_nul(path_, "database path"));
  VESK_CO_CHECK(refuse_nul(sql, "SQL text"));

  process::Command cmd{
      .program = std::string(kDuckDbProgram),
      .args = duckdb_arguments(path_, sql, json, access),
      .stdin_mode = process::Stdio::Null,
      .stdout_mode = process::Stdio::Pipe,
      .stderr_mode = process::Stdio::Pipe,
      // A read-only program has nothing to lose: it leads a group of its own,
      // so that what it started ends with it.
      .new_process_group = access == Access::Read,
      .on_abandon = access == Access::Read ? process::OnAbandon::Kill : process::OnAbandon::KeepRunning,
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  // A run lost on the way (its frames dropped for want of memory) still
  // ends the wait.
  asio::co_spawn(ex, run_in_turn(pending, database_key(path_), access, std::move(cmd), std::move(clock)),
                 asio::bind_cancellation_slot(pending->cancel.slot(),
                                              rt::TaskEnd(ex, [pending](const std::exception_ptr& lost) {
                                                if (lost != rt::out_of_memory_error()) return;
                                                pending->out_of_memory = lost;
                                                pending->finished = true;
                                                pending->done.try_send(boost::system::error_code{});
                                              })));
  auto [ec] = co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));
  // A caller that gives up on a query (its time-out, a cancelled wait) ends
  // it; a statement that writes runs on, unless the whole call is
  // interrupted.
  if (ec && (access == Access::Read || rt::interrupting())) {
    stop_run(*pending);
    // The cancellation stays the caller's: its next wait ends as cancelled.
    // This one wait runs while it stands.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await run_ended(pending);
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (!ec && pending->out_of_memory) std::rethrow_exception(pending->out_of_memory);
  if (ec || !pending->result) co_return std::unexpected(run_failure("the wait was cancelled"));

  VESK_CO_TRY(const auto result, std::move(*pending->result),
              [](const ProcessError& e) { return run_failure(e.display()); });
  if (!result.status.success()) co_return std::unexpected(ConnectionError::query(utf8_lossy(result.err)));
  co_return utf8_lossy(result.out);
}

asio::awaitable<ConnResult<nlohmann::json>> DuckDbConnection::query_scalar(std::string sql) {
  return query_scalar_timed(std::move(sql), nullptr);
}

asio::awaitable<ConnResult<nlohmann::json>> DuckDbConnection::query_scalar_timed(std::string sql,
                                                                                 std::shared_ptr<rt::RunClock> clock) {
  VESK_CO_TRY(std::string output, co_await run_cli(std::move(sql), true, Access::Read, std::move(clock)));
  co_return scalar_from_json_output(output);
}

ConnResult<std::string> DuckDbConnection::freshness_sql(std::string table, std::optional<std::string> column) const {
  if (!column)
    return std::unexpected(
        ConnectionError::query("DuckDB does not support metadata-based freshness; specify a column"));
  // `MAX(c) AT TIME ZONE 'UTC'` would turn a TIMESTAMP or DATE column into a
  // TIMESTAMPTZ, which strftime then writes in the session's time zone (the
  // TZ of the process): hours off. The epoch in microseconds reads a TIMESTAMP
  // or DATE as UTC and a TIMESTAMPTZ as the instant it is; make_timestamp
  // turns it back into a plain UTC timestamp, which is written as it is.
  return fmt::format("SELECT strftime(make_timestamp(epoch_us(MAX({}))), '%Y-%m-%dT%H:%M:%SZ') FROM {}",
                     quote_duckdb_identifier(*column), quote_duckdb_identifier(table));
}

asio::awaitable<ConnResult<void>> DuckDbConnection::execute_sql(std::string sql) {
  VESK_CO_CHECK(co_await run_cli(std::move(sql), false, Access::Write));
  co_return ConnResult<void>{};
}

asio::awaitable<ConnResult<void>> DuckDbConnection::load_jsonl(std::string dataset, std::string table,
                                                               std::filesystem::path path,
                                                               std::vector<LoadColumn> columns) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) co_return std::unexpected(ConnectionError::query("invalid path"));
  VESK_CO_CHECK(refuse_nul(text, "JSON-lines path"));
  VESK_CO_CHECK(co_await run_cli(load_jsonl_sql(dataset, table, text, columns), false, Access::Write));
  co_return ConnResult<void>{};
}

}  // namespace vesk::runtime::kind::connection
