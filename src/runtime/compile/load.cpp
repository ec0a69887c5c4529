#include "runtime/compile/load.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "runtime/select.hpp"
#include "support/fs.hpp"
#include "support/parallel.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::compile {
namespace {

namespace stdfs = std::filesystem;

CompileError io_from(const std::error_code& ec) { return CompileError::io(io_error_from_code(ec)); }

// The text after the last "." of a file name; none when there is no dot, or
// when the only dot starts the name (".yaml" has no extension).
std::optional<std::string_view> extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool is_manifest_file(std::string_view file_name) {
  const auto ext = extension_of(file_name);
  return ext && (*ext == "yaml" || *ext == "yml");
}

// A whole file as UTF-8 text; anything else is an I/O failure.
CompileResult<std::string> read_text(const stdfs::path& file) {
  VESK_TRY(auto text, fs::read_file(file), CompileError::io);
  if (!is_valid_utf8(text)) return std::unexpected(CompileError::io_text("stream did not contain valid UTF-8"));
  return text;
}

// The entries of `dir`, sorted by name in byte order.
CompileResult<std::vector<stdfs::path>> sorted_entries(const stdfs::path& dir) {
  std::vector<stdfs::path> entries;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(io_from(ec));
  // One parent for all, so the full paths order as the names do; std::string
  // compares bytes as unsigned values.
  std::sort(entries.begin(), entries.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.native() < b.native(); });
  return entries;
}

}  // namespace

CompileResult<std::vector<kind::VeskKind>> load_resources(const stdfs::path& resources_dir,
                                                          boost::asio::thread_pool* pool) {
  struct stat info {};
  if (resources_dir.native().find('\0') != std::string::npos || ::stat(resources_dir.c_str(), &info) != 0)
    return std::unexpected(
        CompileError::io_text(fmt::format("assets directory not found: {}", resources_dir.native())));

  // The walk only lists; reading and parsing, the bulk of the work, is
  // spread over the pool, each file into its own slot.
  std::vector<stdfs::path> files;
  std::unordered_set<std::string> visited;
  const auto walked = walk_manifest_files(resources_dir, files, visited);

  struct Loaded {
    std::optional<CompileError> io;     // ends the load
    std::optional<CompileError> parse;  // collected
    std::vector<kind::VeskKind> documents;
  };
  std::vector<Loaded> loaded(files.size());
  rt::parallel_for(pool, files.size(), [&](std::size_t i) {
    auto text = read_text(files[i]);
    if (!text) {
      loaded[i].io = std::move(text).error();
      return;
    }
    auto parsed = kind::parse_kinds(*text);
    if (!parsed)
      loaded[i].parse = CompileError::from_kind(std::move(parsed).error());
    else
      loaded[i].documents = std::move(*parsed);
  });

  // Back in walk order: the first I/O failure wins, even over the walk's own
  // failure after it; parse errors gather up to there.
  std::vector<kind::VeskKind> documents;
  std::vector<CompileError> errors;
  for (auto& file : loaded) {
    if (file.io) return std::unexpected(std::move(*file.io));
    if (file.parse) {
      errors.push_back(std::move(*file.parse));
      continue;
    }
    std::move(file.documents.begin(), file.documents.end(), std::back_inserter(documents));
  }
  VESK_CHECK(walked);
  if (!errors.empty()) return std::unexpected(CompileError::gather(std::move(errors)));
  return documents;
}

CompileResult<void> walk_manifest_files(const stdfs::path& dir, std::vector<stdfs::path>& files,
                                        std::unordered_set<std::string>& visited) {
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(dir, ec);
  if (ec) return std::unexpected(io_from(ec));
  if (!visited.insert(canonical.native()).second) return {};

  VESK_TRY(const auto entries, sorted_entries(dir));
  for (const auto& entry : entries) {
    if (stdfs::is_directory(entry, ec)) {  // follows links; a failure counts as "not a directory"
      VESK_CHECK(walk_manifest_files(entry, files, visited));
      continue;
    }
    if (is_manifest_file(entry.filename().native())) files.push_back(entry);
  }
  return {};
}

CompileResult<std::vector<std::string>> resolve_compiled_asset_names(const stdfs::path& target_dir,
                                                                     std::span<const std::string> selectors,
                                                                     std::span<const std::string> excludes) {
  VESK_TRY(auto graph_text, fs::read_file(target_dir / "graph.json"), CompileError::io);
  if (selectors.empty() && excludes.empty()) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(target_dir / "assets", ec);
    if (ec) return std::unexpected(io_from(ec));
    // An entry that cannot be read ends the listing early rather than failing it.
    for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string file_name = it->path().filename().native();
      const auto ext = extension_of(file_name);
      if (!ext || *ext != "yaml" || !is_valid_utf8(file_name)) continue;
      names.emplace_back(file_name, 0, file_name.size() - ext->size() - 1);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  VESK_TRY(auto graph, read_graph_json(graph_text),
           [](const ReadError& e) { return CompileError::manifest_parse(e.display()); });
  VESK_TRY(auto names, select::select_assets(graph, selectors, excludes),
           [](const select::SelectError& e) { return CompileError::unresolved("asset", e.display()); });
  return names;
}

CompileResult<std::vector<std::pair<std::string, std::string>>> load_compiled_assets(
    const stdfs::path& target_dir, std::span<const std::string> selectors, std::span<const std::string> excludes) {
  VESK_TRY(auto names, resolve_compiled_asset_names(target_dir, selectors, excludes));
  const stdfs::path assets_dir = target_dir / "assets";
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (auto& name : names) {
    // Names from a hand-edited graph.json must not lead out of `assets/`.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected(
          CompileError::io_text(fmt::format("invalid asset name '{}': it is not a file name", utf8_lossy(name))));
    VESK_TRY(auto text, read_text(assets_dir / (name + ".yaml")));
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

CompileResult<DependencyGraph> load_graph(const stdfs::path& target_dir) {
  VESK_TRY(auto text, fs::read_file(target_dir / "graph.json"), CompileError::io);
  VESK_TRY(auto graph, read_graph_json(text),
           [](const ReadError& e) { return CompileError::manifest_parse(e.display()); });
  return graph;
}

}  // namespace vesk::runtime::compile
