#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/status.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::py {

static const FunctionSpec kAssetStatus{"asset_status",
                                       {text("target_dir"), texts("selectors"), texts_or_empty("excludes"),
                                        optional_text("cache_dir"), optional_text("db_path"),
                                        optional_text("logs_dir"), optional_text("suspended_dir")}};
static const FunctionSpec kListInspections{"list_inspections",
                                           {text("asset_name"), count_or("limit", 5), optional_text("target_dir"),
                                            flag("changed_only"), optional_text("vesk_dir")}};

PyObject* py_asset_status(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kAssetStatus, args, n, kw, [](const Args& a) {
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
  return entry(kListInspections, args, n, kw, [](const Args&) { return not_available("list_inspections"); });
}

}  // namespace vesk::py
