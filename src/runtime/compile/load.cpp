#include "runtime/compile/load.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/parallel.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::compile {
namespace {

namespace stdfs = std::filesystem;

CompileError io_from(const std::error_code& ec) { return CompileError::io(io_error_from_code(ec)); }

bool is_manifest_file(std::string_view file_name) {
  const auto ext = file_extension(file_name);
  return ext && (*ext == "yaml" || *ext == "yml");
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

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

CompileResult<std::string> read_utf8_file(const stdfs::path& file) {
  VESK_TRY(auto text, fs::read_file(file), CompileError::io);
  if (!is_valid_utf8(text)) return std::unexpected(CompileError::io_text("stream did not contain valid UTF-8"));
  return text;
}

CompileResult<std::vector<kind::VeskKind>> load_resources(const stdfs::path& resources_dir,
                                                          rt::BlockingPool* pool) {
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
    auto text = read_utf8_file(files[i]);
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

CompileResult<DependencyGraph> load_graph(const stdfs::path& target_dir) {
  VESK_TRY(auto text, fs::read_file(target_dir / "graph.json"), CompileError::io);
  VESK_TRY(auto graph, read_graph_json(text),
           [](const ReadError& e) { return CompileError::manifest_parse(e.display()); });
  return graph;
}

}  // namespace vesk::runtime::compile
