// Reads every document of the input, walks its tree and maps it onto a small
// record in both modes; a record that reads must write back (YAML and JSON)
// to text that reads as the same record. The input is also read as JSON. A
// text the block reader takes must read through yaml-cpp as exactly one
// document with the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/record.hpp"
#include "support/yaml_tree.hpp"
#include "../cpp/support/tree_difference.hpp"

namespace fuzz {

enum class Mode { Fast, Slow };

struct Step {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> identity;
  friend bool operator==(const Step&, const Step&) = default;
};
struct Sql {
  std::string name, query;
  std::optional<std::uint32_t> retries;
  friend bool operator==(const Sql&, const Sql&) = default;
};
struct Probe {
  std::string name;
  std::optional<Step> step;
  Mode mode = Mode::Fast;
  friend bool operator==(const Probe&, const Probe&) = default;
};
using Check = std::variant<Sql, Probe>;

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<Check> checks;
  bool enabled = true;
  std::int64_t offset = 0;
  std::optional<std::uint64_t> limit;
  double weight = 0;
  friend bool operator==(const Sample& a, const Sample& b) {
    // NaN weights compare by their bits' meaning: both NaN is equal.
    const bool same_weight = a.weight == b.weight || (a.weight != a.weight && b.weight != b.weight);
    return a.name == b.name && a.labels == b.labels && a.checks == b.checks && a.enabled == b.enabled &&
           a.offset == b.offset && a.limit == b.limit && same_weight;
  }
};

}  // namespace fuzz

namespace vesk {
template <>
constexpr auto record_enum<fuzz::Mode>() {
  return enumeration(named(fuzz::Mode::Fast, "fast"), named(fuzz::Mode::Slow, "slow"));
}
template <>
constexpr auto record_fields<fuzz::Step>() {
  using T = fuzz::Step;
  return fields("struct Step", required("args", &T::args), with_default("env", &T::env),
                optional("identity", &T::identity));
}
template <>
constexpr auto record_fields<fuzz::Sql>() {
  using T = fuzz::Sql;
  return fields("struct variant Check::Sql", required("name", &T::name), required("query", &T::query),
                optional("retries", &T::retries));
}
template <>
constexpr auto record_fields<fuzz::Probe>() {
  using T = fuzz::Probe;
  return fields("struct variant Check::Probe", required("name", &T::name),
                optional("step", &T::step).write_null_when_absent(), with_default("mode", &T::mode));
}
template <>
constexpr auto record_variants<fuzz::Check>() {
  return tagged("internally tagged enum Check", "type", alternative<fuzz::Sql>("SQL"),
                alternative<fuzz::Probe>("Probe"));
}
template <>
constexpr auto record_fields<fuzz::Sample>() {
  using T = fuzz::Sample;
  return fields("struct Sample", required("name", &T::name), with_default("labels", &T::labels).omit_empty(),
                with_default("checks", &T::checks), with_default("enabled", &T::enabled),
                with_default("offset", &T::offset), optional("limit", &T::limit), with_default("weight", &T::weight));
}
}  // namespace vesk

namespace {

using namespace vesk;

// Every reachable node once (aliases are not followed twice), without recursion.
void walk(const Document& doc) {
  std::vector<NodeRef> pending{doc.root()};
  std::vector<bool> seen(doc.node_count(), false);
  while (!pending.empty()) {
    const NodeRef node = pending.back();
    pending.pop_back();
    if (node.id() >= seen.size()) std::abort();
    if (seen[node.id()]) continue;
    seen[node.id()] = true;
    (void)node.text();
    (void)node.tag();
    (void)describe(node, ScalarMode::Typed);
    if (node.is_sequence())
      for (std::size_t i = 0; i < node.size(); ++i) pending.push_back(node.element(i));
    if (node.is_mapping())
      for (std::size_t i = 0; i < node.size(); ++i) {
        pending.push_back(node.key(i));
        pending.push_back(node.value(i));
      }
  }
}

void check_round_trip(const fuzz::Sample& sample) {
  auto yaml = to_yaml_text(sample);
  if (!yaml) std::abort();
  auto doc = read_single_yaml_document(*yaml);
  if (!doc || !*doc) std::abort();
  auto again = read_record<fuzz::Sample>((*doc)->root());
  // Every text comes back byte for byte, noncharacters and controls too.
  if (!again || !(*again == sample)) std::abort();

  // Field names quoted too, as compiled assets are written: the form the
  // block reader takes.
  YamlWriter quoted(YamlWriter::FieldNames::Quoted);
  emit_yaml(quoted, sample);
  auto quoted_yaml = quoted.text();
  if (!quoted_yaml) std::abort();
  auto quoted_doc = read_single_yaml_document(*quoted_yaml);
  if (!quoted_doc || !*quoted_doc) std::abort();
  auto quoted_again = read_record<fuzz::Sample>((*quoted_doc)->root());
  if (!quoted_again || !(*quoted_again == sample)) std::abort();

  const std::string sample_json = to_json_text(sample, JsonLayout::Compact);
  auto json = read_json_record<fuzz::Sample>(sample_json);
  // JSON has no infinities or NaN: such a weight is written as null.
  const bool finite = sample.weight - sample.weight == 0;
  if (finite && (!json || !(*json == sample))) std::abort();
}

void map_document(const Document& doc) {
  walk(doc);
  for (ScalarMode mode : {ScalarMode::Typed, ScalarMode::Direct}) {
    auto sample = read_record<fuzz::Sample>(doc.root(), mode);
    if (sample) {
      check_round_trip(*sample);
    } else if (sample.error().display().empty()) {
      std::abort();
    }
    // Any outcome will do: these readers only have to end without a fault.
    (void)read_record<fuzz::Check>(doc.root(), mode);
    (void)read_record<std::map<std::string, std::vector<std::string>>>(doc.root(), mode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  YamlStream stream(text);
  for (int n = 0; n < 64; ++n) {
    auto doc = stream.next_document();
    if (!doc || !*doc) break;
    map_document(**doc);
  }
  if (auto json = read_json_tree(text)) map_document(*json);
  if (const auto block = read_block_yaml(text)) {
    YamlStream again(text);
    auto first = again.next_document();
    if (!first || !*first) std::abort();
    auto second = again.next_document();
    if (!second || *second) std::abort();
    if (!tree_difference(block->root(), (*first)->root()).empty()) std::abort();
  }
  return 0;
}
