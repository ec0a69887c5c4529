// The writer of the log-database crash test (runtime/log/crash_test.cpp):
//   vesk_log_crash_probe <database> <evaluation id prefix> <limit>
// Opens a log store on the database and logs the evaluations "{prefix}-1",
// "{prefix}-2", ... of three conditions each, one transaction each. After
// each commit it prints the number of evaluations committed so far on a line
// of its own and flushes, so every number read from its output stands for
// committed rows. The test kills it; it ends by itself after `limit`
// evaluations (exit 0), on a failed write (exit 1, the error on stderr) or
// when its output is closed (SIGPIPE).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/log/store.hpp"

namespace evaluate = vesk::runtime::evaluate;
using vesk::runtime::log::LogStore;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: vesk_log_crash_probe <database> <evaluation id prefix> <limit>");
  const std::filesystem::path db_path = argv[1];
  const std::string prefix = argv[2];
  const long limit = std::atol(argv[3]);
  auto store = LogStore::open(db_path, db_path.parent_path() / "logs");
  if (!store) return fail("open: " + store.error().display());

  // Rows of some size, so pages fill and split and the log is checkpointed
  // back into the database every few hundred commits.
  const std::vector<evaluate::ConditionResult> conditions{
      {"fresh", "Freshness", evaluate::ConditionStatus::ready()},
      {"rows", "SQL", evaluate::ConditionStatus::drifted(std::string(300, 'r'))},
      {"check", "Command", evaluate::ConditionStatus::drifted("exit status: 1")}};
  const auto result = evaluate::AssetEvalResult::from_conditions("orders", conditions);
  for (long n = 1; n <= limit; ++n) {
    const auto written = store->write_evaluate_log(prefix + "-" + std::to_string(n), result,
                                                   "2024-01-05T10:00:00+00:00", "2024-01-05T10:00:01+00:00");
    if (!written) return fail("write " + std::to_string(n) + ": " + written.error().display());
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
  return 0;
}
