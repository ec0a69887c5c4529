#include "runtime/export/upload.hpp"

#include <sys/stat.h>

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/sqlite.hpp"

namespace vesk::runtime::export_ {
namespace {

constexpr const char* kFilesQuery =
    "SELECT stdout_path, stderr_path FROM sync_logs WHERE rowid > ?1 AND rowid <= ?2 "
    "AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL)";

ExportError sqlite_err(const log::LogError& e) { return ExportError::sqlite(e.detail); }

// The distinct existing files the rows name, in the order first named.
ExportResultOf<std::vector<std::string>> files_to_upload(log::LogStore& store, std::int64_t since,
                                                          std::int64_t upper) {
  VESK_TRY(auto query, log::sqlite::Statement::prepare(store.handle(), kFilesQuery), sqlite_err);
  VESK_CHECK(query.bind(1, since), sqlite_err);
  VESK_CHECK(query.bind(2, upper), sqlite_err);
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  for (;;) {
    VESK_TRY(const bool row, query.step(), sqlite_err);
    if (!row) break;
    for (int column : {0, 1}) {
      if (sqlite3_column_type(query.get(), column) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), column));
      std::string path(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(query.get(), column)));
      struct stat info {};
      if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) continue;
      if (seen.insert(path).second) taken.push_back(std::move(path));
    }
  }
  return taken;
}

}  // namespace

ExportResultOf<UploadedPaths> upload_sync_log_files(log::LogStore& store, const storage::RemoteObjectStore& remote,
                                                    std::int64_t since, std::int64_t upper) {
  VESK_TRY(const auto paths, files_to_upload(store, since, upper));
  UploadedPaths uploaded;
  for (const std::string& path : paths) {
    std::string_view relative = path;
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    VESK_TRY(std::string object, remote.upload_file(fmt::format("logs/{}", relative), path),
             [](const storage::StorageError& e) { return ExportError::io_text(e.display()); });
    uploaded.emplace(path, std::move(object));
  }
  return uploaded;
}

log::RowTransform build_path_rewrite_transform(UploadedPaths uploaded) {
  return [uploaded = std::move(uploaded)](nlohmann::json& row) {
    for (const char* key : {"stdout_path", "stderr_path"}) {
      const auto it = row.find(key);
      if (it == row.end() || !it->is_string()) continue;
      const auto found = uploaded.find(it->get_ref<const std::string&>());
      if (found != uploaded.end()) *it = found->second;
    }
  };
}

}  // namespace vesk::runtime::export_
