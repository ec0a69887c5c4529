// Internal to the process spawner: starting a child with posix_spawn and
// handing back its pid and the parent's ends of its output pipes.
#pragma once

#include <sys/types.h>

#include <utility>

#include "support/process.hpp"

namespace vesk::process::detail {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct Started {
  pid_t pid = -1;
  UniqueFd out;  // the read end of the child's stdout pipe, when piped
  UniqueFd err;  // the read end of the child's stderr pipe, when piped
};

// Checks the command, resolves the program and starts the child. On success
// the child runs and must be reaped by the caller.
ProcessResult<Started> start_child(const Command& cmd);

// Starts `/bin/sh -c script` in a group of its own, outliving this process,
// its standard input the read end of a pipe whose write end is returned
// (non-blocking, close-on-exec); its output goes to the null device.
ProcessResult<UniqueFd> start_watchdog(const char* script);

}  // namespace vesk::process::detail
