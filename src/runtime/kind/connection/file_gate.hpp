// One holder at a time per key, across the whole process, awaited without
// blocking a thread. DuckDB takes an exclusive lock on its database file, so a
// second `duckdb` process on the same file fails at once; the gate makes
// statements of this process on one file queue up instead (first come, first
// served).
//
//   auto permit = co_await file_gate().acquire(database_key(path));
//   ... run the program; the permit is given back when it is dropped ...
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace vesk::runtime::kind::connection {

namespace asio = boost::asio;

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
    void release();

   private:
    friend class KeyedGate;
    Permit(KeyedGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    KeyedGate* gate_ = nullptr;
    std::string key_;
  };

  KeyedGate() = default;
  KeyedGate(const KeyedGate&) = delete;
  KeyedGate& operator=(const KeyedGate&) = delete;

  // Waits until no one else holds `key`. A wait that is cancelled (or whose
  // coroutine is destroyed) leaves the queue, handing the key on if it had
  // just been granted; a cancelled wait throws operation_aborted.
  asio::awaitable<Permit> acquire(std::string key);

  // Whether someone holds `key` (diagnostics and tests).
  bool is_held(std::string_view key) const;
  // How many wait for `key`.
  std::size_t waiting(std::string_view key) const;

 private:
  struct Waiter;
  struct Slot {
    std::deque<std::shared_ptr<Waiter>> queue;  // the slot exists while the key is held
  };
  void hand_on(const std::string& key);
  void leave(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

// The process-wide gate of DuckDB database files.
KeyedGate& file_gate();

// The key of a database path: the file it names, so two spellings of one file
// ("db.duckdb", "./db.duckdb", a symbolic link) share one key. nullopt for an
// in-memory database, which no other process can share.
std::optional<std::string> database_key(std::string_view path);

}  // namespace vesk::runtime::kind::connection
