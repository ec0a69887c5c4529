// A path held once and shared by its copies. A std::filesystem::path keeps
// each of its components as a path of its own, so a copy of a path of seven
// components allocates eight blocks; thousands of controllers and every task
// they start carry the same two or three directories.
#pragma once

#include <filesystem>
#include <memory>

namespace vesk {

class SharedPath {
 public:
  SharedPath() = default;
  SharedPath(std::filesystem::path path)  // NOLINT: implicit, stands for the path
      : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}

  const std::filesystem::path& get() const { return path_ ? *path_ : empty(); }
  operator const std::filesystem::path&() const { return get(); }  // NOLINT: implicit, as above

  friend bool operator==(const SharedPath& a, const SharedPath& b) { return a.get() == b.get(); }

 private:
  static const std::filesystem::path& empty() {
    static const std::filesystem::path none;
    return none;
  }
  std::shared_ptr<const std::filesystem::path> path_;
};

}  // namespace vesk
