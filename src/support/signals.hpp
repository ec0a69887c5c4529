// Listening for the signals that stop a service (SIGINT, SIGTERM, and SIGHUP
// when the terminal goes) on an io_context without losing the host's own
// handling of them. asio installs its handler when a signal is added to a
// signal_set and leaves SIG_DFL behind when it is removed, which would take
// away, say, the Python interpreter's Ctrl-C handler; the guard saves the
// dispositions first and puts them back on every way out. A hang-up the
// host ignores (started under nohup) is left ignored: it is no stop.
//
//   SignalGuard guard(executor);
//   guard.async_wait([](int signo) { ... });   // SIGINT, SIGTERM or SIGHUP arrived
//   ...
//   guard.restore_and_raise(SIGTERM);           // hand the signal on to the host
#pragma once

#include <pthread.h>

#include <signal.h>

#include <array>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "support/io_error.hpp"

namespace vesk {

class SignalGuard {
 public:
  // The signals it saves and, but for an ignored SIGHUP, listens for.
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

  // Saves the dispositions of kSignals, then listens for them. A signal that
  // cannot be listened for is reported by `error()`; the guard still
  // restores what it saved.
  explicit SignalGuard(const boost::asio::any_io_executor& executor);
  // Stops listening and restores the saved dispositions.
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // Why the guard does not listen, if it does not.
  const std::optional<IoError>& error() const { return error_; }

  // Calls `on_signal` with the number of the next signal, once; with 0 when
  // the wait ends without one (cancelled, restored, or not listening).
  // The call runs on the executor.
  void async_wait(std::function<void(int)> on_signal);

  // Stops listening and puts the saved dispositions back. Idempotent.
  void restore();

  // restore(), then raises `signo` in this thread, so the disposition the
  // host had acts on it (the default ends the process).
  void restore_and_raise(int signo);

 private:
  // What the host had for each of kSignals, in that order, until restored.
  std::array<struct sigaction, kSignals.size()> saved_{};
  bool saved_ok_ = false;
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::signal_set> set_;
  std::optional<IoError> error_;
};

// Blocks the signals a host handles (all but those a fault raises) in this
// thread while it lives, so that the threads it starts inherit the mask.
// A signal sent to the process then reaches the host's own threads, never a
// runtime's: Python, say, only notices a signal when it interrupts the main
// thread's blocking call, and a Ctrl-C taken by a worker would leave that
// call waiting. Child processes start with an empty mask whatever this is.
class HostSignalsBlocked {
 public:
  HostSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~HostSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HostSignalsBlocked(const HostSignalsBlocked&) = delete;
  HostSignalsBlocked& operator=(const HostSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace vesk
