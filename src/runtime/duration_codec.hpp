// Durations inside records: read from their text, written back as written.
#pragma once

#include "runtime/duration.hpp"
#include "support/record.hpp"

// Reads a Duration from a record's text value, turning a parse failure into that value's own error
// with the duration's message, and writes it back as its kept text.
template <>
struct vesk::Codec<vesk::runtime::Duration> {
  static ReadResult<vesk::runtime::Duration> read(const Value& v) {
    VESK_TRY(auto text, v.text());
    VESK_TRY(auto d, vesk::runtime::Duration::parse(text), [&v](const auto& e) { return v.error(e.display()); });
    return d;
  }
  static nlohmann::ordered_json to_json(const vesk::runtime::Duration& d) { return d.text(); }
  static void to_yaml(YamlWriter& out, const vesk::runtime::Duration& d) { emit_text(out, d.text()); }
};
