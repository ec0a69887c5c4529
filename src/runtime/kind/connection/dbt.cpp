/*
 * Reads a dbt profiles file into a DbtProfilesFile and answers lookups on it. The text becomes one
 * YAML document. The Codec specialisations then shape its tree from the top down (RawProfiles,
 * each RawProfile through its record fields, OutputsCodec, AdapterConfig) and refuse a repeated
 * key at every level. DbtProfilesReader moves each raw profile into the file and gives every
 * output the document its nodes belong to. resolve picks one output, the str and seconds helpers
 * read its values through untagged_scalar, and profiles_info with profiles_json builds the listing
 * that load_dbt_profiles returns.
 */
#include "runtime/kind/connection/dbt.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/config.hpp"
#include "support/fs.hpp"
#include "support/json_tree.hpp"
#include "support/record.hpp"
#include "support/result.hpp"
#include "support/scalar.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::kind::connection {
namespace {

// A profile as read, before it moves into DbtProfilesFile::Profile; its outputs get their document
// only in DbtProfilesReader.
struct RawProfile {
  std::string target;
  std::map<std::string, AdapterConfig> outputs;
};

// All profiles of a file, `config` passed over.
struct RawProfiles {
  std::map<std::string, RawProfile> profiles;
};

// Skipped only by the top-level read in the RawProfiles codec; inside `outputs` a key with this
// name is an ordinary target.
constexpr std::string_view kConfigKey = "config";

// The name of a mapping key: any scalar, as written.
ReadResult<std::string> key_name(const Value& map, NodeRef key) {
  if (!key.is_scalar()) return std::unexpected(map.at(key).invalid_type("a string"));
  return std::string(key.text());
}

ReadError duplicate_key(std::string_view name, Position position) {
  return ReadError{fmt::format("duplicate key `{}`", name), position};
}

// A mapping of names to T, each name once; the key `skip` is passed over.
template <class T>
ReadResult<std::map<std::string, T>> read_unique_map(const Value& v, std::string_view skip) {
  const NodeRef map = v.node();
  if (!map.is_mapping()) return std::unexpected(v.invalid_type("a map"));
  std::map<std::string, T> out;
  // Entries are walked in file order, so the first of two equal names is kept and the error points
  // at the second key.
  for (std::size_t i = 0; i < map.size(); ++i) {
    VESK_TRY(std::string name, key_name(v, map.key(i)));
    // An empty `skip` skips nothing. The skip comes before the duplicate check, so a repeated
    // `config` key is never an error.
    if (!skip.empty() && name == skip) continue;
    // Checked before the value is read, so a repeated name is reported even when the value behind
    // it is also malformed.
    if (out.contains(name)) return std::unexpected(duplicate_key(name, map.key(i).position()));
    VESK_TRY(T value, v.at(map.value(i)).template read<T>());
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

struct OutputsCodec;

}  // namespace
}  // namespace vesk::runtime::kind::connection

// An output: `type` (a text) and every other key with its node.
template <>
struct vesk::Codec<vesk::runtime::kind::connection::AdapterConfig> {
  using AdapterConfig = vesk::runtime::kind::connection::AdapterConfig;
  // Only `type` is read here. Every other value stays an unread NodeRef, so a value of any shape
  // is accepted until require_str or optional_seconds look at it.
  static ReadResult<AdapterConfig> read(const Value& v) {
    using namespace vesk::runtime::kind::connection;
    const NodeRef map = v.node();
    if (!map.is_mapping()) return std::unexpected(v.invalid_type("struct AdapterConfig"));
    AdapterConfig out;
    bool has_type = false;
    for (std::size_t i = 0; i < map.size(); ++i) {
      VESK_TRY(std::string name, key_name(v, map.key(i)));
      if (name == "type") {
        // A second `type` counts as a repeated field, while other repeated keys are reported by
        // duplicate_key.
        if (has_type) return std::unexpected(duplicate_field(name, map.key(i).position()));
        VESK_TRY(std::string_view type, v.at(map.value(i)).text());
        out.type = std::string(type);
        has_type = true;
      } else if (!out.values.try_emplace(name, map.value(i)).second) {
        return std::unexpected(duplicate_key(name, map.key(i).position()));
      }
    }
    // Points at the mapping itself, since there is no key to point at.
    if (!has_type) return std::unexpected(missing_field("type", map.position()));
    return out;
  }
};

namespace vesk::runtime::kind::connection {
namespace {
struct OutputsCodec {
  static ReadResult<std::map<std::string, AdapterConfig>> read(const Value& v) {
    // Passes no skip key, so every key of `outputs`, `config` included, is a target.
    return read_unique_map<AdapterConfig>(v, {});
  }
};
}  // namespace
}  // namespace vesk::runtime::kind::connection

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::RawProfile>() {
  using T = vesk::runtime::kind::connection::RawProfile;
  // Both keys must be present; `outputs` goes through OutputsCodec so a repeated target name fails
  // the whole file.
  return fields("struct RawProfile", required("target", &T::target),
                required("outputs", &T::outputs).with_codec<vesk::runtime::kind::connection::OutputsCodec>());
}

template <>
struct vesk::Codec<vesk::runtime::kind::connection::RawProfiles> {
  using RawProfiles = vesk::runtime::kind::connection::RawProfiles;
  static ReadResult<RawProfiles> read(const Value& v) {
    using namespace vesk::runtime::kind::connection;
    VESK_TRY(auto profiles, read_unique_map<RawProfile>(v, kConfigKey));
    return RawProfiles{std::move(profiles)};
  }
};

namespace vesk::runtime::kind::connection {

namespace {

// What a value means once a local tag around it is set aside (`!vault x`
// counts as x). Core tags (`!!str`) keep their meaning. The YAML events do not
// tell whether a tagged scalar was quoted, so its text is read the way a plain
// one is: `!vault 5` is the number 5. Collections: nullopt.
std::optional<Scalar> untagged_scalar(NodeRef node) {
  // A list or map yields nullopt, which the helpers below treat like a missing key.
  if (node.is_sequence() || node.is_mapping()) return std::nullopt;
  const std::string_view tag = node.tag();
  // Untagged and core-tagged values resolve as typed; only a local tag falls through to
  // resolve_plain. So `!vault 5` gives an Int and `!vault abc` gives Text.
  if (node.is_null() || tag.empty() || tag.starts_with("tag:yaml.org,2002:"))
    return resolve_scalar(node, ScalarMode::Typed);
  return resolve_plain(node.text());
}

DbtProfileError error_of(DbtProfileError::Kind kind, std::string first, std::string second = {}) {
  return DbtProfileError{kind, std::move(first), std::move(second)};
}

}  // namespace

struct DbtProfilesReader {
  static DbtProfileResult<DbtProfilesFile> read(std::string text) {
    auto parse_error = [](const ReadError& e) { return error_of(DbtProfileError::Kind::Parse, e.display()); };
    // Both a YAML syntax error and a shape error from read_record become Kind::Parse, carrying the
    // reader's display text.
    VESK_TRY(std::optional<Document> doc, read_single_yaml_document(std::move(text)), parse_error);
    DbtProfilesFile file;
    // An empty text, a text of only comments, or a bare null root gives a file with no profiles
    // rather than an error.
    if (!doc || doc->root().is_null()) return file;
    VESK_TRY(RawProfiles raw, read_record<RawProfiles>(doc->root()), parse_error);
    for (auto& [name, profile] : raw.profiles) {
      // Set on each output before it is moved, so an output that resolve later returns by value
      // still carries the tree its NodeRefs point into.
      for (auto& [target, output] : profile.outputs) output.document = *doc;
      file.profiles_.emplace(name, DbtProfilesFile::Profile{std::move(profile.target), std::move(profile.outputs)});
    }
    return file;
  }
};

std::string DbtProfileError::display() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("profiles.yml not found at {}", first);
    case Kind::Read: return fmt::format("failed to read profiles.yml: {}", first);
    case Kind::Parse: return fmt::format("failed to parse profiles.yml: {}", first);
    case Kind::ProfileNotFound: return fmt::format("profile '{}' not found in profiles.yml", first);
    case Kind::TargetNotFound: return fmt::format("target '{}' not found in profile '{}'", second, first);
  }
  // Reached only for a `kind` value outside the enumerators; the raw first text is returned.
  return first;
}

