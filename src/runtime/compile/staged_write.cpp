#include "runtime/compile/staged_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace vesk::runtime::compile {
namespace {

// Short names whatever the destination's length, hidden, and with an
// extension no reader of the compiled output takes.
std::string temporary_beside(const std::filesystem::path& destination) {
  static std::atomic<unsigned long> counter{0};
  static const pid_t pid = ::getpid();  // distinct names across processes writing one target
  const std::filesystem::path dir = destination.has_parent_path() ? destination.parent_path() : ".";
  return (dir / fmt::format(".vesk-{}-{}.tmp", pid, counter.fetch_add(1))).string();
}

// fsync on an opened directory (or any path), or syncfs of its file system.
IoResult<void> flush(const std::string& path, bool whole_file_system) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  const int rc = whole_file_system ? ::syncfs(fd) : ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error_from_errno(err));
  return {};
}

}  // namespace

StagedWrite::~StagedWrite() { discard_rest(); }

void StagedWrite::discard_rest() {
  for (; committed_ < staged_.size(); ++committed_) ::unlink(staged_[committed_].temporary.c_str());
}

IoResult<void> StagedWrite::stage(const std::filesystem::path& destination, std::string_view content) {
  if (auto nul = fs::refuse_nul(destination.native(), "path"); !nul) return nul;
  std::string temporary = temporary_beside(destination);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  staged_.push_back(Entry{std::move(temporary), destination});
  auto written = fs::write_all(fd, content);
  if (::close(fd) != 0 && written) written = std::unexpected(io_error_from_errno(errno));
  return written;
}

IoResult<bool> StagedWrite::stage_if_changed(const std::filesystem::path& destination,
                                             std::string_view content) {
  if (auto current = fs::read_file(destination); current && *current == content) return false;
  VESK_CHECK(stage(destination, content));
  return true;
}

IoResult<void> StagedWrite::commit() {
  auto renamed = rename_all();
  discard_rest();  // after a failure: the temporaries not renamed
  return renamed;
}

IoResult<void> StagedWrite::rename_all() {
  if (staged_.empty()) return {};
  std::set<std::string> dirs;
  for (const auto& entry : staged_)
    dirs.insert(entry.destination.has_parent_path() ? entry.destination.parent_path().string() : ".");
  // One flush of the staged data (per file system) before any rename makes it visible.
  for (const auto& dir : dirs)
    if (auto synced = flush(dir, /*whole_file_system=*/true); !synced) return synced;
  for (; committed_ < staged_.size(); ++committed_) {
    const Entry& entry = staged_[committed_];
    if (::rename(entry.temporary.c_str(), entry.destination.c_str()) != 0)
      return std::unexpected(io_error_from_errno(errno));
  }
  for (const auto& dir : dirs)
    if (auto synced = flush(dir, /*whole_file_system=*/false); !synced) return synced;
  return {};
}

}  // namespace vesk::runtime::compile
