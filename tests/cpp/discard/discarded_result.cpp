// Compiled, not linked, once per case (VESK_DISCARD_CASE): every case but 0
// drops a result and must be refused by the build; case 0 drops the same
// results explicitly and must compile, so a refusal is never a broken snippet.
#include <boost/asio/awaitable.hpp>

#include "runtime/cron.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace {

vesk::Result<int, vesk::TextError> plain_step() { return 1; }
boost::asio::awaitable<vesk::TextResult<int>> async_step() { co_return 1; }

[[maybe_unused]] boost::asio::awaitable<void> caller() {
#if VESK_DISCARD_CASE == 0
  (void)plain_step();
  (void)vesk::fs::read_file("/nonexistent");
  (void)vesk::runtime::check_cron("* * * * *");
  (void)co_await async_step();
#elif VESK_DISCARD_CASE == 1
  plain_step();
#elif VESK_DISCARD_CASE == 2
  vesk::fs::read_file("/nonexistent");
#elif VESK_DISCARD_CASE == 3
  vesk::runtime::check_cron("* * * * *");
#elif VESK_DISCARD_CASE == 4
  co_await async_step();
#endif
  co_return;
}

}  // namespace
