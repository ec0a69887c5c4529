#include "runtime/storage/local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <vector>

#include "runtime/storage/local_files.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::storage {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "vesk_core::runtime::storage::local";

}  // namespace

std::string LocalSuspendedStore::debug_description() const { return local::describe("LocalSuspendedStore", dir_); }

StorageResult<void> LocalSuspendedStore::write(const serve::SuspendedInfo& info) const {
  VESK_TRY(const stdfs::path file, local::named_file(dir_, info.asset_name, ".json"));
  VESK_CHECK(local::create_dir(dir_));
  return local::write_state_file(file, to_json_text(info, JsonLayout::Pretty), fs::Durability::Flush);
}

StorageResult<std::optional<serve::SuspendedInfo>> LocalSuspendedStore::read(std::string_view asset_name) const {
  VESK_TRY(const stdfs::path file, local::named_file(dir_, asset_name, ".json"));
  VESK_TRY(const auto text, local::read_if_present(file));
  if (!text) return std::optional<serve::SuspendedInfo>();
  VESK_TRY(auto info, read_json_record<serve::SuspendedInfo>(*text), StorageError::json);
  return std::optional<serve::SuspendedInfo>(std::move(info));
}

StorageResult<void> LocalSuspendedStore::remove(std::string_view asset_name) const {
  VESK_TRY(const stdfs::path file, local::named_file(dir_, asset_name, ".json"));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(StorageError::io(io_error_from_errno(errno)));
  return {};
}

StorageResult<bool> LocalSuspendedStore::exists(std::string_view asset_name) const {
  VESK_TRY(const stdfs::path file, local::named_file(dir_, asset_name, ".json"));
  return local::has_metadata(file);
}

std::string LocalReadinessStore::debug_description() const { return local::describe("LocalReadinessStore", dir_); }

