/*
 * Reads `vesk.yaml` into VeskConfig through the record codec. Each record_fields specialization
 * names the YAML keys, binds them to struct members, and marks each one required, optional or
 * defaulted. read_record applies these to the parsed document root. load_config returns the
 * defaults for a missing file or an empty or null document, and turns every other failure into an
 * Io or Yaml ConfigError. resolve_vesk_dir and resolve_default_timeout reload the file on each
 * call and fall back to defaults on any error.
 */
#include "runtime/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runtime/duration_codec.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"
#include "support/yaml_tree.hpp"

namespace stdfs = std::filesystem;

// A path is read from its text, kept exactly as written.
template <>
struct vesk::Codec<stdfs::path> {
  static ReadResult<stdfs::path> read(const Value& v) {
    VESK_TRY(auto text, v.text());
    return stdfs::path(std::string(text));
  }
  static nlohmann::ordered_json to_json(const stdfs::path& p) { return p.string(); }
  static void to_yaml(YamlWriter& out, const stdfs::path& p) { emit_text(out, p.string()); }
};

template <>
constexpr auto vesk::record_fields<vesk::runtime::BackendConfig>() {
  using T = vesk::runtime::BackendConfig;
  return fields("struct BackendConfig", with_default("type", &T::type), optional("prefix", &T::prefix),
                optional("bucket", &T::bucket), optional("region", &T::region));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::SlackConfig>() {
  using T = vesk::runtime::SlackConfig;
  return fields("struct SlackConfig", required("channel", &T::channel));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::NotifyConfig>() {
  using T = vesk::runtime::NotifyConfig;
  return fields("struct NotifyConfig", optional("slack", &T::slack));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::ExportConfig>() {
  using T = vesk::runtime::ExportConfig;
  return fields("struct ExportConfig", required("connection", &T::connection), required("dataset", &T::dataset),
                with_default("format", &T::format), with_default("interval", &T::interval),
                optional("timeout", &T::timeout));
}

namespace vesk::runtime {
namespace {

// `backend: ~` reads as an empty mapping: every backend key at its default.
ReadResult<BackendConfig> read_backend(const Value& v) {
  if (v.is_null()) return BackendConfig{};
  return v.read<BackendConfig>();
}

}  // namespace
}  // namespace vesk::runtime

template <>
constexpr auto vesk::record_fields<vesk::runtime::VeskConfig>() {
  using T = vesk::runtime::VeskConfig;
  // YAML keys are camelCase while members are not, e.g. lockTtlSeconds fills lock_ttl_seconds.
  // veskDir takes its default from default_vesk_dir because it depends on the environment and
  // cannot be a member initializer.
  return fields("struct VeskConfig", with_default("backend", &T::backend).read_with(&vesk::runtime::read_backend),
                optional("notify", &T::notify),
                optional("terminationGracePeriodSeconds", &T::termination_grace_period_seconds),
                optional("maxControllers", &T::max_controllers), with_default("lockTtlSeconds", &T::lock_ttl_seconds),
                with_default("lockRetryIntervalSeconds", &T::lock_retry_interval_seconds),
                with_default("lockRetryMaxAttempts", &T::lock_retry_max_attempts),
                optional("maxEvaluateConcurrency", &T::max_evaluate_concurrency),
                optional("maxSyncConcurrency", &T::max_sync_concurrency),
                with_default("veskDir", &T::vesk_dir, &vesk::runtime::default_vesk_dir),
                optional("export", &T::export_config), with_default("defaultTimeout", &T::default_timeout));
}

namespace vesk::runtime {

std::string ConfigError::display() const {
  return (kind == Kind::Io ? "io error: " : "yaml parse error: ") + detail;
}

std::optional<stdfs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return stdfs::path(home);
  // sysconf returns -1 when the system gives no size hint, so the buffer starts at 16384 bytes
  // then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. It doubles from 16384 to 32768 and onward up to 1048576
  // bytes, and then the loop gives up.
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // found stays null when the user has no entry or the lookup failed; an empty home directory is
  // treated the same as none.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return stdfs::path(found->pw_dir);
}

stdfs::path default_vesk_dir() {
  // The relative fallback resolves against the process's current working directory.
  if (auto home = home_dir()) return *home / ".vesk";
  return stdfs::path(".vesk");
}

VeskConfig VeskConfig::defaults() {
  VeskConfig c;
  c.vesk_dir = default_vesk_dir();
  return c;
}

ConfigResult<VeskConfig> load_config(const stdfs::path& project_dir) {
  auto text = fs::read_file(project_dir / "vesk.yaml");
  if (!text) {
    // Only a missing file means defaults; any other read failure, such as denied permission,
    // becomes an Io error.
    if (text.error().code == ENOENT) return VeskConfig::defaults();
    return std::unexpected(ConfigError{ConfigError::Kind::Io, text.error().display()});
  }
  // Checked before YAML parsing, and reported with the Io kind rather than Yaml.
  if (!is_valid_utf8(*text))
    return std::unexpected(ConfigError{ConfigError::Kind::Io, "stream did not contain valid UTF-8"});
  const auto yaml_error = [](const ReadError& e) { return ConfigError{ConfigError::Kind::Yaml, e.display()}; };
  // The third argument converts a ReadError into a Yaml-kind ConfigError carrying the reader's
  // message.
  VESK_TRY(auto doc, read_single_yaml_document(std::move(*text)), yaml_error);
  // No document, or a null root such as `~`, is handled like a missing file.
  if (!doc || doc->root().is_null()) return VeskConfig::defaults();
  VESK_TRY(auto config, read_record<VeskConfig>(doc->root()), yaml_error);
  return config;
}

stdfs::path resolve_vesk_dir(const stdfs::path& project_dir) {
  auto config = load_config(project_dir);
  // Every error, YAML ones included, falls back to the default here without being reported.
  return config ? config->vesk_dir : default_vesk_dir();
}

Duration resolve_default_timeout() {
  // "." is the process's working directory, not a project directory, and the file is read again on
  // every call.
  auto config = load_config(".");
  return config ? config->default_timeout : Duration::from_secs(3600);
}

}  // namespace vesk::runtime
