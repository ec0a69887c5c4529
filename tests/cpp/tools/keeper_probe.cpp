// A host for the tests of the keeper of process groups
// (support/group_keeper_test.cpp), which kill it and look at what it left:
//   vesk_keeper_probe REPORT [--proc DIR] [--full-at-start N] [--commands N]
//                     [--leave N] [--starve MS]
// Starts commands in process groups of their own, as a host's sync steps,
// with children of its own whose keeper looks for the system's processes in
// DIR (default /proc), in this order:
//   --full-at-start N: N starts that meet a full descriptor table (each fails;
//     "FULL {error}"), the table freed after each;
//   --commands N: N commands that leave nothing running ("COMMANDS {pids}");
//   --leave N: N commands that each leave `sleep 300` running in their group
//     and end ("LEFT {the sleeps' pids}");
//   --starve MS: the process then has a single free descriptor for MS ms
//     ("STARVED" once it has its descriptors back).
// Then "READY", and it lives until it is killed (at most two minutes). The
// report lines go to REPORT, flushed one by one; the log to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/subscriber.hpp"
#include "support/async.hpp"
#include "support/children.hpp"
#include "support/process.hpp"

namespace process = vesk::process;
namespace rt = vesk::rt;
namespace asio = boost::asio;

namespace {

std::FILE* g_report = nullptr;

void report(const std::string& line) {
  std::fprintf(g_report, "%s\n", line.c_str());
  std::fflush(g_report);
}

// Takes every free descriptor but `spare`; the ones taken.
std::vector<int> fill_table(int spare) {
  std::vector<int> taken;
  for (;;) {
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  for (int i = 0; i < spare && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  return taken;
}

void free_table(std::vector<int>& taken) {
  for (const int fd : taken) ::close(fd);
  taken.clear();
}

process::Command in_own_group(std::string script) {
  process::Command cmd{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  cmd.new_process_group = true;
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_report = std::fopen(argv[1], "w");
  if (g_report == nullptr) return 2;
  process::ChildrenOptions options;
  int full_at_start = 0, commands = 0, leave = 0, starve_ms = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--proc") options.proc = argv[i + 1];
    else if (arg == "--full-at-start") full_at_start = std::atoi(argv[i + 1]);
    else if (arg == "--commands") commands = std::atoi(argv[i + 1]);
    else if (arg == "--leave") leave = std::atoi(argv[i + 1]);
    else if (arg == "--starve") starve_ms = std::atoi(argv[i + 1]);
    else return 2;
  }
  ::alarm(120);
  vesk::runtime::log::init_log();
  process::Children children(options);
  auto runtime = rt::Runtime::create({.workers = 2, .blocking_threads = 2, .children = &children});
  if (!runtime) return 3;
  auto run = [&](process::Command cmd) { return (*runtime)->block_on(process::run(std::move(cmd), std::chrono::seconds(30))); };

  for (int i = 0; i < full_at_start; ++i) {
    auto taken = fill_table(0);
    auto out = run(in_own_group("true"));
    free_table(taken);
    report("FULL " + (out ? std::string("started") : out.error().display()));
  }
  std::string line = "COMMANDS";
  for (int i = 0; i < commands; ++i) {
    auto out = run(in_own_group("echo $$"));
    if (!out) return 4;
    line += " " + out->out.substr(0, out->out.size() - 1);
  }
  if (commands > 0) report(line);
  line = "LEFT";
  for (int i = 0; i < leave; ++i) {
    auto out = run(in_own_group("sleep 300 >/dev/null 2>&1 & echo $!"));
    if (!out) return 5;
    line += " " + out->out.substr(0, out->out.size() - 1);
  }
  if (leave > 0) report(line);
  if (starve_ms > 0) {
    auto taken = fill_table(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(starve_ms));
    free_table(taken);
    report("STARVED");
  }
  report("READY");
  for (;;) ::pause();
}
