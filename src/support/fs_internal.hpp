// What the file helpers' own files share: a descriptor closed by its holder.
#pragma once

#include <unistd.h>

#include <utility>

namespace vesk::fs::detail {

// Closes the descriptor it holds.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int held) : fd(held) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace vesk::fs::detail
