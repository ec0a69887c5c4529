/*
 * Python entry points for building and running sync proposals. propose_sync runs the runtime's
 * proposal step under a SignalWatch and serializes the proposals to JSON. execute_sync_proposal
 * first obtains the shared runtime, then runs one proposal text on it, also watched for signals,
 * and returns compact JSON. Both turn the optional cache_dir text into a path with optional_path.
 */
#include "interface/entries.hpp"
#include "interface/entry.hpp"
#include "runtime/sync/proposal.hpp"
#include "support/async.hpp"

namespace vesk::py {
namespace {

// An absent text maps to an absent path, never to an empty one.
std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
}

}  // namespace

// `excludes` may be left out, and `stages` and `cache_dir` are optional texts; `sync_type` is
// required.
static const FunctionSpec kProposeSync{"propose_sync",
                                       {text("target_dir"), texts("selectors"), text("sync_type"),
                                        texts_or_empty("excludes"), optional_text("stages"),
                                        optional_text("cache_dir")}};
// `force` is a flag; the proposal is taken as a JSON text, as returned by propose_sync.
static const FunctionSpec kExecuteSyncProposal{"execute_sync_proposal",
                                               {text("proposal_json"), text("sync_type"), optional_text("stages"),
                                                optional_text("cache_dir"), flag("force")}};

PyObject* py_propose_sync(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kProposeSync, args, n, kw, [](const Args& a) -> EntryResult {
    SignalWatch signals;
    // The watch's check is handed to the runtime, so the proposal step can observe a signal that
    // arrives while it runs.
    auto proposals = runtime::sync::entry::propose_sync(a.text("target_dir"), a.texts("selectors"),
                                                        a.text("sync_type"), a.texts("excludes"),
                                                        a.optional_text("stages"),
                                                        optional_path(a.optional_text("cache_dir")), signals.check());
    // A failure passes through `signals.settle` before it is returned, as in
    // execute_sync_proposal.
    if (!proposals) return signals.settle(std::unexpected(to_py_err(proposals.error())));
    // On success the proposals are serialized by the runtime's own converter; nothing is returned
    // beyond that JSON.
    return runtime::sync::proposals_to_json(*proposals);
  });
}

PyObject* py_execute_sync_proposal(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return entry(kExecuteSyncProposal, args, n, kw, [](const Args& a) -> EntryResult {
    // The sync runs on the module's shared runtime: a failed creation of it
    // is an internal fault, not an ordinary error of the call.
    auto shared = rt::shared_runtime();
    if (!shared) return std::unexpected(to_py_err(shared.error()));
    SignalWatch signals;
    // `**shared` unwraps the result and then the runtime pointer it holds; the runtime is obtained
    // before the watch is created.
    auto result = runtime::sync::entry::execute_sync_proposal(**shared, a.text("proposal_json"), a.text("sync_type"),
                                                              a.optional_text("stages"),
                                                              optional_path(a.optional_text("cache_dir")),
                                                              a.flag("force"), signals.check());
    if (!result) return signals.settle(std::unexpected(to_py_err(result.error())));
    // The result is moved into the compact JSON conversion, since it is not used afterwards.
    return runtime::sync::to_compact_json(std::move(*result));
  });
}

}  // namespace vesk::py
