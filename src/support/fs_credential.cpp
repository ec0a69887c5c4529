// Bounded reads of key and credential files, which may be pipes or devices
// whose writer is slow or silent.
#include "support/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/fs_internal.hpp"
#include "support/result.hpp"

namespace vesk::fs {
namespace {

using detail::Descriptor;

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

IoError too_large(std::size_t limit) {
  return IoError{EFBIG, fmt::format("the file is larger than {}", size_text(limit))};
}

}  // namespace

IoResult<std::string> read_credential_file(const stdfs::path& path, std::size_t limit,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  VESK_CHECK(refuse_nul(path.native(), "path"));
  // Without O_NONBLOCK the open of a pipe waits for a writer, and a read of a
  // silent one waits for ever.
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return std::unexpected(io_error_from_errno(errno));
  const Descriptor fd(opened);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(too_large(limit));
  const bool pipe = S_ISFIFO(st.st_mode);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // A pipe reads as its end whenever no writer holds it: before the first
  // writer came as well as after the last one left. Only a hang-up seen
  // while waiting (or content) tells that one came.
  bool writer_came = false;
  for (;;) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd.fd, buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return std::unexpected(too_large(limit));
      writer_came = true;
      continue;
    }
    if (n == 0) {
      if (!pipe || writer_came) return out;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(io_error_from_errno(errno));
    }
    if (stopped && stopped())
      return std::unexpected(IoError{ECANCELED, "gave up waiting for the file's content"});
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(IoError{ETIMEDOUT, "timed out waiting for the file's content"});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd waited{.fd = fd.fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waited, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kCredentialPoll).count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    if (ready > 0 && (waited.revents & POLLHUP) != 0) writer_came = true;
  }
}

IoResult<std::string> read_credential_file(const stdfs::path& path, const std::function<bool()>& interrupted) {
  return read_credential_file(path, kCredentialFileLimit, std::chrono::steady_clock::now() + kCredentialWait,
                              [&interrupted] { return rt::work_abandoned() || (interrupted && interrupted()); });
}

}  // namespace vesk::fs
