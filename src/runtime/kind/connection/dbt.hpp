// dbt's `profiles.yml`: read as far as connections need it. A dbt connection
// names a profile (and maybe a target); resolving them gives one output
// (`AdapterConfig`), which `connect` turns into a warehouse connection.
//
// The file is a mapping from profile name to profile; each profile has a
// `target` (text, its default target) and `outputs` (target name to output);
// other keys of a profile are ignored. Every top-level key is a profile except
// `config`, dbt's block of global settings, which is passed over whatever it
// holds; any other entry that is not such a profile makes the whole file
// unreadable. An output is a mapping with a `type` text and any other keys,
// kept with their YAML values exactly as written: template expressions are not
// rendered and no environment variable is read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.hpp"
#include "runtime/kind/connection/error.hpp"
#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk::runtime::kind::connection {

struct DbtProfileError {
  enum class Kind {
    NotFound,         // first: the path
    Read,             // first: the I/O error
    Parse,            // first: the YAML reader's error
    ProfileNotFound,  // first: the profile
    TargetNotFound,   // first: the profile, second: the target
  };
  Kind kind;
  std::string first;
  std::string second;

  // "profiles.yml not found at {}", "failed to read profiles.yml: {}",
  // "failed to parse profiles.yml: {}", "profile '{}' not found in profiles.yml",
  // "target '{}' not found in profile '{}'" (the target, then the profile).
  std::string display() const;
  friend bool operator==(const DbtProfileError&, const DbtProfileError&) = default;
};

template <class T>
using DbtProfileResult = Result<T, DbtProfileError>;

// One output of a profile.
struct AdapterConfig {
  std::string type;
  // Every other key with its value, a node of the file's tree.
  std::map<std::string, NodeRef> values;
  // Keeps the tree of `values` alive.
  Document document;

  // The value of `key`, if the output has it.
  std::optional<NodeRef> find(std::string_view key) const;
};

// What `load_dbt_profiles` lists of one profile.
struct ProfileInfo {
  std::string name;
  std::string default_target;        // as written, whether or not such an output exists
  std::vector<std::string> targets;  // sorted, byte order
  friend bool operator==(const ProfileInfo&, const ProfileInfo&) = default;
};

class DbtProfilesFile {
 public:
  // `profiles.yml` in `.dbt` of the home directory (the current directory
  // when no home directory is known). No variable names another place.
  static DbtProfileResult<DbtProfilesFile> load_default(const std::function<bool()>& interrupted = {});
  // The file at `path`: NotFound when its metadata cannot be had, Read when it
  // cannot be read, Parse when it is not the shape above. Read as a credential
  // file is (fs::read_credential_file): a directory or more than 1 MiB is a
  // Read error, and a pipe is waited for at most a minute, less when the
  // work is abandoned or `interrupted` (asked on the calling thread) answers
  // true.
  static DbtProfileResult<DbtProfilesFile> load(const std::filesystem::path& path,
                                                const std::function<bool()>& interrupted = {});
  // The text of a profiles file. A text without any document (empty, only
  // comments) or a null document has no profiles.
  static DbtProfileResult<DbtProfilesFile> parse(std::string text);

  // The output of `profile` at `target`, or at the profile's default target;
  // names are matched exactly.
  DbtProfileResult<AdapterConfig> resolve(std::string_view profile, std::optional<std::string_view> target) const;

  // Every profile, sorted by name (byte order).
  std::vector<ProfileInfo> profiles_info() const;

 private:
  struct Profile {
    std::string target;
    std::map<std::string, AdapterConfig> outputs;
  };
  std::map<std::string, Profile, std::less<>> profiles_;
  friend struct DbtProfilesReader;
};

// The default location of the user's profiles file.
std::filesystem::path default_profiles_path();

// The text value of `key`: a tagged value counts as the value inside its tag;
// a missing key or any other kind of value (number, boolean, null, list, map)
// is `MissingField` with the key.
ConnResult<std::string> require_str(const AdapterConfig& output, std::string_view key);
// The same, nullopt where require_str fails.
std::optional<std::string> optional_str(const AdapterConfig& output, std::string_view key);
// A non-negative whole number of seconds as a Duration (its text written by
// the duration formatter); nullopt for any other form.
std::optional<Duration> optional_seconds(const AdapterConfig& output, std::string_view key);

// {"profiles":[{"defaultTarget":..,"name":..,"targets":[..]},...]}, compact.
std::string profiles_json(const std::vector<ProfileInfo>& profiles);

// The body of the Python function `load_dbt_profiles`: the default profiles
// file's listing as compact JSON text. `interrupted` as for load.
DbtProfileResult<std::string> load_dbt_profiles(const std::function<bool()>& interrupted = {});

}  // namespace vesk::runtime::kind::connection
