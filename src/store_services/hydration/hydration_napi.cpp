// Hydration planning and the migration trigger: convert and delegate to
// hydration_plan.h. A plan's shards list the UUID strings exactly as they
// were passed: the argument's own string values, not new ones.
#include <string>
#include <utility>
#include <vector>

#include "boundary/registry_napi.h"
#include "store_services/hydration/hydration_plan.h"
#include "store_services/shard_migration/shard_migration_manifest.h"

namespace tavrin::store_services {
namespace {

using boundary::Arg;
using boundary::Expected;

// The UUID strings of the argument: their texts, and the values themselves.
struct UuidArgs {
  // Parallel to `values`: position i in both vectors stems from the same array element. The
  // indexes in a plan rely on this.
  std::vector<std::string> texts;
  std::vector<napi_value> values;
};

// Reads the array once into pairs and then splits them. The text is what planning needs, and the
// handle is what the result gives back, so both are captured together while the element is at
// hand.
Expected<UuidArgs> read_uuids(napi_env env, napi_value array) {
  using Element = std::pair<napi_value, std::string>;
  auto elements =
      boundary::read_array(env, array, [](napi_env e, napi_value v) {
        auto text = boundary::read_string(e, v);
        if (!text) return Expected<Element>(std::move(text).error());
        return Expected<Element>(Element{v, std::move(*text)});
      });
  if (!elements) return std::move(elements).error();
  UuidArgs out;
  out.texts.reserve(elements->size());
  out.values.reserve(elements->size());
  // Both vectors grow in the same step, which keeps their positions aligned; the text is moved, so
  // the pairs are spent afterwards.
  for (auto& [value, text] : *elements) {
    out.values.push_back(value);
    out.texts.push_back(std::move(text));
  }
  return out;
}

// Builds the object of one shard. The plan names its UUIDs by index, and `values` must be the
// vector read from the same argument as the planned texts, since the indexes are used without a
// bounds check.
Expected<napi_value> shard_to_js(napi_env env, const HydrationShardPlan& shard,
                                 const std::vector<napi_value>& values) {
  const std::vector<uint32_t>& indexes = shard.uuid_indexes;
  boundary::ObjectWriter w(env);
  w.set("shardPrefix", boundary::js_string(env, shard.shard_prefix))
      .set("uuids",
           boundary::js_array(env, indexes.size(),
                              [&](size_t i) -> Expected<napi_value> {
                                // Looks up the caller's own string value: indexes {0, 2} give the
                                // first and third elements of the argument.
                                return values[indexes[i]];
                              }))
      .set("estimatedSortNs",
           boundary::js_number_from_u64(env, shard.estimated_sort_ns))
      .set("estimatedSortUs",
           boundary::js_number_from_u64(env, shard.estimated_sort_us));
  return w.finish();
}

// A plan and the UUID values it lists.
struct PlanOfValues {
  HydrationPlan plan;
  // These are handles, not owned strings. Node-API keeps a handle valid only within its scope, so
  // this struct must be converted during the call that read the argument and not be stored.
  std::vector<napi_value> values;
};

// The result conversion for planHydration. It hands the same `values` to the conversion of each
// shard, because shard indexes count over the whole input and not within the shard.
Expected<napi_value> plan_to_js(napi_env env, const PlanOfValues& p) {
  const HydrationPlan& plan = p.plan;
  boundary::ObjectWriter w(env);
  w.set("shardDepth", boundary::js_u32(env, shard_depth_number(plan.shard_depth)))
      .set("totalUuidCount",
           boundary::js_number_from_u64(env, plan.total_uuid_count))
      .set("shards", boundary::js_array(env, plan.shards.size(), [&](size_t i) {
             return shard_to_js(env, plan.shards[i], p.values);
           }))
      .set("maxShardSortUs",
           boundary::js_number_from_u64(env, plan.max_shard_sort_us))
      .set("migrationThresholdUs",
           boundary::js_number_from_u64(env, plan.migration_threshold_us))
      .set("migrationRecommended",
           boundary::js_bool(env, plan.migration_recommended));
  return w.finish();
}

// Plans over the texts, then sends the untouched handles along with the plan so that plan_to_js
// can resolve its indexes. The handles are moved out only after planning has succeeded.
Result<PlanOfValues> plan_hydration_of(Arg<read_uuids> uuids, uint32_t depth) {
  auto plan = plan_hydration(uuids->texts, depth);
  if (!plan) return plan.error();
  return PlanOfValues{std::move(*plan), std::move(uuids->values)};
}

// A constant as a number.
template <uint64_t value>
uint32_t constant() {
  // A constant that does not fit 32 bits stops the build here, so the cast below cannot cut off
  // digits.
  static_assert(value <= UINT32_MAX);
  return static_cast<uint32_t>(value);
}

const auto kShouldStart = boundary::register_function<
    [](const std::vector<bool>& samples) {
      return should_start_shard_migration(samples);
    }>("shouldStartShardMigration");
const auto kManifestVersion = boundary::register_function<
    constant<kShardMigrationManifestVersion>>("shardMigrationManifestVersion");
const auto kSustained = boundary::register_function<
    constant<kShardMigrationSustainedThreshold>>(
    "shardMigrationSustainedThreshold");
// Two functions are given: the first computes the plan, the second turns its result into a
// JavaScript object.
const auto kPlan =
    boundary::register_function<plan_hydration_of, plan_to_js>(
        "planHydration");
// The lambda narrows the argument to 32 bits, while the result stays 64 bits wide. Even the
// largest argument, 4,294,967,295, gives 2,061,584,301 microseconds, far from saturation.
const auto kEstimate = boundary::register_function<
    [](uint32_t n) { return estimate_sort_latency_us(n); },
    boundary::js_number_from_u64>("estimateSortLatencyUs");
const auto kNsPerCompare =
    boundary::register_function<constant<kHydrationNsPerCompare>>(
        "hydrationNsPerCompare");
const auto kThreshold =
    boundary::register_function<constant<kHydrationMigrationThresholdUs>>(
        "hydrationMigrationThresholdUs");

}  // namespace
}  // namespace tavrin::store_services
