// Reading a manifest stream of 10,000 Asset documents: our tree reader alone,
// our reader with each document mapped onto a record (as the manifest reader
// does), and yaml-cpp's own YAML::LoadAll on the same text. The budget: the
// mapped reading costs at most twice what LoadAll costs. Exits with 1 when
// over budget.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/record.hpp"
#include "support/yaml_tree.hpp"

namespace bench {

enum class MergePosition { BeforeOrigin, AfterOrigin };

struct Metadata {
  std::string name;
  std::map<std::string, std::string> labels, annotations;
};
struct OnDrift {
  std::string conditions, sync;
  std::map<std::string, std::string> with;
  MergePosition merge_position = MergePosition::BeforeOrigin;
};
struct AssetSpec {
  std::optional<std::string> connection;
  std::vector<std::string> upstreams;
  std::vector<OnDrift> on_drift;
  bool auto_sync = true;
  std::optional<std::string> model_name;
};
struct AssetDoc {
  std::string api_version;
  Metadata metadata;
  AssetSpec spec;
};
struct OriginDoc {
  std::string api_version;
  Metadata metadata;
};
using Kind = std::variant<AssetDoc, OriginDoc>;

}  // namespace bench

namespace vesk {
template <>
constexpr auto record_enum<bench::MergePosition>() {
  return enumeration(named(bench::MergePosition::BeforeOrigin, "beforeOrigin"),
                     named(bench::MergePosition::AfterOrigin, "afterOrigin"));
}
template <>
constexpr auto record_fields<bench::Metadata>() {
  using T = bench::Metadata;
  return fields("struct Metadata", required("name", &T::name), with_default("labels", &T::labels),
                with_default("annotations", &T::annotations));
}
template <>
constexpr auto record_fields<bench::OnDrift>() {
  using T = bench::OnDrift;
  return fields("struct OnDriftEntry", required("conditions", &T::conditions), required("sync", &T::sync),
                with_default("with", &T::with), with_default("mergePosition", &T::merge_position));
}
template <>
constexpr auto record_fields<bench::AssetSpec>() {
  using T = bench::AssetSpec;
  return fields("struct AssetSpec", optional("connection", &T::connection), with_default("upstreams", &T::upstreams),
                with_default("onDrift", &T::on_drift), with_default("autoSync", &T::auto_sync),
                optional("modelName", &T::model_name));
}
template <>
constexpr auto record_fields<bench::AssetDoc>() {
  using T = bench::AssetDoc;
  return fields("struct variant VeskKind::Asset", required("apiVersion", &T::api_version),
                required("metadata", &T::metadata), required("spec", &T::spec));
}
template <>
constexpr auto record_fields<bench::OriginDoc>() {
  using T = bench::OriginDoc;
  return fields("struct variant VeskKind::Origin", required("apiVersion", &T::api_version),
                required("metadata", &T::metadata));
}
template <>
constexpr auto record_variants<bench::Kind>() {
  return tagged("internally tagged enum VeskKind", "kind", alternative<bench::AssetDoc>("Asset"),
                alternative<bench::OriginDoc>("Origin"));
}
}  // namespace vesk

namespace {

constexpr int kDocuments = 10'000;
constexpr int kRounds = 7;

std::string manifest() {
  std::string text;
  char buf[1024];
  for (int i = 0; i < kDocuments; ++i) {
    if (i > 0) text += "---\n";
    std::snprintf(buf, sizeof buf,
                  "apiVersion: vesk.dev/v1alpha1\n"
                  "kind: Asset\n"
                  "metadata:\n"
                  "  name: orders-%05d\n"
                  "  labels:\n"
                  "    team: data-%d\n"
                  "    tier: \"%d\"\n"
                  "  annotations:\n"
                  "    owner: someone-%d@example.com\n"
                  "spec:\n"
                  "  connection: warehouse\n"
                  "  upstreams: [raw-%05d, raw-%05d]\n"
                  "  autoSync: %s\n"
                  "  onDrift:\n"
                  "    - conditions: checks-%05d\n"
                  "      sync: sync-%05d\n"
                  "      with: {table: 'orders_%05d', mode: full}\n",
                  i, i % 7, i % 3, i % 11, i, i + 1, i % 2 ? "true" : "false", i, i, i);
    text += buf;
  }
  return text;
}

template <class F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = manifest();
  std::size_t checksum = 0;

  const double trees = best_seconds([&] {
    vesk::YamlStream stream(text);
    int n = 0;
    while (auto doc = stream.next_document()) {
      if (!*doc) break;
      checksum += (*doc)->node_count();
      ++n;
    }
    if (n != kDocuments) std::fprintf(stderr, "read %d documents\n", n), std::exit(2);
  });

  const double mapped = best_seconds([&] {
    vesk::YamlStream stream(text);
    int n = 0;
    while (auto doc = stream.next_document()) {
      if (!*doc) break;
      auto kind = vesk::read_record<bench::Kind>((*doc)->root());
      if (!kind) std::fprintf(stderr, "%s\n", kind.error().display().c_str()), std::exit(2);
      checksum += std::get<bench::AssetDoc>(*kind).spec.upstreams.size();
      ++n;
    }
    if (n != kDocuments) std::exit(2);
  });

  const double load_all = best_seconds([&] {
    const auto docs = YAML::LoadAll(text);
    if (docs.size() != kDocuments) std::fprintf(stderr, "LoadAll: %zu documents\n", docs.size()), std::exit(2);
    checksum += docs.size();
  });

  auto rate = [](double seconds) { return kDocuments / seconds; };
  std::printf("input: %d documents, %zu bytes (checksum %zu)\n", kDocuments, text.size(), checksum);
  std::printf("tree only            %10.0f documents/s  (%.1f ms)\n", rate(trees), trees * 1e3);
  std::printf("tree + record        %10.0f documents/s  (%.1f ms)\n", rate(mapped), mapped * 1e3);
  std::printf("YAML::LoadAll        %10.0f documents/s  (%.1f ms)\n", rate(load_all), load_all * 1e3);
  std::printf("ratio tree/LoadAll          %.2f\n", trees / load_all);
  std::printf("ratio tree+record/LoadAll   %.2f  (budget 2.00)\n", mapped / load_all);
  return mapped <= 2.0 * load_all ? 0 : 1;
}
