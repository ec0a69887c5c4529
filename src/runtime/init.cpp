#include "runtime/init.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/config.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/paths.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"
#include "support/scalar.hpp"
#include "support/utf8.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::init {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDocumentSeparator = "---\n";

// A text that goes into a path or a manifest: no NUL (it would cut the path
// short) and valid UTF-8 (a YAML file holds Unicode text only).
IoResult<void> check_text(std::string_view text, std::string_view what) {
  if (auto nul = fs::refuse_nul(text, what); !nul) return nul;
  if (!is_valid_utf8(text)) return std::unexpected(io_error_other(fmt::format("{} is not valid UTF-8", what)));
  return {};
}

// Creates `dir` with its missing parents; an existing directory is fine, and
// the empty path is the current directory.
InitResult<void> make_dirs(const stdfs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(InitError::io(io_error_from_code(ec)));
  return {};
}

// Whether stat() succeeds: false when the file is missing or cannot be examined.
bool can_inspect(const stdfs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0;
}

// Whether `file` may exist: only a definite "no such file" counts as absent,
// so a database that merely cannot be examined is never taken for a new one.
bool may_exist(const stdfs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether anything, a dangling symbolic link included, is at `file`.
bool has_entry(const stdfs::path& file) {
  struct stat st{};
  return ::lstat(file.c_str(), &st) == 0;
}

// Deletes the export watermarks (`*.json`) in `dir`; directories and other
// files (the export marker) stay.
InitResult<void> clear_watermarks(const stdfs::path& dir) {
  const auto io = [](const std::error_code& ec) { return std::unexpected(InitError::io(io_error_from_code(ec))); };
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return io(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& file = it->path();
    if (file.extension() != ".json") continue;
    const auto type = it->symlink_status(ec).type();
    if (ec) return io(ec);
    if (type == stdfs::file_type::directory) continue;
    stdfs::remove(file, ec);
    if (ec) return io(ec);
  }
  if (ec) return io(ec);
  return {};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

// The boolean words of the older YAML schema, which some readers still apply.
bool is_old_boolean(std::string_view t) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (std::string_view w : kWords)
    if (t == w) return true;
  return false;
}

bool plain_is_safe(std::string_view t) {
  if (t.empty() || t[0] == '-' || is_ascii_digit(t[0])) return false;
  for (char c : t)
    if (!is_name_char(c)) return false;
  return resolve_plain(t).type == Scalar::Type::Text && !is_old_boolean(t);
}

// Code points a double-quoted scalar must not hold as they are: C0 and C1
// controls, DEL, the Unicode line and paragraph separators, the byte order
// mark and the two non-characters outside YAML's printable set.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

std::string double_quoted(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < t.size()) {
    const auto lead = static_cast<unsigned char>(t[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (!needs_escape(cp)) out.append(t.substr(i, len));
        else if (cp <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        else out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string join_documents(const std::vector<std::string>& documents) {
  std::string out;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) out += kDocumentSeparator;
    out += documents[i];
  }
  return out;
}

std::string connection_document(std::string_view name, const DbtProjectEntry& entry) {
  std::string out = fmt::format(
      "apiVersion: {}\nkind: Connection\nmetadata:\n  name: {}\nspec:\n  type: dbt\n  profile: {}\n",
      kind::kApiVersion, yaml_scalar(name), yaml_scalar(entry.profile));
  if (entry.target) out += fmt::format("  target: {}\n", yaml_scalar(*entry.target));
  return out;
}

std::string origin_document(std::string_view project_name, std::string_view connection, std::string_view project_dir) {
  return fmt::format(
      "apiVersion: {}\nkind: Origin\nmetadata:\n  name: {}\nspec:\n  type: DBT\n  connection: {}\n  projectDir: {}\n",
      kind::kApiVersion, yaml_scalar(project_name), yaml_scalar(connection), yaml_scalar(project_dir));
}

// Connection names within one call. A profile and target keep the first name
// they were given; a name already standing for another profile and target is
// numbered, so that every Origin names the Connection of its own entry.
class ConnectionNames {
 public:
  // The entry's name, and whether it is new in this call.
  std::pair<std::string, bool> name_for(const DbtProjectEntry& entry) {
    Key key{entry.profile, entry.target};
    if (auto found = by_key_.find(key); found != by_key_.end()) return {found->second, false};
    const std::string natural = entry.target ? fmt::format("{}-{}", entry.profile, *entry.target) : entry.profile;
    std::string name = natural;
    for (unsigned n = 2; taken_.contains(name); ++n) name = fmt::format("{}-{}", natural, n);
    taken_.insert(name);
    by_key_.emplace(std::move(key), name);
    return {name, true};
  }

 private:
  using Key = std::pair<std::string, std::optional<std::string>>;
  std::map<Key, std::string> by_key_;
  std::set<std::string> taken_;
};

// Creates `file` with `content` unless something is there already; the file
// appears whole or not at all. The path when written, none when it existed.
InitResult<std::optional<stdfs::path>> create_new(const stdfs::path& file, const std::vector<std::string>& documents) {
  VESK_TRY(const bool created, fs::create_exclusive(file, join_documents(documents)), InitError::io);
  if (!created) return std::optional<stdfs::path>();
  return std::optional<stdfs::path>(file);
}

}  // namespace

std::string InitError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::Log: return fmt::format("log error: {}", detail);
    case Kind::DbtProjectNotFound: return fmt::format("dbt_project.yml not found in {}", detail);
    case Kind::DbtProjectParse: return fmt::format("failed to parse dbt_project.yml: {}", detail);
  }
  return detail;
}

