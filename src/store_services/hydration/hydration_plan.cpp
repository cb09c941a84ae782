/*
 * Groups UUIDs by shard prefix in one pass, then estimates the sort time of each group and
 * compares the slowest with a threshold. Groups hold indexes into the input rather than copies of
 * the texts, so a plan is meaningful only beside the list it was made from. A separate function
 * looks for an unbroken run of true samples; it shares no state with planning.
 */
#include "store_services/hydration/hydration_plan.h"

#include <algorithm>
#include <bit>

#include "common/flat_text_map.h"
#include "common/saturating.h"

namespace tavrin::store_services {

namespace {

constexpr uint64_t kU32Max = UINT32_MAX;

}  // namespace

uint64_t estimate_sort_latency_us(uint64_t n) {
  if (n < 2) return 0;
  // For n = 1000 the bit width is 10, so the estimate is 1000 * 10 * 15 = 150,000 ns, or 150
  // microseconds.
  const uint64_t bits = static_cast<uint64_t>(std::bit_width(n));
  const uint64_t ns =
      saturating_mul(saturating_mul(n, bits), kHydrationNsPerCompare);
  return ns / 1000;
}

ShardSortEstimate shard_sort_estimate(uint64_t n) {
  const uint64_t us = estimate_sort_latency_us(n);
  // Nanoseconds are derived from the already truncated microseconds: two items cost 60 ns, which
  // becomes 0 in both fields.
  return {us, std::min(saturating_mul(us, 1000), kU32Max)};
}

Result<HydrationPlan> plan_hydration(std::span<const std::string> uuids,
                                     uint32_t depth_number) {
  const auto depth = shard_depth_from_number(depth_number);
  if (!depth)
    return Status::invalid_argument("planHydration: unsupported shard_depth (" +
                                    std::to_string(depth_number) +
                                    "); expected 2 or 3");
  HydrationPlan plan;
  plan.shard_depth = *depth;
  plan.total_uuid_count = uuids.size();
  // Prefix text -> index in plan.shards.
  FlatTextMap<uint32_t> shard_of;
  for (size_t i = 0; i < uuids.size(); ++i) {
    auto hex = normalize_uuid_hex(uuids[i]);
    if (!hex)
      return Status::invalid_argument("planHydration: hydration: UUID " +
                                      uuids[i] + " failed normalization: " +
                                      hex.error().message());
    // At most 8 characters: kept inside the string, no allocation.
    const std::string key = shard_prefix_of(*hex, *depth);
    // The current size is the index the new shard will get from the push_back below, so the two
    // steps must stay together. For a known prefix the stored index is kept.
    auto [it, added] =
        shard_of.try_emplace(key, static_cast<uint32_t>(plan.shards.size()));
    if (added) plan.shards.push_back(HydrationShardPlan{key, {}});
    plan.shards[it->second].uuid_indexes.push_back(static_cast<uint32_t>(i));
  }
  uint64_t max_us = 0;
  for (HydrationShardPlan& shard : plan.shards) {
    const ShardSortEstimate e = shard_sort_estimate(shard.uuid_indexes.size());
    shard.estimated_sort_us = e.us;
    shard.estimated_sort_ns = e.ns;
    max_us = std::max(max_us, shard.estimated_sort_us);
  }
  plan.max_shard_sort_us = std::min(max_us, kU32Max);
  // Compares the value before clamping. At 19 bits, 350,881 UUIDs in one shard are the first count
  // to exceed the threshold, with 100,001 microseconds.
  plan.migration_recommended = max_us > kHydrationMigrationThresholdUs;
  return plan;
}

bool should_start_shard_migration(const std::vector<bool>& samples) {
  uint32_t run = 0;
  for (const bool sample : samples) {
    if (!sample) {
      // One false sample discards the run, so nine true samples on either side of it do not start
      // a migration.
      run = 0;
    } else if (++run >= kShardMigrationSustainedThreshold) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::store_services
