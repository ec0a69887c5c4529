// The stage output files of new `sync_logs` rows, copied to the project's
// object store so that the exported rows can name them there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "runtime/export/error.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/remote.hpp"

namespace vesk::runtime::export_ {

// Local path text of a stage output file -> the object path it went to.
using UploadedPaths = std::unordered_map<std::string, std::string>;

// Uploads the files named by the rows since < rowid <= upper, each distinct
// path once, in the order first named, under the key "logs/{path less one
// leading /}". Only a file whose resolved path lies inside the resolved
// `state_dir` and that opens (not following a last link, not waiting for a
// writer) as a regular file is uploaded, read from that descriptor; any other
// path is left as it is in the rows, with a WARN "stage file not uploaded"
// naming it, and a file that no longer exists is left silently. The first
// file that fails to read or put ends the call (Io, the storage error's text
// inside); files uploaded before it stay in the store. Blocking.
ExportResultOf<UploadedPaths> upload_sync_log_files(log::LogStore& store, const storage::RemoteObjectStore& remote,
                                                    const std::filesystem::path& state_dir, std::int64_t since,
                                                    std::int64_t upper);

// Replaces `stdout_path` and `stderr_path` texts found in `uploaded` by their
// object paths; everything else is left as it is.
log::RowTransform build_path_rewrite_transform(UploadedPaths uploaded);

}  // namespace vesk::runtime::export_
