// The buffer a child's output is collected in while the child runs
// (internal to the process runner).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vesk::process::detail {

// A child's output, collected in blocks of memory of its own and joined once
// at the end: no byte is copied while the output grows, and each block goes
// back to the system as soon as it has been copied into the joined text, so
// collecting N bytes peaks at N and one block (a growing string would hold
// its old and its new buffer at once: twice the size).
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { clear(); }

  // Free room at the end, at least one byte; throws std::bad_alloc.
  std::pair<char*, std::size_t> room() {
    if (blocks_.empty() || used_ == blocks_.back().size) {
      const std::size_t size = std::min(kFirstBlock << std::min<std::size_t>(blocks_.size(), 16), kLargestBlock);
      void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (data == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(Block{static_cast<char*>(data), size});
      used_ = 0;
    }
    return {blocks_.back().data + used_, blocks_.back().size - used_};
  }
  void commit(std::size_t n) {
    used_ += n;
    total_ += n;
  }

  // The whole output as one text; the buffer is empty afterwards.
  std::string take() {
    std::string text;
    text.resize_and_overwrite(total_, [&](char* out, std::size_t) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const std::size_t n = i + 1 == blocks_.size() ? used_ : blocks_[i].size;
        std::memcpy(out + at, blocks_[i].data, n);
        at += n;
        ::munmap(blocks_[i].data, blocks_[i].size);
        blocks_[i].data = nullptr;
      }
      return at;
    });
    blocks_.clear();
    used_ = total_ = 0;
    return text;
  }

  void clear() {
    for (const Block& block : blocks_)
      if (block.data != nullptr) ::munmap(block.data, block.size);
    blocks_.clear();
    used_ = total_ = 0;
  }

 private:
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 4 * 1024 * 1024;
  struct Block {
    char* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t used_ = 0;   // in the last block
  std::size_t total_ = 0;
};

}  // namespace vesk::process::detail
