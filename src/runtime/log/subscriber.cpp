/*
 * Parses filter directives into a Filter, formats each event as one escaped line, and writes that
 * line to standard error under a mutex. A Filter keeps its directives sorted with the longest
 * target first, so `enabled` can stop at the first directive whose target is a prefix of the
 * event's target. `set_log_level` and `init_log` share one once_flag, so whichever runs first
 * builds and installs the subscriber, and every later call of either does nothing. The lenient
 * parse skips bad pieces with a notice, while the strict parse falls back to "warn" on any bad
 * piece.
 */
#include "runtime/log/subscriber.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "support/time.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::log {
namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";

// Only ASCII space, tab, newline and carriage return count as blanks here.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// ranges::equal compares the lengths first, so "warn" never matches "warning"; the cast to
// unsigned char keeps tolower defined for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// nullopt: not a level name; inner nullopt: "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  // "off" is tested first and yields an engaged outer optional that holds an empty inner one; for
  // example "OFF" gives optional{nullopt}, while "loud" gives plain nullopt.
  if (iequals(s, "off")) return std::optional<Level>{};
  for (const auto& [name, level] : kLevels)
    if (iequals(s, name)) return std::optional<Level>{level};
  return std::nullopt;
}

// For example "vesk::runtime.log-x" passes, but "a b" and "" are refused.
bool valid_target(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// Empty pieces are dropped, so "a,,b," gives {"a","b"} and "" gives none; pieces are not trimmed
// here, so " " survives and then fails in parse_directive.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Every label is five characters wide, so the messages after it start in one column.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a Level value outside the named enumerators.
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Loops over partial writes and retries on EINTR; any other error drops the rest of the line
// silently, since a failing log write has nowhere to be reported.
void write_all_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string current_time() {
  timespec ts{};
  // A failing clock still yields a line, with this placeholder instead of a timestamp.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return "<unknown time>";
  const SystemTime t{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
  return format_log_timestamp(t);
}

class StderrSubscriber final : public vesk::log::Sink {
 public:
  StderrSubscriber(Filter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  // The target is ignored here; `write` does not consult the filter, which is applied only through
  // `enabled`.
  void write(Level level, std::string_view, std::string_view message,
             const vesk::log::Fields& fields) override {
    // The line is built before the lock is taken, so the mutex is held only while writing; the
    // lock keeps the partial writes of concurrent events from interleaving.
    const std::string line = format_line(current_time(), level, message, fields, colour_);
    std::lock_guard lock(mutex_);
    write_all_stderr(line);
  }

 private:
  Filter filter_;
  bool colour_;
  std::mutex mutex_;
};

std::once_flag g_init;

}  // namespace

// The sort orders by target length, descending, then by original index, descending; for example
// {"" info, "vesk" debug, "vesk" warn} becomes {"vesk" warn, "vesk" debug, "" info}, so the first
// match found is the later duplicate.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest target first; among equal targets the later directive wins.
  std::vector<std::pair<std::size_t, Directive>> order;
  for (std::size_t i = 0; i < directives_.size(); ++i) order.emplace_back(i, std::move(directives_[i]));
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    if (a.second.target.size() != b.second.target.size()) return a.second.target.size() > b.second.target.size();
    return a.first > b.first;
  });
  directives_.clear();
  for (auto& [index, d] : order) directives_.push_back(std::move(d));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // The first prefix match decides, even when its level refuses the event, and an "off"
    // directive refuses every level; the empty target is a prefix of any target, so it catches
    // whatever is left.
    return d.level.has_value() && static_cast<int>(level) <= static_cast<int>(*d.level);
  }
  return false;
}

