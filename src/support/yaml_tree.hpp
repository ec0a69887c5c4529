// Reading YAML text into document trees, one document at a time.
//
// The text is parsed through yaml-cpp's event interface, so the tree keeps
// what yaml-cpp's own nodes lose: whether a scalar was plain, explicit tags,
// every entry of a mapping (duplicates too), and each node's position. A
// document is parsed only when it is asked for, so a caller that checks each
// document before asking for the next reports an earlier document's fault
// even when a later document is not valid YAML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/tree.hpp"

namespace vesk {

// The longest implicit key the block reader takes, in bytes as written (quotes
// included); YAML bounds a simple key to 1024 characters, and longer ones go
// to yaml-cpp. The YAML writer writes longer keys as explicit keys.
inline constexpr std::size_t kMaxImplicitKeyBytes = 1000;

// Aliases let a small text stand for a huge one: a long text or a big
// subtree named again and again, levels of aliases multiplying each other.
// The tree stores an aliased node once, but whoever reads it out (a record,
// a written file) gets every copy. So a stream counts what its aliases stand
// for, a node as kAliasNodeCost bytes plus the bytes of its scalar text
// (nested aliases counted in full), over all its documents, and refuses the
// alias that takes the count past alias_expansion_limit(the text's size).
inline constexpr std::uint64_t kAliasNodeCost = 8;
// 4 MiB plus 16 times the text's own size: manifests that share a list or a
// query through an anchor stay far below it.
std::uint64_t alias_expansion_limit(std::size_t text_size);

class YamlStream {
 public:
  // The text must be UTF-8 (a byte order mark is allowed); otherwise every
  // call of next_document() reports where the first ill-formed byte is.
  explicit YamlStream(std::string text);
  ~YamlStream();
  YamlStream(YamlStream&&) noexcept;
  YamlStream& operator=(YamlStream&&) noexcept;

  // The next document; nullopt at the end of the stream. A text that is empty
  // or holds only comments has no document at all, while a document that is
  // empty (a "---" line with nothing after it) is a document with a null root.
  // A syntax error, too deep a nesting, an alias to a node that contains it
  // or aliases that stand for too much (see above) is an error; after an
  // error every further call returns the same error.
  ReadResult<std::optional<Document>> next_document();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Exactly one document, or none (nullopt) for a text without any; a second
// document is an error. A text in the block form the YAML writer emits is
// read by read_block_yaml, any other through yaml-cpp.
ReadResult<std::optional<Document>> read_single_yaml_document(std::string text);

// The tree of a text in the block form the YAML writer emits (block
// collections, keys and texts double-quoted on one line, plain words, "{}"
// and "[]"), node for node and position for position as yaml-cpp reads it;
// nullopt for any other text, which is then yaml-cpp's to read. It reads a
// compiled asset about ten times faster than yaml-cpp does.
std::optional<Document> read_block_yaml(std::string_view text);

}  // namespace vesk
