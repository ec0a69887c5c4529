#include "runtime/kind/origin/dbt/manifest.hpp"

#include "support/json_tree.hpp"

namespace vesk::runtime::kind::origin::dbt {
namespace {

// The keys the records read, and nothing else: dbt's SQL, columns, macros,
// docs and configs are parsed past without being built.
enum Shape : std::uint32_t { kManifest, kNodes, kNode, kSources, kSource, kDependsOn, kTestMetadata, kKwargs };

const std::vector<JsonShape>& manifest_shapes() {
  static const std::vector<JsonShape> shapes = [] {
    constexpr auto all = JsonShape::kAll;
    std::vector<JsonShape> s(8);
    s[kManifest].keys = {{"nodes", kNodes}, {"sources", kSources}};
    s[kNodes].each = kNode;
    s[kNode].keys = {{"unique_id", all}, {"resource_type", all}, {"name", all},
                     {"package_name", all}, {"tags", all}, {"depends_on", kDependsOn},
                     {"test_metadata", kTestMetadata}, {"database", all}, {"schema", all},
                     {"alias", all}};
    s[kSources].each = kSource;
    s[kSource].keys = {{"unique_id", all}, {"name", all},   {"source_name", all}, {"tags", all},
                       {"database", all},  {"schema", all}, {"identifier", all}};
    s[kDependsOn].keys = {{"nodes", all}};
    s[kTestMetadata].keys = {{"name", all}, {"kwargs", kKwargs}};
    // kKwargs keeps no member: only its type is read.
    return s;
  }();
  return shapes;
}

}  // namespace

ReadResult<DbtManifest> parse_manifest(std::string_view text) {
  VESK_TRY(auto document, read_json_tree_pruned(text, manifest_shapes()));
  return read_record<DbtManifest>(document.root());
}

}  // namespace vesk::runtime::kind::origin::dbt
