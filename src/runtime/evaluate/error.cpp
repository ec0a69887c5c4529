/*
 * Turns an evaluation error into its one-line display text by putting each kind's payload inside a
 * fixed frame. The two helpers pull text out of whichever payload alternative is held. A payload
 * that does not match its kind shows as an empty slot instead of failing.
 */
#include "runtime/evaluate/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::evaluate {
namespace {

// Gives the display text of a wrapped T when the payload holds one, the plain string when it holds
// text, and an empty string for any other alternative.
template <class T>
std::string wrapped(const EvaluateError::Payload& p) {
  if (const T* e = std::get_if<T>(&p)) return e->display();
  if (const std::string* s = std::get_if<std::string>(&p)) return *s;
  return {};
}

// Only a string payload has text; a wrapped error or a TimedOut gives an empty string.
std::string text(const EvaluateError::Payload& p) {
  if (const std::string* s = std::get_if<std::string>(&p)) return *s;
  return {};
}

}  // namespace

std::string EvaluateError::display() const {
  switch (kind) {
    case Kind::Connection:
      return fmt::format("connection error: {}", wrapped<kind::connection::ConnectionError>(payload));
    case Kind::UnexpectedResult:
      return fmt::format("unexpected query result: {}", text(payload));
    case Kind::Command:
      return fmt::format("command error: {}", text(payload));
    case Kind::NoConnection:
      return fmt::format("condition '{}' requires a DB connection, but none is configured", text(payload));
    case Kind::Log:
      return fmt::format("log error: {}", wrapped<log::LogError>(payload));
    case Kind::Compile:
      return fmt::format("compile error: {}", wrapped<compile::CompileError>(payload));
    case Kind::ParseCompiledAsset:
      return fmt::format("failed to parse compiled asset: {}", text(payload));
    case Kind::NotSelect:
      return fmt::format("SQL query must be a single SELECT statement (read-only direct access): {}", text(payload));
    case Kind::Cache:
      return fmt::format("cache error: {}", text(payload));
    case Kind::Serialization:
      return fmt::format("serialization error: {}", text(payload));
    case Kind::SubprocessEnv:
      return fmt::format("subprocess env resolution error: {}", wrapped<subprocess::SubprocessEnvError>(payload));
    case Kind::Timeout: {
      const auto* t = std::get_if<TimedOut>(&payload);
      // A Timeout built from a bare string still displays, with the string as the condition and 0
      // seconds.
      return t ? fmt::format("condition '{}' timed out after {}s", t->condition, t->secs)
               : fmt::format("condition '{}' timed out after {}s", text(payload), 0);
    }
    case Kind::Runtime:
    case Kind::Interrupted:
      return text(payload);
  }
  // Reached only for a kind value outside the enumerators; it shows the text payload alone.
  return text(payload);
}

}  // namespace vesk::runtime::evaluate
