/*
 * Checks which Children instance Children::of resolves for an executor: the one a runtime was
 * given, for that runtime and its strands, and the process-wide one for a runtime given none or a
 * bare io_context; a forked child gets its own process-wide instance and room.
 */
#include "support/children.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/async.hpp"

namespace vesk::process {
namespace {

TEST(Children, AnExecutorLeadsToTheChildrenOfItsRuntime) {
  // Polling is chosen here, so the pidfd checks below also tell this instance apart from the
  // process-wide one.
  Children own({.pidfd = false});
  auto given = rt::Runtime::create({.workers = 1, .blocking_threads = 1, .children = &own});
  auto plain = rt::Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(given && plain);
  asio::io_context bare;
  struct Case {
    std::string name;
    std::function<asio::any_io_executor()> executor;
    Children* expected;
  };
  const std::vector<Case> cases = {
      {"a runtime given its own", [&] { return (*given)->executor(); }, &own},
      {"a strand of that runtime", [&] { return rt::spawn_executor((*given)->executor()); }, &own},
      {"a runtime given none", [&] { return (*plain)->executor(); }, &Children::of_process()},
      {"a bare io_context", [&] { return asio::any_io_executor(asio::make_strand(bare)); }, &Children::of_process()},
  };
  // Addresses are compared, so only the very same instance passes.
  for (const auto& c : cases) EXPECT_EQ(&Children::of(c.executor()), c.expected) << c.name;
  EXPECT_FALSE(own.pidfd());
  EXPECT_TRUE(Children::of_process().pidfd());
}

TEST(Children, AForkedChildHasItsOwn) {
  // The parent's room and keeper count and list the parent's children; a
  // forked child starts from fresh ones.
  Children* const parents = &Children::of_process();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code via _exit, since gtest assertions there would run in a
  // forked copy of the test process.
  if (pid == 0) ::_exit(&Children::of_process() != parents && &Children::of_process().room() != &parents->room() ? 0 : 1);
  int status = 0;
  // Waiting reaps the forked child as well as reading its verdict.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked child shares its parent's children";
  EXPECT_EQ(&Children::of_process(), parents) << "the parent's own changed";
}

}  // namespace
}  // namespace vesk::process
