/*
 * Builds CompileError values and turns them into the text users read and into comparisons. Each
 * named constructor pairs a Type with its payload alternative through make, and the accessors read
 * that alternative back with std::get, which throws std::bad_variant_access when asked for an
 * alternative the error does not hold. display formats one line per error, flattening Multiple
 * through append_display, and operator== compares by type and then mostly by displayed text.
 */
#include "runtime/compile/error.hpp"

#include <fmt/format.h>

namespace vesk::runtime::compile {
namespace {

CompileError make(CompileError::Type type, CompileError::Payload payload) {
  CompileError e;
  e.type = type;
  e.payload = std::move(payload);
  return e;
}

// Depth-first flattening: each leaf gets a newline before it unless it is the first written,
// tracked through `first`, which is shared across the recursion. So Multiple{A, Multiple{B, C}}
// gives "A\nB\nC" with no trailing break, and an empty Multiple writes nothing.
void append_display(std::string& out, bool& first, const CompileError& e) {
  if (e.type != CompileError::Type::Multiple) {
    if (!first) out += '\n';
    first = false;
    out += e.display();
    return;
  }
  for (const auto& inner : e.errors()) append_display(out, first, inner);
}

}  // namespace

CompileError CompileError::io(IoError error) { return make(Type::Io, std::move(error)); }
CompileError CompileError::io_text(std::string text) { return make(Type::Io, io_error_other(std::move(text))); }
CompileError CompileError::from_kind(kind::KindParseError error) { return make(Type::Kind, std::move(error)); }
CompileError CompileError::unresolved(std::string kind, std::string name) {
  return make(Type::Unresolved, Reference{std::move(kind), std::move(name)});
}
CompileError CompileError::duplicate(std::string kind, std::string name) {
  return make(Type::Duplicate, Reference{std::move(kind), std::move(name)});
}
CompileError CompileError::cycle(std::string asset) { return make(Type::Cycle, std::move(asset)); }
CompileError CompileError::origin_expansion(std::string text) { return make(Type::OriginExpansion, std::move(text)); }
CompileError CompileError::manifest_parse(std::string text) { return make(Type::ManifestParse, std::move(text)); }
CompileError CompileError::invalid_kind_filter(std::string filter) {
  return make(Type::InvalidKindFilter, std::move(filter));
}
CompileError CompileError::dbt_cloud(std::string text) { return make(Type::DbtCloud, std::move(text)); }
CompileError CompileError::async_runtime(std::string text) { return make(Type::AsyncRuntime, std::move(text)); }
CompileError CompileError::multiple(std::vector<CompileError> errors) {
  return make(Type::Multiple, std::move(errors));
}

// A single error is unwrapped so it displays and compares as itself rather than as a one-item
// Multiple. With zero errors the call falls through to an empty Multiple, whose display is empty.
CompileError CompileError::gather(std::vector<CompileError> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  return multiple(std::move(errors));
}

// Each accessor throws std::bad_variant_access when the payload holds another alternative, so
// check `type` first.
const IoError& CompileError::io_error() const { return std::get<IoError>(payload); }
const kind::KindParseError& CompileError::kind_error() const { return std::get<kind::KindParseError>(payload); }
const CompileError::Reference& CompileError::reference() const { return std::get<Reference>(payload); }
const std::string& CompileError::text() const { return std::get<std::string>(payload); }
const std::vector<CompileError>& CompileError::errors() const { return std::get<std::vector<CompileError>>(payload); }

std::string CompileError::display() const {
  switch (type) {
    case Type::Io: return fmt::format("failed to read assets directory: {}", io_error().display());
    case Type::Kind: return kind_error().display();
    case Type::Unresolved:
      return fmt::format("unresolved reference: {} '{}' not found", reference().kind, reference().name);
    case Type::Duplicate:
      return fmt::format("duplicate resource: {} '{}' defined more than once", reference().kind, reference().name);
    case Type::Cycle: return fmt::format("dependency cycle detected involving '{}'", text());
    case Type::OriginExpansion: return fmt::format("origin expansion failed: {}", text());
    case Type::ManifestParse: return fmt::format("manifest.json parse error: {}", text());
    case Type::InvalidKindFilter:
      return fmt::format("invalid kind filter: '{}'. Valid values: Asset, Connection, Conditions, Sync", text());
    case Type::DbtCloud: return fmt::format("dbt Cloud API error: {}", text());
    case Type::AsyncRuntime: return fmt::format("failed to create async runtime: {}", text());
    case Type::Multiple: {
      std::string out;
      bool first = true;
      append_display(out, first, *this);
      return out;
    }
  }
  // Reached only for a Type value outside the enumerators, which gives empty text.
  return {};
}

// Multiple compares its lists element by element through this same operator, so the nesting must
// match as well as the texts. Io also compares OS codes, because two failures can show the same
// text with different codes. Every other type compares by displayed text only, so two Kind errors
// with identical text are equal.
bool operator==(const CompileError& a, const CompileError& b) {
  if (a.type != b.type) return false;
  if (a.type == CompileError::Type::Multiple) return a.errors() == b.errors();
  if (a.type == CompileError::Type::Io) return a.io_error().code == b.io_error().code && a.display() == b.display();
  return a.display() == b.display();
}

}  // namespace vesk::runtime::compile
