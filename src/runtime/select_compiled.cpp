#include "runtime/select_compiled.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "runtime/compile/graph.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/parallel.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::select {

namespace stdfs = std::filesystem;
using compile::CompileError;
using compile::CompileResult;

CompileResult<std::vector<std::string>> resolve_compiled_asset_names(const stdfs::path& target_dir,
                                                                     std::span<const std::string> selectors,
                                                                     std::span<const std::string> excludes) {
  // Read before the branch, so a missing graph.json fails even a plain listing.
  VESK_TRY(auto graph_text, fs::read_file(target_dir / "graph.json"), CompileError::io);
  if (selectors.empty() && excludes.empty()) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(target_dir / "assets", ec);
    if (ec) return std::unexpected(CompileError::io(io_error_from_code(ec)));
    // An entry that cannot be read ends the listing early rather than failing it.
    for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string file_name = it->path().filename().native();
      const auto ext = compile::file_extension(file_name);
      if (!ext || *ext != "yaml" || !is_valid_utf8(file_name)) continue;
      // Drops the extension and its dot: "orders.yaml" is 11 bytes, less 4 for "yaml" and 1 for
      // the dot, giving "orders".
      names.emplace_back(file_name, 0, file_name.size() - ext->size() - 1);
    }
    // Directory iteration order is unspecified; sorting gives the byte order the graph path also
    // returns.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Parsed only when a selector or exclude needs the graph.
  VESK_TRY(auto graph, compile::read_graph_json(graph_text),
           [](const ReadError& e) { return CompileError::manifest_parse(e.display()); });
  return select_compiled_names(graph, selectors, excludes);
}

CompileResult<std::vector<std::string>> select_compiled_names(const compile::DependencyGraph& graph,
                                                              std::span<const std::string> selectors,
                                                              std::span<const std::string> excludes) {
  if (selectors.empty() && excludes.empty()) {
    // The graph keeps its nodes in name order.
    std::vector<std::string> names;
    names.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes)
      if (is_valid_utf8(node.name)) names.push_back(node.name);
    return names;
  }
  VESK_TRY(auto names, select_assets(graph, selectors, excludes),
           [](const SelectError& e) { return CompileError::unresolved("asset", e.display()); });
  return names;
}

CompileResult<std::vector<std::pair<std::string, std::string>>> load_compiled_assets(
    const stdfs::path& target_dir, std::span<const std::string> selectors, std::span<const std::string> excludes) {
  VESK_TRY(auto names, resolve_compiled_asset_names(target_dir, selectors, excludes));
  const stdfs::path assets_dir = target_dir / "assets";
  // Names from a hand-edited graph.json must not lead out of `assets/`.
  for (const auto& name : names)
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected(
          CompileError::io_text(fmt::format("invalid asset name '{}': it is not a file name", utf8_lossy(name))));
  // Thousands of small files: read side by side on the pool, each into its
  // own slot; the first failure in name order is the one reported.
  std::vector<std::optional<CompileResult<std::string>>> texts(names.size());
  // Each task writes only its own slot, so no lock is needed; the loop below reads every slot
  // after parallel_for returns.
  rt::parallel_for(rt::current_blocking_pool(), names.size(),
                   [&](std::size_t i) { texts[i] = compile::read_utf8_file(assets_dir / (names[i] + ".yaml")); });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Checking in index order makes the reported failure the first in name order, not the first to
    // occur.
    VESK_TRY(auto text, std::move(*texts[i]));
    out.emplace_back(std::move(names[i]), std::move(text));
  }
  return out;
}

}  // namespace vesk::runtime::select
