// The project configuration `vesk.yaml`: its records with their defaults, and
// the two single-value lookups other parts use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/duration.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime {

struct BackendConfig {
  std::string type = "local";
  std::optional<std::string> prefix;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
};

struct SlackConfig {
  std::string channel;
};

struct NotifyConfig {
  std::optional<SlackConfig> slack;
};

enum class ExportFormat { Jsonl, Duckdb };

struct ExportConfig {
  std::string connection;
  std::string dataset;
  ExportFormat format = ExportFormat::Jsonl;
  Duration interval = Duration::from_secs(30 * 60);
  std::optional<Duration> timeout;
};

struct VeskConfig {
  BackendConfig backend;
  std::optional<NotifyConfig> notify;
  std::optional<std::uint64_t> termination_grace_period_seconds;
  std::optional<std::uint64_t> max_controllers;
  std::uint64_t lock_ttl_seconds = 3600;
  std::uint64_t lock_retry_interval_seconds = 900;
  std::uint32_t lock_retry_max_attempts = 3;
  std::optional<std::uint64_t> max_evaluate_concurrency;
  std::optional<std::uint64_t> max_sync_concurrency;
  std::filesystem::path vesk_dir;  // exactly as written: no "~" or variable expansion
  std::optional<ExportConfig> export_config;
  Duration default_timeout = Duration::from_secs(3600);

  // Every key at its default; the state directory is `.vesk` in the home directory.
  static VeskConfig defaults();
};

struct ConfigError {
  enum class Kind { Io, Yaml };
  Kind kind;
  std::string detail;
  std::string display() const;  // "io error: {}", "yaml parse error: {}"
};

template <class T>
using ConfigResult = Result<T, ConfigError>;

// `HOME` when set and not empty, else the current user's home directory from
// the user database; nullopt when neither is known.
std::optional<std::filesystem::path> home_dir();
// `.vesk` in the home directory, or the relative `.vesk` when there is none.
std::filesystem::path default_vesk_dir();

// Reads `vesk.yaml` of `project_dir`; a missing file gives the defaults.
ConfigResult<VeskConfig> load_config(const std::filesystem::path& project_dir);
// The configured state directory, or the default on any configuration error.
std::filesystem::path resolve_vesk_dir(const std::filesystem::path& project_dir);
// `defaultTimeout` of the current directory's configuration, or one hour.
Duration resolve_default_timeout();

}  // namespace vesk::runtime

template <>
constexpr auto vesk::record_enum<vesk::runtime::ExportFormat>() {
  using E = vesk::runtime::ExportFormat;
  return enumeration(named(E::Jsonl, "jsonl"), named(E::Duckdb, "duckdb"));
}
