// A once-guard whose failure sticks: the first caller runs the factory; when it
// fails (or throws) the guard is poisoned and every later caller gets the same
// error without another attempt. Unlike std::call_once, a throw does not reset
// it, except an allocation's failure, which is thrown on and leaves the guard
// to be tried again.
#pragma once

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "support/result.hpp"

namespace vesk {

template <class T>
class PoisonableOnce {
 public:
  template <class Factory>  // Factory: () -> std::expected<std::unique_ptr<T>, std::string>
  Result<T*, std::string> get(Factory&& factory) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ != State::Running; });
    if (state_ == State::Done) return value_.get();
    if (state_ == State::Poisoned) return std::unexpected(error_);
    state_ = State::Running;
    lock.unlock();

    std::expected<std::unique_ptr<T>, std::string> made = std::unexpected(std::string());
    try {
      made = factory();
    } catch (const std::bad_alloc&) {
      // No memory now is no lasting failure: the next caller tries again.
      lock.lock();
      state_ = State::NotRun;
      cv_.notify_all();
      throw;
    } catch (const std::exception& e) {
      made = std::unexpected(std::string(e.what()));
    } catch (...) {
      made = std::unexpected(std::string("unknown exception"));
    }

    lock.lock();
    if (made && *made) {
      value_ = std::move(*made);
      state_ = State::Done;
    } else {
      error_ = made ? std::string("factory returned nothing") : made.error();
      state_ = State::Poisoned;
    }
    cv_.notify_all();
    if (state_ == State::Done) return value_.get();
    return std::unexpected(error_);
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Poisoned;
  }

 private:
  enum class State { NotRun, Running, Done, Poisoned };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::NotRun;
  std::unique_ptr<T> value_;
  std::string error_;
};

}  // namespace vesk
