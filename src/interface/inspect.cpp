/*
 * Python entry points for asset status and the listing of inspections. Each declares its arguments
 * in a FunctionSpec, and `entry` parses the call against that spec before it runs a lambda that
 * reads the parsed Args. asset_status turns its optional directory texts into paths and converts
 * the runtime's status result with to_entry. list_inspections asks for the shared runtime only
 * when a target directory is given, and runs the listing under a SignalWatch whose check is passed
 * into the runtime call.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/inspect/list.hpp"
#include "runtime/status.hpp"
#include "support/async.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::py {

// The spec fixes the names and order the Python call accepts: `excludes` may be left out, and the
// four directories are optional texts.
static const FunctionSpec kAssetStatus{"asset_status",
                                       {text("target_dir"), texts("selectors"), texts_or_empty("excludes"),
                                        optional_text("cache_dir"), optional_text("db_path"),
                                        optional_text("logs_dir"), optional_text("suspended_dir")}};
// `limit` falls back to 5 when the caller does not pass it.
static const FunctionSpec kListInspections{"list_inspections",
                                           {text("asset_name"), count_or("limit", 5), optional_text("target_dir"),
                                            flag("changed_only"), optional_text("vesk_dir")}};

PyObject* py_asset_status(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kAssetStatus, args, n, kw, [](const Args& a) {
    // An absent optional text stays absent instead of becoming an empty path, so the status code
    // can tell "not given" apart from a given directory.
    const auto path = [&](std::string_view name) -> std::optional<std::filesystem::path> {
      if (auto text = a.optional_text(name)) return std::filesystem::path(*text);
      return std::nullopt;
    };
    return to_entry(runtime::status::asset_status_entry(a.text("target_dir"), a.texts("selectors"),
                                                        a.texts("excludes"), path("cache_dir"), path("db_path"),
                                                        path("logs_dir"), path("suspended_dir")));
  });
}

PyObject* py_list_inspections(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kListInspections, args, n, kw, [](const Args& a) -> EntryResult {
    const auto target_dir = a.optional_text("target_dir");
    // The back-fill runs on the module's shared runtime: a failed creation of
    // it is an internal fault, not an ordinary error of the call.
    rt::Runtime* runtime = nullptr;
    // Without a target directory there is no back-fill, so `runtime` stays null and the shared
    // runtime is not requested for this call.
    if (target_dir) {
      auto shared = rt::shared_runtime();
      if (!shared) return std::unexpected(to_py_err(shared.error()));
      runtime = *shared;
    }
    // The watch is created before the listing, so its check covers the whole call; on failure the
    // error passes through `signals.settle` before it is returned.
    SignalWatch signals;
    auto listed = runtime::inspect::entry::list_inspections(a.text("asset_name"), a.count("limit"), target_dir,
                                                            a.flag("changed_only"), a.optional_text("vesk_dir"),
                                                            runtime, signals.check());
    if (!listed) return signals.settle(std::unexpected(to_py_err(listed.error())));
    // On success the listed value is moved out of the result and returned as it is.
    return std::move(*listed);
  });
}

}  // namespace vesk::py
