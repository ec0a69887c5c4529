// Cron texts inside records: checked when read, written back as written.
#pragma once

#include "runtime/cron.hpp"
#include "support/record.hpp"

// Reads a CronSchedule from a record value's text via CronSchedule::parse, turning a CronError
// into the value's own error with display()'s message; JSON and YAML output emit text() unchanged.
template <>
struct vesk::Codec<vesk::runtime::CronSchedule> {
  static ReadResult<vesk::runtime::CronSchedule> read(const Value& v) {
    VESK_TRY(auto text, v.text());
    VESK_TRY(auto schedule, vesk::runtime::CronSchedule::parse(text),
             [&v](const auto& e) { return v.error(e.display()); });
    return schedule;
  }
  static nlohmann::ordered_json to_json(const vesk::runtime::CronSchedule& c) { return c.text(); }
  static void to_yaml(YamlWriter& out, const vesk::runtime::CronSchedule& c) { emit_text(out, c.text()); }
};