// Three forms are accepted: a bare level such as "debug" gives {"", Debug}, a bare target such as
// "vesk" gives {"vesk", Trace}, and "vesk::store=warn" gives a target with that level; "=info" and
// "a= info" are refused, because only the whole piece is trimmed.
TextResult<Directive> parse_directive(std::string_view piece) {
  const std::string_view text = trim(piece);
  if (const auto level = parse_level(text)) return Directive{"", *level};
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (!valid_target(text)) return std::unexpected(TextError{std::string(kInvalidDirective)});
    return Directive{std::string(text), Level::Trace};
  }
  const std::string_view target = text.substr(0, eq);
  const auto level = parse_level(text.substr(eq + 1));
  if (!valid_target(target) || !level) return std::unexpected(TextError{std::string(kInvalidDirective)});
  return Directive{std::string(target), *level};
}

Filter lenient_filter(std::string_view text) {
  std::vector<Directive> directives;
  for (const std::string_view piece : split_pieces(text)) {
    auto parsed = parse_directive(piece);
    if (parsed) {
      directives.push_back(std::move(*parsed));
    } else {
      write_all_stderr(fmt::format("ignoring `{}`: {}\n", utf8_lossy(piece), parsed.error().text));
    }
  }
  // When every piece was bad or the text was empty, only errors pass, for every target.
  if (directives.empty()) directives.push_back(Directive{"", Level::Error});
  return Filter(std::move(directives));
}

Filter strict_filter(std::optional<std::string_view> env_value) {
  // An unset or non-UTF-8 value is treated like the text "warn".
  if (!env_value || !is_valid_utf8(*env_value)) return lenient_filter("warn");
  std::vector<Directive> directives;
  for (const std::string_view piece : split_pieces(*env_value)) {
    auto parsed = parse_directive(piece);
    if (!parsed) return lenient_filter("warn");
    directives.push_back(std::move(*parsed));
  }
  // An empty value reaches this line with no directives, so `enabled` drops every event.
  return Filter(std::move(directives));
}

std::string format_line(std::string_view time, Level level, std::string_view message,
                        const vesk::log::Fields& fields, bool colour) {
  constexpr std::string_view kDim = "\x1b[2m", kItalic = "\x1b[3m", kReset = "\x1b[0m";
  std::string out;
  // The reserve is an estimate: 64 bytes for the time, the label and the colour codes, plus 16 per
  // field for the separators and quotes.
  std::size_t size = 64 + message.size();
  for (const vesk::log::Field& f : fields) size += 16 + f.name.size() + f.value.size();
  out.reserve(size);
  if (colour) {
    out += kDim;
    out += time;
    out += kReset;
    out += ' ';
    out += level_colour(level);
    out += level_label(level);
    out += kReset;
  } else {
    out += time;
    out += ' ';
    out += level_label(level);
  }
  // Names and texts from outside (asset names, child output, errors) reach
  // the line only escaped, so one event is one line and a name cannot bring
  // its own escape sequences; the line's own colour sequences are ours.
  out += ' ';
  append_for_line(out, message);
  for (const vesk::log::Field& f : fields) {
    out += ' ';
    if (colour) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    if (f.quoted) {
      out += '"';
      // A quoted value is wrapped in double quotes, and '"' is handed to append_for_line together
      // with the value.
      append_for_line(out, f.value, '"');
      out += '"';
    } else {
      append_for_line(out, f.value);
    }
  }
  out += '\n';
  return out;
}

void init_with_filter(Filter filter) {
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to a non-empty value turns colour off; unset or empty keeps it on.
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  // Lives for the rest of the process; if another subscriber is installed
  // already, logging stays as it was.
  auto* subscriber = new StderrSubscriber(std::move(filter), colour);
  // When install refuses, the subscriber is freed; when it accepts, the subscriber is never
  // deleted.
  if (!vesk::log::install(subscriber)) delete subscriber;
}

void set_log_level(std::string_view level) {
  // `level` is captured by reference, which is sound because call_once runs the lambda before
  // returning.
  std::call_once(g_init, [&] { init_with_filter(lenient_filter(level)); });
}

void init_log() {
  std::call_once(g_init, [] {
    const char* value = std::getenv("VESK_LOG_LEVEL");
    init_with_filter(strict_filter(value ? std::optional<std::string_view>(value) : std::nullopt));
  });
}

}  // namespace vesk::runtime::log
