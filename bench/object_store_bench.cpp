// What the state back ends cost per operation: an acquire+release round trip
// of a sync lock, and read_all of the readiness entries, through the stores
// the builders make (create_remote_store for "s3" and "gcs", the local
// stores over a fresh temporary directory for "local").
//
//   object_store_bench --backend s3|gcs|local [--bucket B] [--region R] [--prefix P]
//                      [--lock-trips N] [--rounds N] [--seed N] [--commands]
//
// The remote stores take their endpoint and credentials from the environment
// as a user's process would: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL for "s3", STORAGE_EMULATOR_HOST for
// "gcs". --seed N writes N readiness entries "asset_0000".."asset_{N-1}"
// (write_all) before measuring; the local back end always seeds (1,000 by
// default), since its directory is new.
//
// Every measurement is one JSON line on standard output:
//   {"op":"lock_round_trip","backend":"s3","n":100,"seconds":0.31,"us_per_op":3100.0}
//   {"op":"read_all","backend":"s3","n":1000,"entries":1000,"seconds":0.52,"us_per_op":520.0}
// where n counts round trips, or the objects one read_all read (us_per_op is
// then per object). Without --commands it runs --rounds rounds of both. With
// --commands it reads one command a line from standard input ("lock N",
// "read_all", "quit") and answers each with its line, so that another program
// can interleave its own measurements with ours over one warm process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/config.hpp"
#include "runtime/duration.hpp"
#include "runtime/storage/build.hpp"
#include "runtime/storage/local.hpp"
#include "runtime/storage/local_lock.hpp"
#include "runtime/storage/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLockName = "bench_asset";
constexpr std::string_view kOwner = "bench-owner-0001";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "object_store_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string backend;
  BackendConfig config;
  int lock_trips = 100;
  int rounds = 3;
  std::optional<int> seed;
  bool commands = false;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    const auto number = [&]() {
      const std::string text = value();
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || n < 0 || n > 1'000'000) die(fmt::format("{}: bad number {}", arg, text));
      return static_cast<int>(n);
    };
    if (arg == "--backend") options.backend = value();
    else if (arg == "--bucket") options.config.bucket = value();
    else if (arg == "--region") options.config.region = value();
    else if (arg == "--prefix") options.config.prefix = value();
    else if (arg == "--lock-trips") options.lock_trips = number();
    else if (arg == "--rounds") options.rounds = number();
    else if (arg == "--seed") options.seed = number();
    else if (arg == "--commands") options.commands = true;
    else die(fmt::format("unknown argument {}", arg));
  }
  if (options.backend != "s3" && options.backend != "gcs" && options.backend != "local")
    die("--backend must be s3, gcs or local");
  options.config.type = options.backend;
  return options;
}

// The stores under test, and the directory to remove afterwards (local).
struct Stores {
  std::shared_ptr<const storage::SyncLock> lock;
  std::shared_ptr<const storage::ReadinessStore> readiness;
  std::optional<stdfs::path> temp_dir;
};

Stores make_stores(const Options& options) {
  if (options.backend == "local") {
    std::string tmpl = (stdfs::temp_directory_path() / "vesk-object-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    const stdfs::path dir = tmpl;
    stdfs::create_directories(dir / "readiness");
    return Stores{std::make_shared<const storage::LocalSyncLock>(dir / "locks"),
                  std::make_shared<const storage::LocalReadinessStore>(dir / "readiness"), dir};
  }
  auto remote = storage::create_remote_store(options.config);
  if (!remote) die(remote.error().display());
  return Stores{*remote, *remote, std::nullopt};
}

void seed(const Stores& stores, int count) {
  storage::ReadinessMap entries;
  for (int i = 0; i < count; ++i) entries.emplace(fmt::format("asset_{:04}", i), i % 3 != 0);
  if (auto written = stores.readiness->write_all(entries); !written) die(written.error().display());
}

void print_line(std::string_view op, std::string_view backend, int n, std::optional<std::size_t> entries,
                double seconds) {
  const double per_op = n > 0 ? seconds * 1e6 / n : 0.0;
  std::string line = fmt::format(R"({{"op":"{}","backend":"{}","n":{})", op, backend, n);
  if (entries) line += fmt::format(R"(,"entries":{})", *entries);
  line += fmt::format(R"(,"seconds":{:.6f},"us_per_op":{:.1f}}})", seconds, per_op);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// `trips` acquire+release round trips of one lock; each acquire must win.
void measure_lock(const Stores& stores, std::string_view backend, int trips) {
  const Duration ttl = Duration::from_secs(300);
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    auto acquired = stores.lock->acquire(kLockName, ttl, kOwner);
    if (!acquired) die(acquired.error().display());
    if (!*acquired) die("the lock was held by someone else");
    if (auto released = stores.lock->release(kLockName, kOwner); !released) die(released.error().display());
  }
  print_line("lock_round_trip", backend, trips, std::nullopt, std::chrono::duration<double>(Clock::now() - start).count());
}

void measure_read_all(const Stores& stores, std::string_view backend) {
  const auto start = Clock::now();
  auto entries = stores.readiness->read_all();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!entries) die(entries.error().display());
  print_line("read_all", backend, static_cast<int>(entries->size()), entries->size(), seconds);
}

void run_commands(const Stores& stores, std::string_view backend) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "read_all") {
      measure_read_all(stores, backend);
    } else if (line.starts_with("lock ")) {
      const int trips = std::atoi(line.c_str() + 5);
      if (trips <= 0) die("lock needs a positive count");
      measure_lock(stores, backend, trips);
    } else {
      die(fmt::format("unknown command: {}", line));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const Stores stores = make_stores(options);
  if (options.seed || stores.temp_dir) seed(stores, options.seed.value_or(1000));

  // One untimed round trip first: the connection is then open, as it is in a
  // running process.
  if (auto warm = stores.lock->acquire(kLockName, Duration::from_secs(300), kOwner); !warm || !*warm)
    die(warm ? "the lock was held by someone else" : warm.error().display());
  if (auto released = stores.lock->release(kLockName, kOwner); !released) die(released.error().display());

  if (options.commands) {
    run_commands(stores, options.backend);
  } else {
    for (int round = 0; round < options.rounds; ++round) {
      measure_lock(stores, options.backend, options.lock_trips);
      measure_read_all(stores, options.backend);
    }
  }
  if (stores.temp_dir) stdfs::remove_all(*stores.temp_dir);
  return 0;
}
