// The steps of one sync, run in order: the part every sync shares, whether a
// one-shot call or a serve controller started it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/duration.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "support/stop.hpp"

namespace vesk::runtime::sync {

// Makes a fresh execution id, then runs the stages of `spec` that
// `resolve_stages` keeps for `stages`, one after another, each under its own
// time-out, else the spec's, else `default_timeout`. The first stage that
// exits non-zero (or dies by a signal) ends the run with `success` false; the
// first step error ends it with that error, and the results of the stages
// that had finished are dropped with it.
boost::asio::awaitable<SyncResult<SyncExecutionResult>> execute_sync_core(Duration default_timeout,
                                                                          std::string asset_name, kind::SyncSpec spec,
                                                                          std::optional<std::vector<Stage>> stages);

// The same for a sync that a stop may call off as long as its first step has
// not started: once `stop` is requested, the wait for room to start that
// step ends and it does not start; the result is then none, and nothing ran.
// Once the first step has started, every stage runs as above, whatever the
// stop.
boost::asio::awaitable<SyncResult<std::optional<SyncExecutionResult>>> execute_sync_unless_stopped(
    Duration default_timeout, std::string asset_name, kind::SyncSpec spec, std::optional<std::vector<Stage>> stages,
    rt::Stop stop);

}  // namespace vesk::runtime::sync
