#include "runtime/compile/output.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "runtime/compile/graph.hpp"
#include "runtime/compile/staged_write.hpp"
#include "runtime/kind/kind.hpp"
#include "support/fs.hpp"
#include "support/parallel.hpp"

namespace vesk::runtime::compile {

CompileResult<void> check_asset_file_name(std::string_view name) {
  // The manifest rules refuse these names already; names that compilation
  // makes itself (from origins, generated resources) meet the check here,
  // where the name becomes a path.
  const auto refuse = [](std::string message) {
    return std::unexpected(CompileError::from_kind(kind::KindParseError::validation("Asset", std::move(message))));
  };
  if (name.empty()) return refuse("metadata.name must not be empty");
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || name.find("..") != std::string_view::npos)
    return refuse("metadata.name must not contain '/', '\\', '..' or a NUL byte: it names the compiled asset file");
  // "." is a file name of its own: the directory it stands in. The manifest
  // rules let it through, but none of the asset's state files can take it.
  if (name == ".")
    return refuse("metadata.name must not be '.': it names the compiled asset file and its cache files");
  // With ".yaml" (the compiled asset) and ".json" (its cache entries) the
  // file names must fit the usual 255-byte limit of a name.
  if (name.size() > kMaxAssetFileNameBytes)
    return refuse(fmt::format(
        "metadata.name must not be longer than {} bytes: '{}' ({} bytes) names the compiled asset file and its cache files",
        kMaxAssetFileNameBytes, name, name.size()));
  return {};
}

CompileResult<void> write_output(const CompileOutput& output, const std::filesystem::path& target_dir,
                                 rt::BlockingPool* pool) {
  VESK_CHECK(fs::refuse_nul(target_dir.native(), "target directory"), CompileError::io);
  for (const auto& asset : output.assets) VESK_CHECK(check_asset_file_name(asset.metadata.name));

  const std::filesystem::path assets_dir = target_dir / "assets";
  std::error_code ec;
  std::filesystem::create_directories(assets_dir, ec);
  if (ec) return std::unexpected(CompileError::io(io_error_from_code(ec)));

  // Every file is staged before any is replaced: a failure up to commit()
  // leaves the previous output as it was (the staged files are removed).
  //
  // Rendering a file and comparing it with the one on disk spread over the
  // pool; creating the temporaries stays on this thread: creations in one
  // directory serialise in the file system anyway, and contend badly when
  // several threads try. Chunks bound the texts held at once.
  constexpr std::size_t kChunk = 1024;
  struct Rendered {
    TextResult<std::string> text = std::string();
    bool unchanged = false;
  };
  std::vector<Rendered> rendered;
  StagedWrite files;
  for (std::size_t begin = 0; begin < output.assets.size(); begin += kChunk) {
    const std::size_t count = std::min(kChunk, output.assets.size() - begin);
    rendered.assign(count, Rendered{});
    rt::parallel_for(pool, count, [&](std::size_t i) {
      const auto& asset = output.assets[begin + i];
      rendered[i].text = compiled_asset_yaml(asset);
      if (!rendered[i].text) return;
      auto current = fs::read_file(assets_dir / (asset.metadata.name + ".yaml"));
      rendered[i].unchanged = current && *current == *rendered[i].text;
    });
    for (std::size_t i = 0; i < count; ++i) {
      VESK_TRY(auto text, std::move(rendered[i].text),
               [](TextError e) { return CompileError::from_kind(kind::KindParseError::yaml(std::move(e.text))); });
      if (rendered[i].unchanged) continue;
      VESK_CHECK(files.stage(assets_dir / (output.assets[begin + i].metadata.name + ".yaml"), text),
                 CompileError::io);
    }
  }
  VESK_CHECK(files.stage_if_changed(target_dir / "graph.json", graph_json_text(output.graph)), CompileError::io);
  VESK_CHECK(files.commit(), CompileError::io);
  return {};
}

}  // namespace vesk::runtime::compile
