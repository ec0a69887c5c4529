#include "support/children.hpp"

#include <pthread.h>

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "support/child_room.hpp"
#include "support/group_keeper.hpp"

namespace vesk::process {
namespace {

// Attached to a runtime's io_context: the children started on it.
class ChildrenService final : public asio::execution_context::service {
 public:
  using key_type = ChildrenService;
  static inline asio::execution_context::id id;
  explicit ChildrenService(asio::execution_context& context) : service(context) {}
  Children* children = nullptr;

 private:
  void shutdown() override {}
};

// The process's own. A forked child starts with a fresh one: the parent's
// children are not its own, and the parent's locks may have been held by a
// thread that does not exist in the child.
std::atomic<Children*> g_own;

// Never freed (tickets and listed groups point into them): one that is
// replaced is kept here.
void replace_own() {
  static auto* const replaced = new std::vector<Children*>();
  if (Children* old = g_own.exchange(new Children())) replaced->push_back(old);
}

const bool g_own_made = [] {
  replace_own();
  ::pthread_atfork(nullptr, nullptr, replace_own);
  return true;
}();

}  // namespace

Children::Children(ChildrenOptions options)
    : pidfd_(options.pidfd), room_(new detail::ChildRoom()), keeper_(new detail::GroupKeeper(std::move(options.proc))) {}

Children::~Children() {
  // Kept for the life of the process, as the process's own are.
  struct Kept {
    std::mutex mu;
    std::vector<detail::ChildRoom*> rooms;
    std::vector<detail::GroupKeeper*> keepers;
  };
  static auto* const kept = new Kept();
  std::lock_guard lock(kept->mu);
  try {
    kept->rooms.push_back(room_);
    kept->keepers.push_back(keeper_);
  } catch (...) {
    // Not kept in view (no memory): still never freed.
  }
}

Children& Children::of_process() { return *g_own.load(); }

Children& Children::of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (asio::has_service<ChildrenService>(context)) {
    if (Children* children = asio::use_service<ChildrenService>(context).children) return *children;
  }
  return of_process();
}

void Children::attach(asio::execution_context& context) { asio::make_service<ChildrenService>(context).children = this; }

}  // namespace vesk::process
