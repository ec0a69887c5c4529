// The spec of a Sync resource: up to three command steps (an optional `pre`,
// the `run` step, an optional `post`) that bring a drifted asset back. The
// same tables read it from manifests (typed) and from compiled assets
// (direct), and write it into compiled assets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.hpp"
#include "runtime/duration_codec.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/heap_optional.hpp"
#include "support/record.hpp"

namespace vesk::runtime::kind {

enum class StepType { Command };

struct SyncStep {
  StepType type = StepType::Command;
  std::vector<std::string> args;  // the program, then its arguments; no shell
  subprocess::EnvMap env;         // laid over the child's inherited environment
  std::optional<std::string> identity;  // carried; no effect on how the step runs
  std::optional<Duration> timeout;

  // `label` is the step's key ("pre", "run", "post"): an empty `args` first,
  // then the `env` names, as a validation error of kind Sync.
  KindResult<void> validate(std::string_view label) const;

  friend bool operator==(const SyncStep&, const SyncStep&) = default;
};

struct SyncSpec {
  // The optional steps on the heap: most syncs have neither, and serve keeps
  // a spec per onDrift entry of every asset for its whole run.
  HeapOptional<SyncStep> pre;
  SyncStep run;
  HeapOptional<SyncStep> post;
  std::optional<std::string> identity;  // carried; no effect on how the steps run
  std::optional<Duration> timeout;      // for every step without a time-out of its own

  // The steps in the order pre, run, post, each with its key as the label;
  // the first broken rule.
  KindResult<void> validate() const;

  // How long `step` (one of this spec's steps, or a copy of one) may run: its
  // own time-out, else this spec's, else `default_timeout`.
  Duration step_timeout(const SyncStep& step, const Duration& default_timeout) const;

  friend bool operator==(const SyncSpec&, const SyncSpec&) = default;
};

}  // namespace vesk::runtime::kind

template <>
constexpr auto vesk::record_enum<vesk::runtime::kind::StepType>() {
  return enumeration(named(vesk::runtime::kind::StepType::Command, "Command"));
}

// Written in declared order: `env` always (empty as {}), absent `identity`
// and `timeout` left out.
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::SyncStep>() {
  using T = vesk::runtime::kind::SyncStep;
  return fields("struct SyncStep", required("type", &T::type), required("args", &T::args),
                with_default("env", &T::env), optional("identity", &T::identity), optional("timeout", &T::timeout));
}

// Written in declared order: absent `pre` and `post` as null, absent
// `identity` and `timeout` left out.
template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::SyncSpec>() {
  using T = vesk::runtime::kind::SyncSpec;
  return fields("struct SyncSpec", optional("pre", &T::pre).write_null_when_absent(), required("run", &T::run),
                optional("post", &T::post).write_null_when_absent(), optional("identity", &T::identity),
                optional("timeout", &T::timeout));
}
