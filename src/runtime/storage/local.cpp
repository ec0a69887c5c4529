#include "runtime/storage/local.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "runtime/storage/local_files.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace vesk::runtime::storage {
namespace {

namespace stdfs = std::filesystem;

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

StorageResult<void> LocalReadinessStore::write_all(const ReadinessMap& readiness) const {
  VESK_CHECK(local::create_dir(dir_));
  std::vector<fs::FileContent> files;
  files.reserve(readiness.size());
  // Entries are written in order up to a refused name, which ends the write.
  std::optional<StorageError> refused;
  for (const auto& [name, ready] : readiness) {
    auto file = local::named_file(dir_, name, ".json");
    if (!file) {
      refused = std::move(file.error());
      break;
    }
    std::string content = ready ? "true" : "false";
    // An entry that already holds the value is left as it is: a file read
    // costs far less than a flushed one written.
    if (const auto stored = fs::read_file(*file); stored && *stored == content) continue;
    files.push_back({std::move(*file), std::move(content)});
  }
  if (!files.empty()) VESK_CHECK(local::write_state_files(dir_, files));
  if (refused) return std::unexpected(std::move(*refused));
  return {};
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
    VESK_TRY(const std::string text, fs::read_file(it->path()), StorageError::io);
    if (const auto ready = parse_readiness_value(text)) out.insert_or_assign(*name, *ready);
  }
  if (ec) return std::unexpected(StorageError::io(io_error_from_code(ec)));
  return out;
}

}  // namespace vesk::runtime::storage
