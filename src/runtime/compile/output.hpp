// Writing the compiled output: one YAML file per asset in `assets/` of the
// target directory, then `graph.json` beside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "support/blocking_pool.hpp"

#include "runtime/compile/compiled_asset.hpp"
#include "runtime/compile/error.hpp"

namespace vesk::runtime::compile {

// The longest asset name whose file names (the name and ".yaml" for the
// compiled asset, ".json" for its cache entries) fit the 255-byte limit of
// file systems.
inline constexpr std::size_t kMaxAssetFileNameBytes = 250;

// Whether `name` can name a file inside `assets/` and the asset's state
// files: not empty, not ".", without "/", "\", ".." or a NUL byte, at most
// kMaxAssetFileNameBytes long. Fails with a Kind validation error of kind
// Asset ("invalid spec for kind Asset: ...").
CompileResult<void> check_asset_file_name(std::string_view name);

// Writes the compiled output of `output` into `target_dir`:
//   1. every asset name is checked first, so a refused name writes nothing;
//   2. `assets/` is created with its parents (mode 0777 less the umask);
//   3. each asset's file `<name>.yaml`, in list order, then `graph.json`
//      (pretty JSON, two-space indentation), are staged as temporary files,
//      flushed to disk together, then each renamed over its destination; a
//      file that holds its new content already is left as it is.
// A reader never sees a torn file, and a failure before the renames (a
// writer error, a full disk) leaves the previous output as it was. Nothing
// is removed: files of assets no longer produced stay. An I/O failure is
// `Io` ("failed to read assets directory: {}"). The files are rendered and
// staged on `pool` (and the calling thread) when one is given.
CompileResult<void> write_output(const CompileOutput& output, const std::filesystem::path& target_dir,
                                 rt::BlockingPool* pool = nullptr);

}  // namespace vesk::runtime::compile
