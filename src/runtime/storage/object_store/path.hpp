// Object paths: a key text ("locks/orders.lock"), behind an optional prefix,
// split at "/" with empty segments dropped, each segment percent-encoded:
// every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX, and a segment "." or
// ".." is encoded whole, so no name can climb out of its place or collide
// with another after the store's own path handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::runtime::storage::object_store {

// A byte RFC 3986 leaves as it is: A-Z a-z 0-9 - . _ ~
bool is_unreserved(unsigned char c);

// Every byte but the unreserved ones (and "/" with `keep_slash`) as %XX,
// upper-case hexadecimal.
std::string percent_encode(std::string_view text, bool keep_slash = false);

std::string encode_segment(std::string_view segment);

// The inverse of encode_segment; nullopt for text that is no encoding.
std::optional<std::string> decode_segment(std::string_view segment);

// The object path of `key_text` below `prefix`.
std::string object_path(const std::optional<std::string>& prefix, std::string_view key_text);

// The last segment of a path, decoded; nullopt when it does not decode.
std::optional<std::string> last_segment(std::string_view path);

}  // namespace vesk::runtime::storage::object_store
