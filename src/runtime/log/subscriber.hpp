// The process-wide log subscriber: directive filter, line layout, and the
// once-only set-up behind `init_log` and `set_log_level`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"
#include "support/result.hpp"

namespace vesk::runtime::log {

using vesk::log::Level;

struct Directive {
  std::string target;          // empty: every target
  std::optional<Level> level;  // nullopt: "off"
};

// Directives by target; the longest matching target decides, and an event no
// directive matches is dropped.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

TextResult<Directive> parse_directive(std::string_view piece);

// `set_log_level`: bad pieces are skipped with an "ignoring" line on standard
// error; nothing left means "error".
Filter lenient_filter(std::string_view text);
// `init_log`: the value of VESK_LOG_LEVEL (nullopt when unset or not text);
// any bad piece discards the whole value for "warn"; empty means no directives.
Filter strict_filter(std::optional<std::string_view> env_value);

// One formatted line, with its final newline.
std::string format_line(std::string_view time, Level level, std::string_view message,
                        const vesk::log::Fields& fields, bool colour);

// Builds the subscriber around `filter` and tries to install it; the outcome
// is ignored.
void init_with_filter(Filter filter);

// The two Python-facing set-ups; the first call of either wins.
void set_log_level(std::string_view level);
void init_log();

}  // namespace vesk::runtime::log
