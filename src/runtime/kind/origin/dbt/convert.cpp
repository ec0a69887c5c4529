/*
 * Turns one parsed dbt manifest into resource values without running anything.
 * manifest_to_resources indexes sources by a key built from the Origin name and models by unique
 * id. It gathers the test nodes under whatever they depend on, then calls
 * build_asset_with_conditions once per source key and once per model; append places each Asset's
 * Conditions resource just before it. dbt_arguments is computed once and carried in OriginContext,
 * so every generated dbt command ends with the same project and profile flags.
 */
#include "runtime/kind/origin/dbt/convert.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace vesk::runtime::kind::origin::dbt {
namespace {

// Only name and labels are set; the third Metadata member stays value-initialized.
Metadata named(std::string name, std::map<std::string, std::string> labels = {}) {
  return Metadata{std::move(name), std::move(labels), {}};
}

std::map<std::string, std::string> tag_labels(const std::vector<std::string>& tags) {
  std::map<std::string, std::string> labels;
  // Each tag becomes a label "dbt/{tag}" with an empty value, e.g. tags {"daily", "pii"} give
  // dbt/daily and dbt/pii; a repeated tag yields one label because emplace keeps the first.
  for (const auto& tag : tags) labels.emplace(fmt::format("dbt/{}", tag), std::string());
  return labels;
}

std::vector<std::string> with_dbt_args(std::vector<std::string> head, const std::vector<std::string>& dbt_args) {
  head.insert(head.end(), dbt_args.begin(), dbt_args.end());
  return head;
}

// The run step is a single Command step with args as given; its remaining fields stay empty or
// unset.
SyncKind command_sync(std::string name, std::vector<std::string> args) {
  auto spec = std::make_unique<SyncSpec>();
  spec->run = SyncStep{StepType::Command, std::move(args), {}, std::nullopt, std::nullopt};
  return SyncKind{std::string(kApiVersion), named(std::move(name)), std::move(spec)};
}

bool by_unique_id(const DbtNode* a, const DbtNode* b) { return a->unique_id < b->unique_id; }

// Conditions go in before their Asset, the per-Asset order manifest_to_resources promises.
void append(std::vector<VeskKind>& out, AssetWithConditions built) {
  if (built.conditions) out.emplace_back(std::move(*built.conditions));
  out.emplace_back(std::move(built.asset));
}

}  // namespace

std::vector<std::string> dbt_arguments(const OriginDbt& spec, const DbtCommandSettings& settings) {
  // Flags come in fixed order, each only when set; e.g. project_dir "proj" with only target "dev"
  // gives {--project-dir, proj, --target, dev}.
  std::vector<std::string> args{"--project-dir", spec.project_dir};
  if (settings.profiles_dir) args.insert(args.end(), {"--profiles-dir", *settings.profiles_dir});
  if (settings.profile) args.insert(args.end(), {"--profile", *settings.profile});
  if (settings.target) args.insert(args.end(), {"--target", *settings.target});
  return args;
}

AssetWithConditions build_asset_with_conditions(const DbtAssetParams& params, const OriginContext& context) {
  std::vector<DesiredCondition> conditions;
  if (params.tests)
    for (const DbtNode* test : *params.tests) {
      // If no test carries test_metadata, conditions stays empty and the Asset gets neither an
      // on_drift entry nor a Conditions resource.
      if (!test->test_metadata) continue;  // singular tests have no condition
      CommandCondition condition;
      condition.name = fmt::format("dbt-test-{}", test->name);
      // e.g. test "not_null_orders_id" with dbt args {--project-dir, proj} runs dbt test --select
      // not_null_orders_id --project-dir proj.
      condition.run = with_dbt_args({"dbt", "test", "--select", test->name}, context.dbt_args);
      conditions.emplace_back(std::move(condition));
    }
  AssetWithConditions out;
  out.asset.api_version = std::string(kApiVersion);
  out.asset.metadata = named(params.name, params.labels);
  out.asset.spec.connection = context.connection;
  out.asset.spec.upstreams = params.upstreams;
  out.asset.spec.auto_sync = context.auto_sync;
  out.asset.spec.model_name = params.model_name;
  if (!conditions.empty()) {
    std::string conditions_name = fmt::format("dbt-tests-{}", params.name);
    // The on_drift entry and the Conditions resource share the name "dbt-tests-{asset}", which
    // ties them together; the entry reuses the Asset's default sync and its with values.
    out.asset.spec.on_drift.push_back(OnDriftEntry{conditions_name, params.default_sync.sync,
                                                   params.default_sync.with, MergePosition::BeforeOrigin});
    out.conditions = ConditionsKind{std::string(kApiVersion), named(std::move(conditions_name)),
                                    ConditionsSpec{std::move(conditions)}};
  }
  return out;
}

