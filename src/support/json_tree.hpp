// Reading JSON text into the same document tree as YAML, through
// nlohmann-json's SAX interface: objects keep every member in order
// (duplicates too, for the record mapper to judge), strings are quoted texts,
// numbers, booleans and null are typed, and every node has its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk {

// Whether the lists and objects of a JSON text nest deeper than `limit`,
// judged on the bytes alone (brackets inside strings do not count), so that a
// text from a peer or a program is refused before any recursive reader or
// writer (nlohmann-json's copies and dumps recurse per level) sees it.
bool json_nested_deeper_than(std::string_view text, std::size_t limit);

// One JSON value; anything after it but white space is an error, as is
// invalid UTF-8 in a string. Errors carry the line and column of the fault.
ReadResult<Document> read_json_tree(std::string_view text);

// What of a large JSON text to build: a table of shapes, each describing one
// value. A value whose shape is `kAll` is built whole. An object of any other
// shape keeps the members whose key the shape lists (each with the listed
// shape), or, with `each` set, every member with that shape; the value of any
// other key is parsed but never built, nor is its key. An array of such a
// shape keeps no element. Scalars are built whatever their shape.
struct JsonShape {
  static constexpr std::uint32_t kAll = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNone = 0xFFFFFFFEu;
  std::vector<std::pair<std::string_view, std::uint32_t>> keys;  // key, shape index
  std::uint32_t each = kNone;                                    // shape of every member, kNone: none
};

// read_json_tree, building only what `shapes` (shape 0 for the root value)
// keeps. Syntax errors anywhere in the text are still errors, with their
// positions; positions of the built nodes are those of the whole text.
ReadResult<Document> read_json_tree_pruned(std::string_view text, const std::vector<JsonShape>& shapes);

enum class JsonLayout { Compact, Pretty };

// The one way JSON is written: invalid UTF-8 replaced, Pretty with two-space
// indentation and no final line break.
std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout);
std::string dump_json(const nlohmann::json& value, JsonLayout layout);

}  // namespace vesk
