// A reader–writer gate per key, across the whole process, awaited without
// blocking a thread. DuckDB locks its database file: a program that opens it
// read-write takes it alone, programs that open it read-only share it, and a
// program that finds the file locked the other way fails at once. The gate
// makes the programs of this process on one file queue up instead: readers
// (read-only runs) hold a key together, up to a bound; a writer holds it alone.
//
// Turns are given in the order asked for: a reader enters only while no writer
// holds the key, the bound is not reached and no one waits before it, so a
// waiting writer stops new readers from entering and is served once the
// readers ahead of it have left; the readers queued behind it then enter
// together.
//
// A wait for a turn is this process's own queueing, never part of the
// waiter's time-out; one that lasts longer than that time-out is logged.
//
//   auto permit = co_await file_gate().acquire(*database_key(path), Access::Read,
//                                              GateWaiter{asset, time_out});
//   ... run the program; the permit is given back when it is dropped ...
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vesk::runtime::kind::connection {

namespace asio = boost::asio;

// How a holder uses the key: together with other readers, or alone.
enum class Access { Read, Write };

// How many read-only programs may run on one database file at once; more
// queue for their turn (which is not part of a condition's time-out).
inline constexpr std::size_t kMaxReadersPerFile = 64;

// Who waits for a turn. A wait longer than `patience` (the waiter's own
// time-out, which the wait is not part of) logs WARN "waiting for a DuckDB
// file's turn" with the asset and the key (the file), once per asset while
// anyone waits for that key.
struct GateWaiter {
  std::string asset;
  std::chrono::nanoseconds patience;
};

class KeyedGate {
 public:
  // Held while it lives; moving it moves the hold.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    bool held() const { return gate_ != nullptr; }
    Access access() const { return access_; }
    void release();

   private:
    friend class KeyedGate;
    Permit(KeyedGate* gate, std::string key, Access access)
        : gate_(gate), key_(std::move(key)), access_(access) {}
    KeyedGate* gate_ = nullptr;
    std::string key_;
    Access access_ = Access::Write;
  };

  // What one key looks like at a moment (diagnostics and tests).
  struct State {
    std::size_t readers = 0;  // holding with Access::Read
    bool writer = false;      // held with Access::Write
    std::size_t waiting = 0;  // queued, either access
    friend bool operator==(const State&, const State&) = default;
  };

  // `max_readers` (at least 1) readers hold one key at once at most.
  explicit KeyedGate(std::size_t max_readers = kMaxReadersPerFile);
  KeyedGate(const KeyedGate&) = delete;
  KeyedGate& operator=(const KeyedGate&) = delete;

  // Waits for a turn on `key`. A wait that is cancelled (or whose coroutine
  // is destroyed) leaves the queue, handing the turn on if it had just been
  // granted, and lets in whoever it kept waiting; a cancelled wait throws
  // operation_aborted. With `who`, a long wait is logged (see GateWaiter).
  asio::awaitable<Permit> acquire(std::string key, Access access, std::optional<GateWaiter> who = std::nullopt);

  State state(std::string_view key) const;
  // Whether anyone holds `key`, reader or writer.
  bool is_held(std::string_view key) const;
  // How many wait for `key`.
  std::size_t waiting(std::string_view key) const { return state(key).waiting; }

 private:
  struct Waiter;
  struct Slot {
    std::size_t readers = 0;
    bool writer = false;
    std::deque<std::shared_ptr<Waiter>> queue;
    // The assets warned about since the queue was last empty.
    std::set<std::string> warned;
    void enter(Access access);
    void exit(Access access);
  };
  // Whether `access` may enter `slot` ahead of everyone still queued.
  bool admits(const Slot& slot, Access access) const;
  // Under the mutex: grants the queue's front while it may enter, in order;
  // the granted ones are to be woken once the mutex is let go.
  void grant_queued(Slot& slot, std::vector<std::shared_ptr<Waiter>>& woken);
  // Under the mutex: forgets a key nobody holds or waits for.
  void drop_if_idle(const std::string& key);
  void release(const std::string& key, Access access);
  void leave(const std::string& key, const std::shared_ptr<Waiter>& waiter);
  // Whether `waiter` holds its turn now.
  bool granted(const std::shared_ptr<Waiter>& waiter) const;
  // True the first time `asset` is warned about while `key`'s queue stays
  // non-empty, and only while `waiter` still waits.
  bool first_warning(const std::string& key, const std::shared_ptr<Waiter>& waiter, const std::string& asset);
  static void wake(const std::vector<std::shared_ptr<Waiter>>& woken);

  const std::size_t max_readers_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

// The process-wide gate of DuckDB database files.
KeyedGate& file_gate();

// Whether a database path names an in-memory database (":memory:", or
// ":memory:" followed by a name) rather than a file.
bool in_memory_database(std::string_view path);

// The key of a database path: the file it names, so two spellings of one file
// ("db.duckdb", "./db.duckdb", a symbolic link) share one key. nullopt for an
// in-memory database, which no other process can share.
std::optional<std::string> database_key(std::string_view path);

}  // namespace vesk::runtime::kind::connection
