// Preparing a new project: the workspace (resources directory, state
// directory with its default configuration, log database and stage-log
// directory) and a first set of manifests for existing dbt projects (one dbt
// Connection per profile and target, one Origin per project).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/error.hpp"
#include "support/io_error.hpp"
#include "support/record_table.hpp"
#include "support/result.hpp"

namespace vesk::runtime::init {

struct InitError {
  enum class Kind { Io, Log, DbtProjectNotFound, DbtProjectParse };
  Kind kind = Kind::Io;
  std::string detail;  // the wrapped error's text, or the project directory as given

  static InitError io(const IoError& e) { return {Kind::Io, e.message}; }
  static InitError log(const log::LogError& e) { return {Kind::Log, e.display()}; }
  static InitError dbt_project_not_found(std::string project_dir) {
    return {Kind::DbtProjectNotFound, std::move(project_dir)};
  }
  static InitError dbt_project_parse(std::string text) { return {Kind::DbtProjectParse, std::move(text)}; }

  // "I/O error: {}", "log error: {}", "dbt_project.yml not found in {}",
  // "failed to parse dbt_project.yml: {}"
  std::string display() const;
  friend bool operator==(const InitError&, const InitError&) = default;
};

template <class T>
using InitResult = Result<T, InitError>;

// The exact content of a new state directory's `config.yaml`.
inline constexpr std::string_view kDefaultConfig = "backend:\n  type: local\n";
// The Origin name of a dbt project whose `dbt_project.yml` names none.
inline constexpr std::string_view kDefaultProjectName = "my-dbt-project";

// Creates, in this order: `resources` under `base_dir`; the state directory;
// its `config.yaml` with the default content unless one exists; `logs.db`
// with its tables. When `logs.db` is new, the export watermarks (`*.json` in
// `watermarks`) are deleted, since a new database restarts its row ids; the
// export marker and anything else there stays. Last, the stage-log
// directory `logs`. Existing files are never changed otherwise, so a second
// call is harmless. Paths holding a NUL byte are refused before anything is
// touched.
InitResult<void> init_workspace(const std::filesystem::path& base_dir, const std::filesystem::path& state_dir);

// The Python entry's form: `vesk_dir` none means the default state directory
// (`.vesk` in the home directory, or relative to the current directory when
// there is no home directory).
InitResult<void> init_workspace_at(std::string_view base_dir, const std::optional<std::string>& vesk_dir);

// One dbt project to start manifests for.
struct DbtProjectEntry {
  std::string project_dir;            // as given; relative to the current directory
  std::string profile;                // the dbt profile
  std::optional<std::string> target;  // none: the profile's default target
  friend bool operator==(const DbtProjectEntry&, const DbtProjectEntry&) = default;
};

struct InitFiles {
  std::optional<std::filesystem::path> connection_path;  // none: not written
  std::optional<std::filesystem::path> origin_path;      // none: not written
  friend bool operator==(const InitFiles&, const InitFiles&) = default;
};

// Writes `resources/connection.yaml` (one dbt Connection per distinct profile
// and target, in order of first appearance) and `resources/origin.yaml` (one
// Origin per entry, named after its dbt project) under `base_dir`.
//
// Nothing happens when `origin.yaml` exists. An existing `connection.yaml` is
// never touched (its path is then none). Every entry is checked (its values,
// its `dbt_project.yml`) before the first file is written, and each file is
// created whole or not at all. The resources directory must exist.
//
// Every value is written as a YAML scalar that reads back as the same text:
// plain when it is a simple name or path, double-quoted otherwise. A value
// holding NUL or bytes that are not UTF-8 is refused. A connection name is
// the profile, or "{profile}-{target}"; when that name is already taken in
// this call by a different profile and target, the later one is numbered
// ("{name}-2", "{name}-3", ...) so that no Origin points at a Connection of
// another profile or target.
InitResult<InitFiles> write_init_dbt_files(const std::filesystem::path& base_dir,
                                           const std::vector<DbtProjectEntry>& entries);

// The Python entry's form: `entries_json` a JSON array of DbtProjectEntry;
// returns {"connectionPath":...,"originPath":...} compact, each the written
// file's path as text (bytes that are not UTF-8 replaced) or null. A JSON
// reader error and an InitError are both returned by their display text.
TextResult<std::string> write_init_dbt_files_json(std::string_view base_dir, std::string_view entries_json);

// ---- Pieces, exposed for their tests ------------------------------------------------

// `text` as a YAML scalar that every reader reads back as this text: plain
// when it matches [A-Za-z0-9_./][A-Za-z0-9_./-]*, does not start with a digit
// and reads as a text under both the core schema and the older boolean words
// (yes, no, on, off, y, n); otherwise double-quoted with YAML escapes.
// `text` must be valid UTF-8 without NUL.
std::string yaml_scalar(std::string_view text);

// The project name of a `dbt_project.yml` text: its top-level `name` when
// that reads as a text, else kDefaultProjectName. A text that is not YAML is
// DbtProjectParse.
InitResult<std::string> dbt_project_name(std::string text);

}  // namespace vesk::runtime::init

template <>
constexpr auto vesk::record_fields<vesk::runtime::init::DbtProjectEntry>() {
  using T = vesk::runtime::init::DbtProjectEntry;
  return fields("struct DbtProjectEntry", required("projectDir", &T::project_dir), required("profile", &T::profile),
                optional("target", &T::target));
}
