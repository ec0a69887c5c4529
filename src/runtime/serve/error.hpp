// The one error of serve and halt; its display text is what the caller sees.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vesk::runtime::serve {

struct ServeError {
  // In this order; each kind's display text beside it.
  enum class Kind {
    Compile,   // "compile error: {}"
    Evaluate,  // "evaluate error: {}"
    Io,        // "io error: {}"
    Sync,      // "sync error: {}"
    Parse,     // "parse error: {}"
    Storage,   // "storage error: {}"
  };
  Kind kind = Kind::Io;
  std::string detail;  // the wrapped error's display text

  // A maker per kind, from a text or from any error by its display text, so
  // that it can be handed to VESK_TRY as the conversion.
  struct Maker {
    Kind kind;
    ServeError operator()(std::string text) const { return ServeError{kind, std::move(text)}; }
    template <class E>
      requires requires(const E& e) {
        { e.display() } -> std::convertible_to<std::string_view>;
      }
    ServeError operator()(const E& error) const {
      return ServeError{kind, std::string(error.display())};
    }
  };
  static constexpr Maker compile{Kind::Compile};
  static constexpr Maker evaluate{Kind::Evaluate};
  static constexpr Maker io{Kind::Io};
  static constexpr Maker sync{Kind::Sync};
  static constexpr Maker parse{Kind::Parse};
  static constexpr Maker storage{Kind::Storage};

  std::string display() const;
  friend bool operator==(const ServeError&, const ServeError&) = default;
};

template <class T>
using ServeResult = Result<T, ServeError>;

}  // namespace vesk::runtime::serve
