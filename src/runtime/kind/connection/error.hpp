// The one error of opening warehouse connections and of their operations.
#pragma once

#include <expected>
#include <string>

#include "support/result.hpp"

namespace vesk::runtime::kind::connection {

struct ConnectionError {
  enum class Kind {
    UnsupportedAdapter,  // "unsupported adapter type: {}"
    MissingField,        // "missing required field '{}' in profile output"
    Auth,                // "authentication failed: {}"
    Query,               // "query failed: {}"
    Http,                // "http error: {}"
  };
  Kind kind = Kind::Query;
  std::string text;

  static ConnectionError unsupported_adapter(std::string text) { return {Kind::UnsupportedAdapter, std::move(text)}; }
  static ConnectionError missing_field(std::string key) { return {Kind::MissingField, std::move(key)}; }
  static ConnectionError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ConnectionError query(std::string text) { return {Kind::Query, std::move(text)}; }
  static ConnectionError http(std::string text) { return {Kind::Http, std::move(text)}; }

  std::string display() const;
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

template <class T>
using ConnResult = Result<T, ConnectionError>;

}  // namespace vesk::runtime::kind::connection
