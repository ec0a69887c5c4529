/*
 * Python entry that evaluates the selected resources under a target directory and returns the
 * outcome as JSON text. A failed evaluation becomes an exception, or the signal handler's
 * exception when Ctrl-C interrupted it.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/evaluate/entry.hpp"

namespace vesk::py {

// selectors is required while excludes defaults to an empty list; dry_run defaults to false.
static const FunctionSpec kEvaluateAll{"evaluate_all",
                                       {text("target_dir"), texts("selectors"), texts_or_empty("excludes"),
                                        optional_text("cache_dir"), flag("dry_run")}};

PyObject* py_evaluate_all(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kEvaluateAll, args, n, kw, [](const Args& a) -> EntryResult {
    const auto cache_dir = a.optional_text("cache_dir");
    SignalWatch signals;
    auto output = runtime::evaluate::evaluate_all(
        a.text("target_dir"), a.texts("selectors"), a.texts("excludes"),
        cache_dir ? std::optional<std::filesystem::path>(*cache_dir) : std::nullopt, a.flag("dry_run"),
        signals.check());
    // settle is applied only on failure; a completed evaluation is serialised even if a signal
    // arrived.
    if (!output) return signals.settle(std::unexpected(to_py_err(output.error())));
    return runtime::evaluate::evaluate_all_json(*output);
  });
}

}  // namespace vesk::py
