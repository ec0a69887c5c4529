/*
 * Tests SignalGuard, which takes over SIGINT, SIGTERM and SIGHUP from the host while it lives. The
 * guard hands a caught signal to an async_wait callback and puts the host's handlers back when
 * restore() is called or when it is destroyed. The tests first install a known host disposition
 * with HostDispositions. They compare what sigaction reports before and after, send signals to the
 * process itself, and check whether the guard's callback or the host's handler ran.
 */
#include "support/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::atomic<int> host_handler_calls{0};
// The handler has C linkage so it can be installed with sigaction. It only bumps an atomic
// counter.
extern "C" void host_handler(int) { host_handler_calls.fetch_add(1); }

struct Disposition {
  void (*handler)(int);
  int flags;
  friend bool operator==(const Disposition&, const Disposition&) = default;
};

Disposition disposition_of(int signo) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  // Only these four flag bits are kept, so no other bit that sigaction reports affects equality.
  return {now.sa_handler, static_cast<int>(now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND))};
}

// The order matters: before[1] is SIGTERM and before[2] is SIGHUP in the tests below.
constexpr int kGuarded[] = {SIGINT, SIGTERM, SIGHUP};

// Installs `handler` for the guarded signals for the test's duration, then
// puts the earlier dispositions back.
class HostDispositions {
 public:
  HostDispositions(void (*handler)(int), int flags) {
    struct sigaction want {};
    want.sa_handler = handler;
    want.sa_flags = flags;
    sigemptyset(&want.sa_mask);
    for (std::size_t i = 0; i < std::size(kGuarded); ++i) ::sigaction(kGuarded[i], &want, &old_[i]);
  }
  ~HostDispositions() {
    for (std::size_t i = 0; i < std::size(kGuarded); ++i) ::sigaction(kGuarded[i], &old_[i], nullptr);
  }

 private:
  // The earlier dispositions are stored in the same order as kGuarded.
  struct sigaction old_[std::size(kGuarded)] {};
};

struct HostCase {
  const char* name;
  void (*handler)(int);
  int flags;
};

class SignalGuardRestores : public ::testing::TestWithParam<HostCase> {};

TEST_P(SignalGuardRestores, TheHostsDispositionsOnEveryExit) {
  const HostDispositions host(GetParam().handler, GetParam().flags);
  std::vector<Disposition> before;
  // Taken after the host's dispositions are installed, so this is the state the guard must bring
  // back.
  for (int signo : kGuarded) before.push_back(disposition_of(signo));
  const auto now = [] {
    std::vector<Disposition> dispositions;
    for (int signo : kGuarded) dispositions.push_back(disposition_of(signo));
    return dispositions;
  };
  boost::asio::io_context io;
  {
    SignalGuard guard(io.get_executor());
    ASSERT_FALSE(guard.error());
    // While it lives, the guard's handler is in place; a hang-up the host
    // ignores stays ignored.
    EXPECT_NE(disposition_of(SIGTERM).handler, before[1].handler);
    if (GetParam().handler == SIG_IGN)
      EXPECT_EQ(disposition_of(SIGHUP), before[2]);
    else
      EXPECT_NE(disposition_of(SIGHUP).handler, before[2].handler);
    // A wait is still pending when the guard is destroyed, so the restore is also checked with a
    // wait outstanding.
    guard.async_wait([](int) {});
  }
  // The flags are compared too, so a host handler installed with SA_RESTART must get that bit
  // back.
  EXPECT_EQ(now(), before);
  // The cancelled wait's callback runs here, after the guard is gone. It captures nothing.
  io.run_for(100ms);  // the cancelled wait completes harmlessly
  // An explicit restore followed by the destructor restores once, the same.
  {
    SignalGuard guard(io.get_executor());
    guard.restore();
    EXPECT_EQ(now(), before);
  }
  EXPECT_EQ(now(), before);
}

// Four hosts: default action, ignored, and the test handler with and without SA_RESTART. Each
// instance is named after its name field.
INSTANTIATE_TEST_SUITE_P(Hosts, SignalGuardRestores,
                         ::testing::Values(HostCase{"Default", SIG_DFL, 0}, HostCase{"Ignored", SIG_IGN, 0},
                                           HostCase{"OwnHandler", host_handler, SA_RESTART},
                                           HostCase{"OwnHandlerNoRestart", host_handler, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalGuard, ASignalWhileItLivesReachesItsCallbackNotTheHost) {
  const HostDispositions host(host_handler, SA_RESTART);
  // The counter is global, so it is reset before counting.
  host_handler_calls = 0;
  for (int signo : kGuarded) {
    boost::asio::io_context io;
    SignalGuard guard(io.get_executor());
    int received = -1;
    guard.async_wait([&](int s) { received = s; });
    ::kill(::getpid(), signo);
    // Waits at most 50 rounds of 100ms, about 5 seconds, for the callback.
    for (int i = 0; i < 50 && received == -1; ++i) io.run_one_for(100ms);
    EXPECT_EQ(received, signo);
    // The host's handler never ran, so the guard's handler was the one in place.
    EXPECT_EQ(host_handler_calls.load(), 0);
  }
}

// Under nohup: the hang-up is nothing to the host, nor to the guard.
TEST(SignalGuard, AHangUpTheHostIgnoresStaysIgnored) {
  const HostDispositions host(SIG_IGN, 0);
  boost::asio::io_context io;
  SignalGuard guard(io.get_executor());
  ASSERT_FALSE(guard.error());
  int received = -1;
  guard.async_wait([&](int s) { received = s; });
  ::kill(::getpid(), SIGHUP);
  // The whole 300ms passes with no callback, because SIGHUP stays ignored.
  io.run_for(300ms);
  EXPECT_EQ(received, -1);
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 50 && received == -1; ++i) io.run_one_for(100ms);
  EXPECT_EQ(received, SIGTERM);
}

TEST(SignalGuard, RestoreAndRaiseHandsTheSignalToTheHost) {
  const HostDispositions host(host_handler, SA_RESTART);
  host_handler_calls = 0;
  boost::asio::io_context io;
  SignalGuard guard(io.get_executor());
  int received = -1;
  guard.async_wait([&](int s) { received = s; });
  guard.restore_and_raise(SIGTERM);
  // The host's handler has already run once by the time restore_and_raise returns.
  EXPECT_EQ(host_handler_calls.load(), 1);
  io.run_for(100ms);
  EXPECT_EQ(received, 0);  // the guard's wait ended without the signal
}

TEST(SignalGuard, RestoreAndRaiseWithTheDefaultEndsTheProcessBySignal) {
  // EXPECT_EXIT runs the block in a child process. _exit(0) is reached only if the raised SIGTERM
  // failed to end it.
  EXPECT_EXIT(
      {
        ::signal(SIGTERM, SIG_DFL);
        boost::asio::io_context io;
        SignalGuard guard(io.get_executor());
        guard.restore_and_raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vesk
