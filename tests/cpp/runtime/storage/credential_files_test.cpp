// The object stores' credential files (the AWS shared credentials file, the
// Google credentials file) when they are no plain small files: refused with
// a text naming the file, or waited for only as long as the caller waits.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/storage/object_store/gcs.hpp"
#include "runtime/storage/object_store/s3.hpp"
#include "support/async.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::storage::object_store {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Kind { DevZero, Directory, Sparse };

struct KindCase {
  std::string_view name;
  Kind kind;
  std::string_view reason;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

void make(const std::filesystem::path& path, Kind kind) {
  switch (kind) {
    case Kind::DevZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Kind::Directory: std::filesystem::create_directory(path); break;
    case Kind::Sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
      ::close(fd);
    }
  }
}

// The AWS settings of an environment that names `file` as the shared credentials file.
ObjectStoreResult<S3Settings> s3_settings_with(const std::filesystem::path& file) {
  const std::map<std::string, std::string, std::less<>> env{{"AWS_SHARED_CREDENTIALS_FILE", file.string()}};
  return s3_settings_from_env([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Sets a process variable for the test's length.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (before_) ::setenv(name_, before_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> before_;
};

class CredentialFileKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CredentialFileKinds, TheAwsSharedCredentialsFileIsRefusedByName) {
  testing::TestDir dir;
  const auto file = dir / "credentials";
  make(file, GetParam().kind);
  const auto settings = s3_settings_with(file);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().text,
            "cannot read AWS shared credentials file " + file.string() + ": " + std::string(GetParam().reason));
}

TEST_P(CredentialFileKinds, TheGoogleCredentialsFileIsRefusedByName) {
  testing::TestDir dir;
  const auto file = dir / "credentials.json";
  make(file, GetParam().kind);
  const ScopedVariable variable("GOOGLE_APPLICATION_CREDENTIALS", file.string());
  const auto credentials = gcs_credentials_from_env();
  ASSERT_FALSE(credentials.has_value());
  EXPECT_EQ(credentials.error().text,
            "cannot read Google credentials file " + file.string() + ": " + std::string(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialFileKinds,
                         ::testing::Values(KindCase{"dev_zero", Kind::DevZero, "the file is larger than 1 MiB"},
                                           KindCase{"directory", Kind::Directory, "Is a directory (os error 21)"},
                                           KindCase{"sparse", Kind::Sparse, "the file is larger than 1 MiB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A credentials file that is a pipe whose writer holds it open and never
// writes: read on the blocking pool under a caller's time-out of 300 ms, the
// read ends with that time-out, so the pool is free again at once.
class SilentPipe : public ::testing::TestWithParam<std::string_view> {};

TEST_P(SilentPipe, IsWaitedForOnlyWhileTheCallerWaits) {
  testing::TestDir dir;
  const auto fifo = dir / "credentials";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::optional<ScopedVariable> variable;
  std::function<bool()> consume;
  if (GetParam() == "aws") {
    consume = [fifo] { return s3_settings_with(fifo).has_value(); };
  } else {
    variable.emplace("GOOGLE_APPLICATION_CREDENTIALS", fifo.string());
    consume = [] { return gcs_credentials_from_env().has_value(); };
  }
  auto runtime = rt::Runtime::create({2, 2});
  ASSERT_TRUE(runtime.has_value());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto started = Clock::now();
  const bool timed_out = (*runtime)->block_on([consume, ended]() -> rt::asio::awaitable<bool> {
    auto raced = co_await rt::with_timeout(rt::run_blocking([consume, ended] {
                                             const bool got = consume();
                                             ended->store(true);
                                             return got;
                                           }),
                                           300ms);
    co_return !raced.has_value();
  }());
  EXPECT_TRUE(timed_out);
  const bool stopped = (*runtime)->shutdown_within(3000ms);
  const auto took = Clock::now() - started;
  ::close(writer);  // a read still waiting sees the end here
  if (!stopped) (*runtime)->shutdown();
  EXPECT_TRUE(stopped) << "the read outlived its caller";
  EXPECT_TRUE(ended->load());
  EXPECT_LT(took, 3s);
}

INSTANTIATE_TEST_SUITE_P(Table, SilentPipe, ::testing::Values("aws", "google"),
                         [](const auto& info) { return std::string(info.param); });

// A pipe may carry the credentials on purpose: a writer that comes after the
// reader opened it and writes them is read to its end.
TEST(CredentialFiles, AnAwsProfileSentThroughAPipeIsRead) {
  testing::TestDir dir;
  const auto fifo = dir / "credentials";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([fifo] {
    std::this_thread::sleep_for(100ms);
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const std::string text = "[default]\naws_access_key_id = AKPIPE\naws_secret_access_key = piped\n";
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      return;
    }
  });
  const auto settings = s3_settings_with(fifo);
  writer.join();
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  EXPECT_EQ(settings->credentials.access_key_id, "AKPIPE");
  EXPECT_EQ(settings->credentials.secret_access_key, "piped");
}

}  // namespace
}  // namespace vesk::runtime::storage::object_store
