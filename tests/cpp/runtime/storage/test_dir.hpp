// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::testing {

class TestDir {
 public:
  explicit TestDir(std::string_view tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view part) const { return path_ / std::string(part); }

 private:
  std::filesystem::path path_;
};

// The value of a result that must have succeeded (a default value otherwise).
template <class T, class E>
T ok(const std::expected<T, E>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.has_value() ? *r : T{};
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::size_t entry_count(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

}  // namespace vesk::testing
