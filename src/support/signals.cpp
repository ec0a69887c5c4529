#include "support/signals.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

namespace vesk {

SignalGuard::SignalGuard(const boost::asio::any_io_executor& executor) : executor_(executor) {
  saved_int_ok_ = ::sigaction(SIGINT, nullptr, &saved_int_) == 0;
  saved_term_ok_ = ::sigaction(SIGTERM, nullptr, &saved_term_) == 0;
  if (!saved_int_ok_ || !saved_term_ok_) {
    // Without the saved disposition it could not be put back: do not listen.
    error_ = io_error_from_errno(errno);
    return;
  }
  set_.emplace(executor);
  boost::system::error_code ec;
  set_->add(SIGINT, ec);
  if (!ec) set_->add(SIGTERM, ec);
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
  if (saved_int_ok_) ::sigaction(SIGINT, &saved_int_, nullptr);
  if (saved_term_ok_) ::sigaction(SIGTERM, &saved_term_, nullptr);
  saved_int_ok_ = saved_term_ok_ = false;
}

void SignalGuard::restore_and_raise(int signo) {
  restore();
  ::raise(signo);
}

}  // namespace vesk
