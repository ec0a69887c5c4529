// Reading JSON text into the same document tree as YAML, through
// nlohmann-json's SAX interface: objects keep every member in order
// (duplicates too, for the record mapper to judge), strings are quoted texts,
// numbers, booleans and null are typed, and every node has its position.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "support/tree.hpp"

namespace vesk {

// One JSON value; anything after it but white space is an error, as is
// invalid UTF-8 in a string. Errors carry the line and column of the fault.
ReadResult<Document> read_json_tree(std::string_view text);

enum class JsonLayout { Compact, Pretty };

// The one way JSON is written: invalid UTF-8 replaced, Pretty with two-space
// indentation and no final line break.
std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout);
std::string dump_json(const nlohmann::json& value, JsonLayout layout);

}  // namespace vesk
