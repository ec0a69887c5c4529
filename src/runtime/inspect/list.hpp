// list_inspections: the newest inspection records of an asset as compact
// JSON, with their empty job lists back-filled from BigQuery first when a
// compiled output directory is given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/async.hpp"
#include "support/result.hpp"

namespace vesk::runtime::inspect::entry {

// The state directory is `vesk_dir` as given, else the configured one of
// the current directory. `runtime` runs the back-fill and is needed only
// with a `target_dir` (an empty text is a directory too). Errors: the
// listing's display text; a back-fill problem never fails the call.
TextResult<std::string> list_inspections(std::string_view asset_name, std::size_t limit,
                                         const std::optional<std::string>& target_dir, bool changed_only,
                                         const std::optional<std::string>& vesk_dir, rt::Runtime* runtime,
                                         const rt::InterruptCheck& interrupted = {});

}  // namespace vesk::runtime::inspect::entry
