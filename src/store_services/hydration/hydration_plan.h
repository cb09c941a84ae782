// Hydration planning: how a set of UUIDs falls into deep-shard buckets and
// how long sorting each bucket's UUIDs is estimated to take, with a
// recommendation to migrate the layout when the slowest bucket is over a
// fixed threshold; and the trigger that starts such a migration after a
// sustained run of over-threshold samples. Pure computations; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "store_services/deep_shard/deep_shard.h"

namespace tavrin::store_services {

// Estimated cost of one comparison while sorting a bucket.
inline constexpr uint64_t kHydrationNsPerCompare = 15;
// A bucket estimated above this many microseconds recommends a migration.
inline constexpr uint64_t kHydrationMigrationThresholdUs = 100000;
// Consecutive true samples that start a migration.
inline constexpr uint32_t kShardMigrationSustainedThreshold = 10;

// Microseconds to sort n items: n * bit_length(n) comparisons of 15 ns
// (saturating), whole microseconds; 0 for n below 2.
uint64_t estimate_sort_latency_us(uint64_t n);

// The sort estimate of a shard of n UUIDs: estimate_sort_latency_us(n), and
// 1000 times that in nanoseconds, at most 2^32 - 1.
struct ShardSortEstimate {
  uint64_t us = 0;
  uint64_t ns = 0;
};
ShardSortEstimate shard_sort_estimate(uint64_t n);

struct HydrationShardPlan {
  std::string shard_prefix;
  // Indexes of this bucket's UUIDs in the input, in input order.
  std::vector<uint32_t> uuid_indexes;
  uint64_t estimated_sort_ns = 0;  // 1000 * estimated_sort_us, at most 2^32-1
  uint64_t estimated_sort_us = 0;
};

struct HydrationPlan {
  ShardDepth shard_depth = ShardDepth::kTwo;
  uint64_t total_uuid_count = 0;
  std::vector<HydrationShardPlan> shards;  // in no particular order
  uint64_t max_shard_sort_us = 0;          // at most 2^32 - 1
  uint64_t migration_threshold_us = kHydrationMigrationThresholdUs;
  bool migration_recommended = false;
};

// Groups `uuids` by their shard prefix at a depth number (2 or 3). Fails
// with "planHydration: unsupported shard_depth (N); expected 2 or 3", or,
// for the first text that is no UUID, "planHydration: hydration: UUID
// {text} failed normalization: {layout error}"; no partial plan.
// REQUIRES: fewer than 2^32 UUIDs.
Result<HydrationPlan> plan_hydration(std::span<const std::string> uuids,
                                     uint32_t depth_number);

// True when `samples` hold a run of at least
// kShardMigrationSustainedThreshold consecutive true values anywhere.
bool should_start_shard_migration(const std::vector<bool>& samples);

}  // namespace tavrin::store_services