std::optional<NodeRef> AdapterConfig::find(std::string_view key) const {
  // `values` uses the default comparator, so the key must be made into a std::string to search it.
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::filesystem::path default_profiles_path() {
  // Without a home directory the base is empty and the result is the relative `.dbt/profiles.yml`,
  // found from the working directory.
  const std::filesystem::path base = home_dir().value_or(std::filesystem::path());
  return base / ".dbt" / "profiles.yml";
}

DbtProfileResult<DbtProfilesFile> DbtProfilesFile::load_default(const std::function<bool()>& interrupted) {
  return load(default_profiles_path(), interrupted);
}

DbtProfileResult<DbtProfilesFile> DbtProfilesFile::load(const std::filesystem::path& path,
                                                       const std::function<bool()>& interrupted) {
  // A NUL byte would make the system look at a shorter path.
  VESK_CHECK(fs::refuse_nul(path.native(), "path"),
             [](const IoError& e) { return error_of(DbtProfileError::Kind::Read, e.display()); });
  // stat runs first so that a failure of it (a missing file, but also a denied lookup) is NotFound
  // and not Read.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(error_of(DbtProfileError::Kind::NotFound, path.string()));
  VESK_TRY(std::string text, fs::read_credential_file(path, interrupted),
           [](const IoError& e) { return error_of(DbtProfileError::Kind::Read, e.display()); });
  return parse(std::move(text));
}

DbtProfileResult<DbtProfilesFile> DbtProfilesFile::parse(std::string text) {
  return DbtProfilesReader::read(std::move(text));
}

DbtProfileResult<AdapterConfig> DbtProfilesFile::resolve(std::string_view profile,
                                                         std::optional<std::string_view> target) const {
  auto found = profiles_.find(profile);
  if (found == profiles_.end())
    return std::unexpected(error_of(DbtProfileError::Kind::ProfileNotFound, std::string(profile)));
  const Profile& p = found->second;
  // An explicit target wins, even an empty one. Otherwise the default is used as written, and if
  // it names no output the result is TargetNotFound carrying that name.
  const std::string chosen = target ? std::string(*target) : p.target;
  auto output = p.outputs.find(chosen);
  if (output == p.outputs.end())
    return std::unexpected(error_of(DbtProfileError::Kind::TargetNotFound, std::string(profile), chosen));
  return output->second;
}

std::vector<ProfileInfo> DbtProfilesFile::profiles_info() const {
  std::vector<ProfileInfo> out;
  out.reserve(profiles_.size());
  for (const auto& [name, profile] : profiles_) {
    // `profiles_` and `outputs` are std::map, so both the profiles and their targets come out
    // sorted by bytes.
    ProfileInfo info{name, profile.target, {}};
    info.targets.reserve(profile.outputs.size());
    for (const auto& [target, output] : profile.outputs) info.targets.push_back(target);
    out.push_back(std::move(info));
  }
  return out;
}

ConnResult<std::string> require_str(const AdapterConfig& output, std::string_view key) {
  // A present key whose value is not text also ends here, reported as MissingField just like an
  // absent key.
  if (auto text = optional_str(output, key)) return std::move(*text);
  return std::unexpected(ConnectionError::missing_field(std::string(key)));
}

std::optional<std::string> optional_str(const AdapterConfig& output, std::string_view key) {
  const auto node = output.find(key);
  if (!node) return std::nullopt;
  const auto scalar = untagged_scalar(*node);
  if (!scalar || scalar->type != Scalar::Type::Text) return std::nullopt;
  return std::string(scalar->text);
}

std::optional<Duration> optional_seconds(const AdapterConfig& output, std::string_view key) {
  const auto node = output.find(key);
  if (!node) return std::nullopt;
  const auto scalar = untagged_scalar(*node);
  if (!scalar || scalar->type != Scalar::Type::Int) return std::nullopt;
  // `-0` passes as zero seconds, while `-3` is refused; a positive `30` becomes
  // Duration::from_secs(30).
  if (scalar->negative && scalar->magnitude != 0) return std::nullopt;
  return Duration::from_secs(scalar->magnitude);
}

std::string profiles_json(const std::vector<ProfileInfo>& profiles) {
  auto list = nlohmann::json::array();
  for (const auto& p : profiles)
    list.push_back(nlohmann::json{{"defaultTarget", p.default_target}, {"name", p.name}, {"targets", p.targets}});
  return dump_json(nlohmann::json{{"profiles", std::move(list)}}, JsonLayout::Compact);
}

DbtProfileResult<std::string> load_dbt_profiles(const std::function<bool()>& interrupted) {
  // Any load error (NotFound, Read, Parse) is returned unchanged; only a loaded file is listed.
  VESK_TRY(DbtProfilesFile file, DbtProfilesFile::load_default(interrupted));
  return profiles_json(file.profiles_info());
}

}  // namespace vesk::runtime::kind::connection
