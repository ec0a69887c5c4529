#include "runtime/sync/stages.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk::runtime::sync {

namespace {

// The code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The well-formed UTF-8 sequence that starts `text`, as its code point and
// length; nullopt for an ill-formed start.
struct Decoded {
  char32_t code;
  std::size_t length;
};

std::optional<Decoded> decode_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

// The white space sequence that ends `text`: its length, 0 when none.
std::size_t space_at_back(std::string_view text) {
  // A sequence is at most 4 bytes; the one that ends exactly at the end wins.
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    const auto d = decode_front(text.substr(text.size() - length));
    if (d && d->length == length) return is_unicode_space(d->code) ? length : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (const auto d = decode_front(text)) {
    if (!is_unicode_space(d->code)) break;
    text.remove_prefix(d->length);
  }
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

SyncResult<std::vector<Stage>> parse_list(std::string_view text) {
  std::vector<Stage> stages;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_unicode(text.substr(0, comma));
    const std::optional<Stage> stage = parse_stage(piece);
    if (!stage) return std::unexpected(SyncError::stage_not_defined(std::string(piece)));
    stages.push_back(*stage);
    if (comma == std::string_view::npos) return stages;
    text.remove_prefix(comma + 1);
  }
}

std::vector<Stage> resolve_stages(const kind::SyncSpec& spec, const std::optional<std::vector<Stage>>& subset) {
  std::vector<Stage> kept;
  for (const Stage stage : kStages) {
    const bool defined = stage == Stage::Run || (stage == Stage::Pre && spec.pre) || (stage == Stage::Post && spec.post);
    if (!defined) continue;
    if (subset && std::ranges::find(*subset, stage) == subset->end()) continue;
    kept.push_back(stage);
  }
  return kept;
}

const kind::SyncStep& step_of(const kind::SyncSpec& spec, Stage stage) {
  switch (stage) {
    case Stage::Pre:
      if (spec.pre) return *spec.pre;
      break;
    case Stage::Post:
      if (spec.post) return *spec.post;
      break;
    case Stage::Run: break;
  }
  return spec.run;
}

DryRunSyncResult dry_run_sync(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& subset) {
  DryRunSyncResult result{.asset_name = std::string(asset_name), .sync_type = SyncType::Sync, .stages = {}};
  for (const Stage stage : resolve_stages(spec, subset))
    result.stages.push_back(DryRunStage{stage, step_of(spec, stage).args});
  return result;
}

}  // namespace vesk::runtime::sync
