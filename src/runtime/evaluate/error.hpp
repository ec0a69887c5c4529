// The one error of evaluating desired conditions and of the evaluation entry.
// Wrapped errors keep their own display text inside the fixed frame.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "runtime/compile/error.hpp"
#include "runtime/kind/connection/error.hpp"
#include "runtime/log/error.hpp"
#include "runtime/subprocess.hpp"
#include "support/result.hpp"

namespace vesk::runtime::evaluate {

struct EvaluateError {
  // In the order of the variants; each shown as in display().
  enum class Kind : std::uint8_t {
    Connection,          // "connection error: {}"
    UnexpectedResult,    // "unexpected query result: {}"
    Command,             // "command error: {}"
    NoConnection,        // "condition '{}' requires a DB connection, but none is configured"
    Log,                 // "log error: {}"
    Compile,             // "compile error: {}"
    ParseCompiledAsset,  // "failed to parse compiled asset: {}"
    NotSelect,           // "SQL query must be a single SELECT statement (read-only direct access): {}"
    Cache,               // "cache error: {}"
    Serialization,       // "serialization error: {}"
    SubprocessEnv,       // "subprocess env resolution error: {}"
    Timeout,             // "condition '{}' timed out after {}s"
    // Not an evaluation failure: the call could not create its async runtime.
    // Shown as the operating system's text alone.
    Runtime,
    // Not an evaluation failure either: the host interrupted the call.
    Interrupted,
  };

  struct TimedOut {
    std::string condition;
    std::uint64_t secs = 0;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };

  using Payload = std::variant<std::string, kind::connection::ConnectionError, log::LogError, compile::CompileError,
                               subprocess::SubprocessEnvError, TimedOut>;

  Kind kind = Kind::UnexpectedResult;
  Payload payload;

  static EvaluateError connection(kind::connection::ConnectionError e) { return {Kind::Connection, std::move(e)}; }
  static EvaluateError unexpected_result(std::string text) { return {Kind::UnexpectedResult, std::move(text)}; }
  static EvaluateError command(std::string text) { return {Kind::Command, std::move(text)}; }
  static EvaluateError no_connection(std::string condition) { return {Kind::NoConnection, std::move(condition)}; }
  static EvaluateError log(log::LogError e) { return {Kind::Log, std::move(e)}; }
  static EvaluateError compile(compile::CompileError e) { return {Kind::Compile, std::move(e)}; }
  static EvaluateError parse_compiled_asset(std::string text) { return {Kind::ParseCompiledAsset, std::move(text)}; }
  static EvaluateError not_select(std::string text) { return {Kind::NotSelect, std::move(text)}; }
  static EvaluateError cache(std::string text) { return {Kind::Cache, std::move(text)}; }
  static EvaluateError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static EvaluateError subprocess_env(subprocess::SubprocessEnvError e) { return {Kind::SubprocessEnv, std::move(e)}; }
  static EvaluateError timeout(std::string condition, std::uint64_t secs) {
    return {Kind::Timeout, TimedOut{std::move(condition), secs}};
  }
  static EvaluateError runtime(std::string os_text) { return {Kind::Runtime, std::move(os_text)}; }
  static EvaluateError interrupted() { return {Kind::Interrupted, std::string("interrupted")}; }

  std::string display() const;
  friend bool operator==(const EvaluateError&, const EvaluateError&) = default;
};

template <class T>
using EvaluateResult = Result<T, EvaluateError>;

}  // namespace vesk::runtime::evaluate
