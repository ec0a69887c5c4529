// Structured log events: a level, a target (the emitting file's module path),
// a fixed message and named fields. Events go to the installed subscriber, or
// nowhere until one is installed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string name;
  std::string value;
  bool quoted = false;  // written as a quoted, escaped text instead of as displayed
};

// A field recorded as text: written quoted with escapes.
inline Field quoted(std::string name, std::string value) {
  return Field{std::move(name), std::move(value), true};
}

using Fields = std::vector<Field>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     const Fields& fields) = 0;
};

// Installs the process-wide sink; false when one is installed already.
bool install(Sink* sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace vesk::log