namespace {

// The files for the entries that change what is stored, in order up to a
// refused name, which ends them. `stored` gives what a file holds now.
struct ReadinessFiles {
  std::vector<fs::FileContent> files;
  std::optional<StorageError> refused;
};

template <class Stored>
ReadinessFiles readiness_files(const stdfs::path& dir, const ReadinessMap& readiness, const Stored& stored) {
  ReadinessFiles out;
  out.files.reserve(readiness.size());
  for (const auto& [name, ready] : readiness) {
    auto file = local::named_file(dir, name, ".json");
    if (!file) {
      out.refused = std::move(file.error());
      break;
    }
    std::string content = ready ? "true" : "false";
    // An entry that already holds the value is left as it is: a file read
    // costs far less than a flushed one written.
    if (stored(*file) == std::optional<std::string_view>(content)) continue;
    out.files.push_back({std::move(*file), std::move(content)});
  }
  return out;
}

// What an entry holds now; nothing for one that cannot be read or is no
// regular file (its write then replaces it, unless it is a directory).
std::optional<std::string> on_disk(const stdfs::path& file) {
  auto text = local::read_entry(file);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// An entry that cannot be read, or whose file cannot take its name (a
// directory stands there, which is never replaced nor written into), counts
// as no entry and costs no other: it is told by its path and left as it is.
void warn_skipped(const stdfs::path& entry, const StorageError& error) {
  vesk::log::warn(kTarget, "skipping readiness entry",
                  {{"path", utf8_lossy(entry.native())}, {"error", error.display()}});
}

StorageResult<void> warn_unplaced(StorageResult<std::vector<fs::Unplaced>> written) {
  VESK_TRY(const auto unplaced, std::move(written));
  for (const auto& file : unplaced) warn_skipped(file.path, StorageError::io(file.error));
  return {};
}

class LocalReadinessBatch final : public ReadinessBatch {
 public:
  explicit LocalReadinessBatch(stdfs::path dir) : dir_(std::move(dir)) {}

  StorageResult<void> add(const ReadinessMap& readiness) override {
    if (!listed_) {
      // A directory that does not exist yet (the first stop of a project)
      // gets its files in a fresh one that takes its name in one step. One
      // that exists, empty or not, a link to one or a mount point, is
      // written into, entry by entry, and keeps its inode, mode, owner and
      // ACL. A fresh directory that cannot be made leaves the files to be
      // staged one by one.
      struct stat st {};
      if (::stat(dir_.c_str(), &st) != 0 && errno == ENOENT && dir_.has_parent_path()) {
        VESK_CHECK(local::create_dir(dir_.parent_path()));
        local::remove_leftovers(dir_);
        if (auto fresh = fs::FreshDirectory::make(dir_)) fresh_.emplace(std::move(*fresh));
      }
      if (!fresh_) {
        VESK_CHECK(local::create_dir(dir_));
        local::remove_leftovers(dir_);
      }
      listed_ = fresh_ ? Listing{{}, true} : list_files();
    }
    // A name staged already is compared with what it will hold; a file the
    // directory did not hold when the batch began is not looked for (one
    // created since is written again, which is harmless).
    auto part = readiness_files(dir_, readiness, [this](const stdfs::path& file) -> std::optional<std::string> {
      if (const auto found = staged_.find(file.native()); found != staged_.end()) return found->second;
      if (listed_->complete && !listed_->names.contains(file.filename().native())) return std::nullopt;
      return on_disk(file);
    });
    if (!part.files.empty()) {
      if (fresh_) {
        for (const auto& file : part.files)
          VESK_CHECK(fresh_->write(file.path.filename().native(), file.content), StorageError::io);
      } else {
        VESK_CHECK(local::stage_state_files(dir_, batch_, part.files));
      }
      for (const auto& file : part.files) staged_.insert_or_assign(file.path.native(), file.content);
    }
    if (part.refused) return std::unexpected(std::move(*part.refused));
    return {};
  }

  // A commit that flushes the whole file system also waits for what else it
  // holds unwritten (the evaluation caches of the last half minute): that is
  // written back while the batch is still being staged.
  bool flushes_ahead() const override {
    return fresh_ ? fresh_->flushes_file_systems() : batch_.flushes_file_systems();
  }
  void flush_ahead() const override { (void)fs::flush_file_system(dir_); }

  StorageResult<void> commit() override {
    staged_.clear();
    listed_.reset();
    if (fresh_) {
      auto fresh = std::move(*fresh_);
      fresh_.reset();
      return warn_unplaced(local::commit_fresh_directory(dir_, fresh));
    }
    if (batch_.size() == 0) return {};
    return warn_unplaced(local::commit_state_files(dir_, batch_));
  }

 private:
  // The names in the directory; a listing that failed part way holds back
  // nothing (every entry is then looked for).
  struct Listing {
    std::unordered_set<std::string> names;
    bool complete = false;
  };

  Listing list_files() const {
    Listing out;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir_, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      out.names.insert(it->path().filename().native());
    out.complete = !ec;
    return out;
  }

  stdfs::path dir_;
  fs::AtomicBatch batch_;
  std::optional<fs::FreshDirectory> fresh_;  // instead of `batch_`, for a directory that held nothing
  std::unordered_map<std::string, std::string> staged_;  // path -> content, until the commit
  std::optional<Listing> listed_;                        // taken at the first part, until the commit
};

}  // namespace

StorageResult<void> LocalReadinessStore::write_all(const ReadinessMap& readiness) const {
  VESK_CHECK(local::create_dir(dir_));
  auto part = readiness_files(dir_, readiness, on_disk);
  if (!part.files.empty()) VESK_CHECK(warn_unplaced(local::write_state_files(dir_, part.files)));
  if (part.refused) return std::unexpected(std::move(*part.refused));
  return {};
}

std::unique_ptr<ReadinessBatch> LocalReadinessStore::begin_batch() const {
  return std::make_unique<LocalReadinessBatch>(dir_);
}

StorageResult<ReadinessMap> LocalReadinessStore::read_all() const {
  ReadinessMap out;
  std::error_code ec;
  stdfs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(StorageError::io(io_error_from_code(ec)));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto name = local::json_entry_name(it->path());
    if (!name) continue;
    const auto text = local::read_entry(it->path());
    if (!text) {
      warn_skipped(it->path(), text.error());
      continue;
    }
    if (const auto ready = parse_readiness_value(*text)) out.insert_or_assign(*name, *ready);
  }
  if (ec) return std::unexpected(StorageError::io(io_error_from_code(ec)));
  return out;
}

}  // namespace vesk::runtime::storage
