// Small projects on disk for the compilation tests: a fresh directory per
// test with `resources/` and `target/`, manifest writers, and a capture of
// the warnings compilation logs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_sinks.hpp"
#include "support/log.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::compile::testing {

namespace stdfs = std::filesystem;

using vesk::testing::read_bytes;

class Project {
 public:
  // Only resources/ is created here. target/ does not exist until a test writes into it, which the
  // load_graph test relies on to get an Io error.
  Project() : dir_("compile") { stdfs::create_directories(resources()); }

  const stdfs::path& root() const { return dir_.path(); }
  // Both paths are built on every call from the test directory; nothing is created.
  stdfs::path resources() const { return dir_ / "resources"; }
  stdfs::path target() const { return dir_ / "target"; }

  // Writes `text` to resources/<relative>, creating directories.
  stdfs::path manifest(std::string_view relative, std::string_view text) const {
    return write(resources() / std::string(relative), text);
  }

  // Static so a test can write outside resources, such as target/graph.json or a plain file at the
  // root. It returns the written path, which tests pass straight to load_resources.
  static stdfs::path write(const stdfs::path& file, std::string_view text) {
    return vesk::testing::write_bytes(file, text);
  }

 private:
  vesk::testing::TestDir dir_;
};

// Every path below `dir`, relative to it, sorted.
inline std::vector<std::string> tree_of(const stdfs::path& dir) {
  std::vector<std::string> out;
  // A missing directory gives an empty list rather than letting the iterator throw.
  if (!stdfs::exists(dir)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir))
    out.push_back(stdfs::relative(entry.path(), dir).string());
  // Sorted as std::string, by char comparison of each relative path.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Manifest snippets -------------------------------------------------------------

inline std::string doc(std::string_view kind, std::string_view name, std::string_view spec) {
  // Each snippet starts with "---", so snippets can be joined into one file of several documents.
  // The name is quoted so that it stays a string, and spec must arrive already indented.
  return "---\napiVersion: vesk.dev/v1alpha1\nkind: " + std::string(kind) + "\nmetadata:\n  name: \"" +
         std::string(name) + "\"\nspec:\n" + std::string(spec) + "\n";
}

// A single SQL condition named c1 by default, with a fixed query and a 5m interval.
inline std::string sql_conditions(std::string_view name, std::string_view condition = "c1") {
  return doc("Conditions", name,
             "  - type: SQL\n    name: " + std::string(condition) + "\n    query: SELECT true\n    interval: 5m");
}

// The argument is written as it is inside double quotes, so the default keeps its template text.
inline std::string command_sync(std::string_view name, std::string_view arg = "{{ asset.name }}") {
  return doc("Sync", name, "  run:\n    type: Command\n    args: [echo, \"" + std::string(arg) + "\"]");
}

// extra goes right after the path line with no separator, so to add keys it must begin with a
// newline and the spec indentation.
inline std::string duckdb_connection(std::string_view name, std::string_view extra = "") {
  return doc("Connection", name, "  type: duckdb\n  path: /tmp/db.duckdb" + std::string(extra));
}

// An Asset with `spec` lines given as they are (indented by two blanks).
inline std::string asset(std::string_view name, std::string_view spec = "  autoSync: true") {
  return doc("Asset", name, spec);
}

inline std::string asset_with(std::string_view name, std::string_view conditions, std::string_view sync,
                              std::string_view more = "") {
  // more follows the sync line as it is, so it must bring its own two-blank indentation.
  return asset(name, "  onDrift:\n    - conditions: " + std::string(conditions) + "\n      sync: " + std::string(sync) +
                         "\n" + std::string(more));
}

// ---- Captured warnings ---------------------------------------------------------

struct LoggedEvent {
  vesk::log::Level level;
  std::string target;
  std::string message;
  // The fields are copied, and target and message are turned into strings, because the views
  // handed to write need not outlive the call.
  vesk::log::Fields fields;
};

// Records the events of compilation's targets while a test holds it.
class LogCapture {
 public:
  // The sink is shared by the whole process, so the constructor clears earlier events before it
  // starts recording, and the destructor stops and clears. No event crosses from one test to the
  // next.
  LogCapture() {
    Sink& sink = shared();
    std::lock_guard lock(sink.mutex);
    sink.events.clear();
    sink.recording = true;
  }
  ~LogCapture() {
    Sink& sink = shared();
    std::lock_guard lock(sink.mutex);
    sink.recording = false;
    sink.events.clear();
  }
  // False when another sink was installed first; the caller then skips.
  static bool available() { return shared().installed; }

  std::vector<LoggedEvent> events() const {
    Sink& sink = shared();
    std::lock_guard lock(sink.mutex);
    // Returns a copy made under the lock, so callers can iterate while compilation may still be
    // writing.
    return sink.events;
  }
  std::vector<LoggedEvent> with_message(std::string_view message) const {
    std::vector<LoggedEvent> out;
    // The message must match exactly; a prefix is not enough.
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }

 private:
  struct Sink final : vesk::log::Sink {
    std::mutex mutex;
    bool recording = false;
    bool installed = false;
    std::vector<LoggedEvent> events;
    bool enabled(vesk::log::Level, std::string_view target) const override {
      // Filters only on the target prefix and ignores the level, so every level of compilation's
      // targets reaches write.
      return target.starts_with("vesk_core::runtime::compile");
    }
    void write(vesk::log::Level level, std::string_view target, std::string_view message,
               const vesk::log::Fields& fields) override {
      std::lock_guard lock(mutex);
      // Events that arrive while no LogCapture is alive are dropped.
      if (recording) events.push_back({level, std::string(target), std::string(message), fields});
    }
  };
  static Sink& shared() {
    // The sink is allocated once, on first use, and never freed, so the pointer passed to
    // add_test_sink stays valid for the rest of the process. installed records whether that
    // registration succeeded.
    static Sink* sink = [] {
      auto* s = new Sink;
      s->installed = vesk::testing::add_test_sink(s);
      return s;
    }();
    return *sink;
  }
};

inline std::string field(const LoggedEvent& e, std::string_view name) {
  // Returns the first field with the name. For a missing field it returns "<missing>", so an
  // expectation fails with a readable value instead of throwing.
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return "<missing>";
}

}  // namespace vesk::runtime::compile::testing