std::string yaml_scalar(std::string_view text) {
  if (!is_valid_utf8(text)) return double_quoted(utf8_lossy(text));
  return plain_is_safe(text) ? std::string(text) : double_quoted(text);
}

InitResult<std::string> dbt_project_name(std::string text) {
  const auto parse_error = [](const ReadError& e) { return InitError::dbt_project_parse(e.display()); };
  VESK_TRY(const auto doc, read_single_yaml_document(std::move(text)), parse_error);
  const std::string fallback(kDefaultProjectName);
  if (!doc || !doc->root().is_mapping()) return fallback;
  const NodeRef root = doc->root();
  std::optional<NodeRef> value;
  for (std::size_t e = 0; e < root.size(); ++e) {
    const NodeRef key = root.key(e);
    if (!key.is_scalar() || key.text() != "name") continue;
    // Two names make the project's name ambiguous: refuse rather than guess.
    if (value) return std::unexpected(parse_error(duplicate_field("name", key.position())));
    value = root.value(e);
  }
  if (!value || !value->is_scalar()) return fallback;
  const Scalar scalar = resolve_scalar(*value, ScalarMode::Typed);
  if (scalar.type != Scalar::Type::Text) return fallback;
  return std::string(scalar.text);
}

InitResult<void> init_workspace(const stdfs::path& base_dir, const stdfs::path& state_dir) {
  VESK_CHECK(fs::refuse_nul(base_dir.native(), "base directory"), InitError::io);
  VESK_CHECK(fs::refuse_nul(state_dir.native(), "state directory"), InitError::io);

  VESK_CHECK(make_dirs(base_dir / "resources"));
  VESK_CHECK(make_dirs(state_dir));
  const storage::StatePaths paths{state_dir};

  const stdfs::path config = paths.config_file();
  if (!can_inspect(config)) VESK_CHECK(fs::create_exclusive(config, kDefaultConfig), InitError::io);

  const stdfs::path db = paths.log_db();
  const bool db_existed = may_exist(db);
  VESK_CHECK(make_dirs(db.parent_path()));
  {
    VESK_TRY(auto store, log::LogStore::open(db, paths.stage_logs()), InitError::log);
  }

  // A new database restarts its row ids: old watermarks would hide its rows
  // from the export.
  if (!db_existed) {
    const stdfs::path watermarks = paths.watermarks();
    std::error_code ec;
    if (stdfs::is_directory(watermarks, ec)) VESK_CHECK(clear_watermarks(watermarks));
  }

  VESK_CHECK(make_dirs(paths.stage_logs()));
  return {};
}

InitResult<void> init_workspace_at(std::string_view base_dir, const std::optional<std::string>& vesk_dir) {
  const stdfs::path state_dir = vesk_dir ? stdfs::path(*vesk_dir) : default_vesk_dir();
  return init_workspace(stdfs::path(std::string(base_dir)), state_dir);
}

InitResult<InitFiles> write_init_dbt_files(const stdfs::path& base_dir, const std::vector<DbtProjectEntry>& entries) {
  VESK_CHECK(fs::refuse_nul(base_dir.native(), "base directory"), InitError::io);
  const stdfs::path resources = base_dir / "resources";
  const stdfs::path connection_file = resources / "connection.yaml";
  const stdfs::path origin_file = resources / "origin.yaml";
  if (has_entry(origin_file)) return InitFiles{};

  // Every entry is checked and its documents built before anything is written.
  ConnectionNames names;
  std::vector<std::string> connections;
  std::vector<std::string> origins;
  for (const DbtProjectEntry& entry : entries) {
    VESK_CHECK(check_text(entry.project_dir, "projectDir"), InitError::io);
    VESK_CHECK(check_text(entry.profile, "profile"), InitError::io);
    if (entry.target) VESK_CHECK(check_text(*entry.target, "target"), InitError::io);

    auto [connection, is_new] = names.name_for(entry);
    if (is_new) connections.push_back(connection_document(connection, entry));

    const stdfs::path project_file = stdfs::path(entry.project_dir) / "dbt_project.yml";
    if (!can_inspect(project_file)) return std::unexpected(InitError::dbt_project_not_found(entry.project_dir));
    VESK_TRY(auto text, fs::read_file(project_file), InitError::io);
    VESK_TRY(const std::string project_name, dbt_project_name(std::move(text)));
    VESK_CHECK(fs::refuse_nul(project_name, fmt::format("the name in {}", project_file.string())), InitError::io);
    origins.push_back(origin_document(project_name, connection, entry.project_dir));
  }

  InitFiles files;
  if (!connections.empty()) {
    VESK_TRY(files.connection_path, create_new(connection_file, connections));
  }
  if (!origins.empty()) {
    VESK_TRY(files.origin_path, create_new(origin_file, origins));
  }
  return files;
}

TextResult<std::string> write_init_dbt_files_json(std::string_view base_dir, std::string_view entries_json) {
  const auto as_text = [](const auto& e) { return TextError{std::string(e.display())}; };
  VESK_TRY(const auto entries, read_json_record<std::vector<DbtProjectEntry>>(entries_json), as_text);
  VESK_TRY(const InitFiles files, write_init_dbt_files(stdfs::path(std::string(base_dir)), entries), as_text);
  const auto path_value = [](const std::optional<stdfs::path>& p) {
    return p ? nlohmann::ordered_json(utf8_lossy(p->native())) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connectionPath"] = path_value(files.connection_path);
  out["originPath"] = path_value(files.origin_path);
  return dump_json(out, JsonLayout::Compact);
}

}  // namespace vesk::runtime::init
