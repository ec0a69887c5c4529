#include "support/signals.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

namespace vesk {

SignalGuard::SignalGuard(const boost::asio::any_io_executor& executor) : executor_(executor) {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], nullptr, &saved_[i]) != 0) {
      // Without every saved disposition they could not all be put back: do not listen.
      error_ = io_error_from_errno(errno);
      return;
    }
  }
  saved_ok_ = true;
  set_.emplace(executor);
  boost::system::error_code ec;
  for (std::size_t i = 0; i < kSignals.size() && !ec; ++i) {
    // A hang-up the host ignores is none: the service keeps running.
    if (kSignals[i] == SIGHUP && saved_[i].sa_handler == SIG_IGN && (saved_[i].sa_flags & SA_SIGINFO) == 0) continue;
    set_->add(kSignals[i], ec);
  }
  if (ec) {
    error_ = io_error_from_code(std::error_code(ec.value(), std::system_category()));
    restore();
  }
}

SignalGuard::~SignalGuard() { restore(); }

void SignalGuard::async_wait(std::function<void(int)> on_signal) {
  if (!set_) {
    boost::asio::post(executor_, [on_signal = std::move(on_signal)] { on_signal(0); });
    return;
  }
  set_->async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& ec, int signo) {
    on_signal(ec ? 0 : signo);
  });
}

void SignalGuard::restore() {
  if (set_) {
    boost::system::error_code ignored;
    set_->cancel(ignored);
    set_->clear(ignored);  // asio leaves SIG_DFL here ...
    set_.reset();
  }
  // ... and the saved dispositions replace it.
  if (saved_ok_)
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  saved_ok_ = false;
}

void SignalGuard::restore_and_raise(int signo) {
  restore();
  ::raise(signo);
}

}  // namespace vesk
