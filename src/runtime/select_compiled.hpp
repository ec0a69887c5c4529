// Selection applied to a compiled output directory: which compiled assets a
// call works on, and their file texts. The one way every caller picks and
// reads compiled assets; each caller parses the texts itself and reports a
// parse failure in its own terms.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/compile/graph.hpp"

namespace vesk::runtime::select {

// The assets a call works on, ascending byte order. `graph.json` must be
// readable in every case (`Io` otherwise). With no selectors and no excludes:
// every file in `assets/` whose extension is exactly "yaml", named by its
// file name without that extension (an entry that cannot be read, or whose
// name is not UTF-8, is skipped). Otherwise: the selection from the graph's
// nodes; an unreadable graph is `ManifestParse`, a failed selector is
// `Unresolved` of kind "asset" whose name is the selector error's text.
compile::CompileResult<std::vector<std::string>> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes);

// The same choice over the graph of a compilation just run, read from no
// file: its output directory holds a file for each of its nodes (and maybe
// older ones, which its graph does not name). With no selectors and no
// excludes: every node whose name is UTF-8; otherwise the selection, failing
// as above.
compile::CompileResult<std::vector<std::string>> select_compiled_names(const compile::DependencyGraph& graph,
                                                                       std::span<const std::string> selectors,
                                                                       std::span<const std::string> excludes);

// The selected assets' file texts, unparsed, as (name, text) in the order of
// resolve_compiled_asset_names. The first file that cannot be read ends the
// call with `Io`; so does a name (from a hand-edited graph) that would reach
// outside `assets/`.
compile::CompileResult<std::vector<std::pair<std::string, std::string>>> load_compiled_assets(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes);

}  // namespace vesk::runtime::select
