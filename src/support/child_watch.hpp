// The watch over a running child: it reads both outputs and reaps the child
// in the background, whether or not anyone still waits for it (internal to
// the process runner).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "support/child_state.hpp"

namespace vesk::process::detail {

// Starts the background watch of the child of `s` on `ex` (see Watch in
// child_watch.cpp); the watch holds the state until both are done.
void start_watch(std::shared_ptr<ChildState> s, const asio::any_io_executor& ex);

}  // namespace vesk::process::detail
