// 64-bit FNV-1a: a hash of a name that every process and every run computes
// alike (not a defence against chosen input).
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

inline std::uint64_t fnv1a64(std::string_view bytes) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash = kOffsetBasis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace vesk
