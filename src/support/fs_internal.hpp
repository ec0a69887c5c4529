// What the file helpers' own files share: a descriptor closed by its holder,
// and the hash of a file name that names temporary and staging files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string_view>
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

// FNV-1a: a hash of a file name that every process computes alike.
inline std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace vesk::fs::detail