std::vector<VeskKind> manifest_to_resources(const DbtManifest& manifest, const OriginDbt& spec,
                                            std::string_view origin_name, const DbtCommandSettings& settings) {
  const auto dbt_args = dbt_arguments(spec, settings);

  // Sources: by unique id their key; by key their tags (the last source wins).
  std::unordered_map<std::string_view, std::string> source_key_of;
  std::map<std::string, std::vector<std::string>> source_tags;  // sorted by key
  for (const auto& [_, source] : manifest.sources) {
    // e.g. origin "shop", source_name "raw", name "orders" give key "shop.raw.orders";
    // source_key_of's keys are views into unique_id strings owned by manifest, which outlives this
    // call.
    std::string key = fmt::format("{}.{}.{}", origin_name, source.source_name, source.name);
    source_tags.insert_or_assign(key, source.tags);
    source_key_of.insert_or_assign(source.unique_id, std::move(key));
  }

  // Models, by name and then unique id.
  std::unordered_map<std::string_view, std::string> model_asset_of;
  std::vector<const DbtNode*> models;
  for (const auto& [_, node] : manifest.nodes)
    if (node.resource_type == "model") {
      models.push_back(&node);
      // Model Assets are named "{origin}.{model name}", the form build_model_relations also uses,
      // so the mesh can point sources at them.
      model_asset_of.insert_or_assign(node.unique_id, fmt::format("{}.{}", origin_name, node.name));
    }
  // Sorting by name, then unique id, fixes the output order whatever the manifest's key order.
  std::ranges::sort(models, [](const DbtNode* a, const DbtNode* b) {
    return std::tie(a->name, a->unique_id) < std::tie(b->name, b->unique_id);
  });

  // Tests, gathered under the sources' keys and the models' unique ids.
  std::map<std::string, std::vector<const DbtNode*>> source_tests;
  std::unordered_map<std::string_view, std::vector<const DbtNode*>> model_tests;
  for (const auto& [_, node] : manifest.nodes) {
    if (node.resource_type != "test") continue;
    // A test depending on several sources or models is recorded under each of them and so yields a
    // condition on each of their Assets.
    for (const auto& id : node.depends_on.nodes) {
      if (const auto s = source_key_of.find(id); s != source_key_of.end()) source_tests[s->second].push_back(&node);
      if (model_asset_of.contains(id)) model_tests[id].push_back(&node);
    }
  }

  // auto_sync is true when the Origin leaves it unset.
  const OriginContext context{spec.connection, dbt_args, spec.auto_sync.value_or(true)};
  std::vector<VeskKind> out;

  bool sources_tested = false;
  for (const auto& [key, tags] : source_tags) {
    // Sources have no model name or upstreams and name the skip Sync as their default, so their
    // drift entry runs the do-nothing Sync.
    DbtAssetParams params{{}, std::nullopt, key, DefaultSync{std::string(kSkipSyncName), {}}, tag_labels(tags),
                          std::nullopt};
    // The list is sorted in place inside source_tests; sources sharing one key share one test
    // list.
    if (const auto t = source_tests.find(key); t != source_tests.end() && !t->second.empty()) {
      sources_tested = true;
      std::ranges::sort(t->second, by_unique_id);
      params.tests = t->second;
    }
    append(out, build_asset_with_conditions(params, context));
  }
  // The skip Sync runs the command "true", which does nothing and succeeds; it is emitted when
  // some source key has test nodes, even if none of them became a condition.
  if (sources_tested) out.emplace_back(command_sync(std::string(kSkipSyncName), {"true"}));

  DefaultSync default_sync;
  if (spec.default_sync) {
    default_sync = *spec.default_sync;
  } else {
    // e.g. origin "shop" without a default sync gets a Sync "shop-dbt-run"; the {{ asset.modelName
    // }} placeholder is passed literally and is not filled here.
    default_sync.sync = fmt::format("{}-dbt-run", origin_name);
    out.emplace_back(
        command_sync(default_sync.sync, with_dbt_args({"dbt", "run", "--select", "{{ asset.modelName }}"}, dbt_args)));
  }

  for (const DbtNode* model : models) {
    DbtAssetParams params{{}, model->name, fmt::format("{}.{}", origin_name, model->name), default_sync,
                          tag_labels(model->tags), std::nullopt};
    // Each dependency is looked up as a source key first, then as a model Asset; ids found in
    // neither map, such as seeds, add no upstream.
    for (const auto& id : model->depends_on.nodes) {
      if (const auto s = source_key_of.find(id); s != source_key_of.end()) params.upstreams.push_back(s->second);
      else if (const auto m = model_asset_of.find(id); m != model_asset_of.end()) params.upstreams.push_back(m->second);
    }
    if (const auto t = model_tests.find(model->unique_id); t != model_tests.end()) {
      std::ranges::sort(t->second, by_unique_id);
      params.tests = t->second;
    }
    append(out, build_asset_with_conditions(params, context));
  }
  return out;
}

}  // namespace vesk::runtime::kind::origin::dbt
