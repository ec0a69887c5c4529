// A runtime whose requests to warehouses take their turns one at a time, with
// that one turn held by a request of the test's own until it is let go: a
// request made on the runtime meanwhile waits for its turn.
//
//   HeldTurn turn;                       // the turn is held from here on
//   auto got = turn.start(conn.query_scalar_timed(sql, clock));
//   std::this_thread::sleep_for(1500ms);
//   turn.let_go();
//   auto value = got.get();
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/async.hpp"
#include "support/request_turns.hpp"

namespace vesk::testing {

class HeldTurn {
 public:
  HeldTurn() {
    auto made = rt::Runtime::create({.workers = 2, .blocking_threads = 4, .request_turns = 1});
    if (!made) throw std::runtime_error("no runtime");
    runtime_ = std::move(*made);
    held_ = start(rt::run_request([go = go_, holding = holding_] {
      holding->store(true);
      while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 0;
    }));
    // The holder has its turn before anything else queues.
    while (!holding_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~HeldTurn() {
    let_go();
    held_.wait();
  }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

  rt::Runtime& runtime() { return *runtime_; }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(rt::spawn_executor(runtime_->executor()), std::move(op), boost::asio::use_future);
  }

  void let_go() { go_->store(true); }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<std::atomic<bool>> go_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
  std::future<int> held_;
};

}  // namespace vesk::testing
