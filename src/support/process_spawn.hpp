// Internal to the process spawner: starting a child with vfork and exec and
// handing back its pid and the parent's ends of its output pipes.
#pragma once

#include <sys/types.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/process.hpp"

namespace vesk::process::detail {

// The log target of the child runner.
inline constexpr std::string_view kTarget = "vesk_core::support::process";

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

// One place of the table of process groups that this process shares with the
// keeper that kills them once it has gone: 8 bytes of text, a group id right
// aligned in seven and a newline, or blanks. A place is written with one
// aligned store, so it is whole whenever this process dies.
using GroupPlace = std::uint64_t;

// The text of a place that lists `group`, or of an empty place (0). Ids of
// more than seven digits (above any pid Linux gives) leave the place empty.
constexpr GroupPlace group_place_text(pid_t group) noexcept {
  std::array<char, 8> text = {' ', ' ', ' ', ' ', ' ', ' ', ' ', '\n'};
  if (group > 0 && group <= 9'999'999) {
    for (int at = 6; group > 0; --at, group /= 10) text[at] = static_cast<char>('0' + group % 10);
  }
  return std::bit_cast<GroupPlace>(text);
}

// An error of `kind` with a plain text (no error of the operating system).
inline ProcessError plain_error(ProcessError::Kind kind, std::string text) {
  return ProcessError{kind, io_error_other(std::move(text))};
}

// Checks the command and starts the child, which changes to its working
// directory and searches for its program itself (the rule of
// resolve_program). On success the child runs and must be reaped by the
// caller. A child in a group of its own lists its group in `group_place`, when
// given, before it runs anything.
ProcessResult<Started> start_child(const Command& cmd, GroupPlace* group_place = nullptr);

// Starts `/bin/sh -c script` in a group of its own, outliving this process,
// its standard input the read end of a pipe whose write end is returned
// (non-blocking, close-on-exec), `table` as its descriptor 3; its output goes
// to the null device.
ProcessResult<UniqueFd> start_watchdog(const char* script, int table);

}  // namespace vesk::process::detail
