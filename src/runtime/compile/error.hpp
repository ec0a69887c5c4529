// The one error of compilation: loading the manifests, expanding origins,
// resolving references, checking the graph, writing and reading the compiled
// output. Later stages (evaluation, sync, status, export, serve) wrap it and
// show its text unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/kind/error.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace vesk::runtime::compile {

struct CompileError {
  // In the order of the variants; each shown as in display().
  enum class Type : std::uint8_t {
    Io,                 // "failed to read assets directory: {}" (reading and writing alike)
    Kind,               // the KindParseError's own text
    Unresolved,         // "unresolved reference: {} '{}' not found"
    Duplicate,          // "duplicate resource: {} '{}' defined more than once"
    Cycle,              // "dependency cycle detected involving '{}'"
    OriginExpansion,    // "origin expansion failed: {}"
    ManifestParse,      // "manifest.json parse error: {}"
    InvalidKindFilter,  // "invalid kind filter: '{}'. Valid values: Asset, Connection, Conditions, Sync"
    DbtCloud,           // "dbt Cloud API error: {}"
    AsyncRuntime,       // "failed to create async runtime: {}"
    Multiple,           // the errors' texts, one per line
  };

  // What Unresolved and Duplicate name: the kind text ("Connection", "Asset",
  // "Conditions", "Sync", "Identity", or "asset" for selections) and the name.
  struct Reference {
    std::string kind;
    std::string name;
  };

  using Payload = std::variant<std::string, IoError, kind::KindParseError, Reference, std::vector<CompileError>>;

  Type type = Type::Io;
  Payload payload;

  static CompileError io(IoError error);
  static CompileError io_text(std::string text);  // an I/O failure with no OS code behind it
  static CompileError from_kind(kind::KindParseError error);
  static CompileError unresolved(std::string kind, std::string name);
  static CompileError duplicate(std::string kind, std::string name);
  static CompileError cycle(std::string asset);
  static CompileError origin_expansion(std::string text);
  static CompileError manifest_parse(std::string text);
  static CompileError invalid_kind_filter(std::string filter);
  static CompileError dbt_cloud(std::string text);
  static CompileError async_runtime(std::string text);
  // Two or more errors kept as one, in order (nested lists stay nested).
  static CompileError multiple(std::vector<CompileError> errors);
  // One error as it is, several as Multiple; `errors` must not be empty.
  static CompileError gather(std::vector<CompileError> errors);

  // The text the user reads. Multiple joins its errors' texts with "\n"
  // (no final line break), so nested lists still give one error per line.
  std::string display() const;

  // Payload accessors; each is valid only for the variants named.
  const IoError& io_error() const;                      // Io
  const kind::KindParseError& kind_error() const;       // Kind
  const Reference& reference() const;                   // Unresolved, Duplicate
  const std::string& text() const;                      // Cycle and the text-carrying variants
  const std::vector<CompileError>& errors() const;      // Multiple

  friend bool operator==(const CompileError& a, const CompileError& b);
};

template <class T>
using CompileResult = Result<T, CompileError>;

}  // namespace vesk::runtime::compile
