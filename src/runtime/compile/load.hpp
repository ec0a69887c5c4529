// Reading what compilation works from and what it leaves behind:
//   - the manifests of a resources directory, in the fixed order that
//     resolution relies on (the first definition of a name wins);
//   - the dependency graph of a compiled output directory.
// Which compiled assets a call works on, and their texts, are picked by
// selection (runtime/select_compiled.hpp), which builds on this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/blocking_pool.hpp"

#include "runtime/compile/error.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/kind/kind.hpp"

namespace vesk::runtime::compile {

// ---- Files ----------------------------------------------------------------------

// The text after the last "." of a file name; none when there is no dot, or
// when the only dot starts the name (".yaml" has no extension).
std::optional<std::string_view> file_extension(std::string_view file_name);

// A whole file as UTF-8 text; a file that cannot be read, or is not UTF-8,
// is `Io`.
CompileResult<std::string> read_utf8_file(const std::filesystem::path& file);

// ---- Manifests ------------------------------------------------------------------

// Every document of every `.yml` / `.yaml` file (lower-case extension) at any
// depth below `resources_dir`, in walk order: the entries of each directory
// by name in byte order, files and subdirectories interleaved, a
// subdirectory walked where its name falls; a file's documents in file order.
//
// A missing (or unreachable) `resources_dir` is `Io` "assets directory not
// found: {dir as given}". Any other I/O failure (a directory that cannot be
// listed, a file that cannot be read, a file that is not UTF-8, a dangling
// link) ends the load at once with `Io`. A file that does not parse is
// collected as `Kind` and the walk goes on without its documents; one such
// error is returned as it is, several as `Multiple` in walk order. A
// directory reached a second time (through a link, or a link loop) is walked
// only once.
//
// The files are read and parsed on `pool` (and the calling thread) when one
// is given; the result is the same either way.
CompileResult<std::vector<kind::VeskKind>> load_resources(const std::filesystem::path& resources_dir,
                                                          rt::BlockingPool* pool = nullptr);

// One directory of the walk: appends the manifest files below `dir` in walk
// order, and the directories visited (canonical paths); returns the I/O
// error that ends the walk (the files found before it are kept).
CompileResult<void> walk_manifest_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files,
                                        std::unordered_set<std::string>& visited);

// ---- Compiled output ------------------------------------------------------------

// `graph.json` of the target directory: `Io` when it cannot be read,
// `ManifestParse` when it is not a valid graph.
CompileResult<DependencyGraph> load_graph(const std::filesystem::path& target_dir);

}  // namespace vesk::runtime::compile
