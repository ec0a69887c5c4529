// What every test that touches the disk shares: a fresh directory of its own,
// removed afterwards, plain file writers and readers, and the value of a
// result that must have succeeded.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::testing {

// A new empty directory under the system's temporary directory. Its name holds
// the process id, the running test's name and a random suffix, so tests run
// side by side (in one process or many) never share one. On destruction the
// whole tree is removed, after giving every directory in it back its owner's
// permissions (a test may have taken them away).
class TestDir {
 public:
  explicit TestDir(std::string_view tag = {}) {
    std::string name = "vesk-" + std::to_string(::getpid()) + "-" + test_name();
    if (!tag.empty()) name += "-" + std::string(tag);
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot create a test directory " + pattern);
    path_ = pattern;
  }
  ~TestDir() {
    if (path_.empty()) return;
    restore_owner_permissions(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& part) const { return path_ / part; }

 private:
  // "Suite-Name" of the running test ('/' of parameterised names made '_'),
  // cut short so the directory name stays well within a file name's limit.
  static std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "no-test";
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.size() > 120) name.resize(120);
    return name;
  }

  // Directories are opened up before they are listed, so a directory left
  // without read or search permission is entered too. Symbolic links are not
  // followed: nothing outside the tree is touched.
  static void restore_owner_permissions(const std::filesystem::path& dir) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == stdfs::file_type::directory)
        restore_owner_permissions(it->path());
    }
  }

  std::filesystem::path path_;
};

// Writes `bytes` as the whole content of `file`, creating its directories.
// While it lives, this process may write files of at most `bytes` bytes: a
// longer write fails with EFBIG, as a full disk fails one (SIGXFSZ, which
// would end the process, is ignored meanwhile). Both are put back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &handler_);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &handler_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  struct sigaction handler_ {};
};

inline std::filesystem::path write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// The whole content of `file`; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many entries `dir` holds (not counting those of its subdirectories).
inline std::size_t entry_count(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// The value of a result that must have succeeded (a default value otherwise).
template <class T, class E>
T ok(const std::expected<T, E>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.has_value() ? *r : T{};
}

}  // namespace vesk::testing
