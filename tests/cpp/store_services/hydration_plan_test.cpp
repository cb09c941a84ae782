/*
 * Checks the planner that groups UUIDs by shard prefix, estimates how long each shard takes to
 * sort, and recommends a migration when the slowest shard passes a threshold. The tests climb from
 * the bare estimate, through the per-shard microsecond and nanosecond pair, to whole plans built
 * from lists of UUIDs. The last test covers a separate decision, made from a series of yes/no
 * samples rather than from a plan.
 */
#include "store_services/hydration/hydration_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::store_services {
namespace {
namespace hydration_plan_test {

using ::testing::ElementsAre;

TEST(HydrationPlan, SortEstimates) {
  // The rows from 2 up to 4294967295 fit n * ceil(log2 n) * 15 ns, cut to whole microseconds: 66 *
  // 7 * 15 = 6930 gives 6, and 67 * 7 * 15 = 7035 gives 7. For UINT64_MAX that product overflows,
  // and the expected value is the 64-bit maximum divided by 1000.
  const struct {
    uint64_t n, us;
  } cases[] = {{0, 0},        {1, 0},        {2, 0},           {3, 0},
               {10, 0},       {66, 6},       {67, 7},          {1000, 150},
               {100000, 25500}, {1000000, 300000}, {350880, 100000},
               {350881, 100001}, {4294967295u, 2061584301},
               {UINT64_MAX, UINT64_MAX / 1000}};
  for (const auto& tc : cases)
    EXPECT_EQ(estimate_sort_latency_us(tc.n), tc.us) << tc.n;
}

// n UUIDs of one shard: "aa" followed by distinct digits.
std::vector<std::string> one_shard(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buf[40];
  for (size_t i = 0; i < n; ++i) {
    // Two letters and 30 zero-padded hex digits make the 32 that normalising demands; with the
    // terminator that is 33 bytes of the 40.
    std::snprintf(buf, sizeof buf, "aa%030zx", i);
    out.emplace_back(buf);
  }
  return out;
}

TEST(HydrationPlan, ShardEstimatesDeriveNanosecondsFromWholeMicroseconds) {
  // The nanoseconds are us * 1000, held at the 32-bit maximum. 4294967 us still fits as
  // 4294967000, but 4294968 us would need 4294968000 and is capped at 4294967295.
  const struct {
    uint64_t n, us, ns;
  } cases[] = {{10, 0, 0},
               {1000, 150, 150000},
               {11930466, 4294967, 4294967000u},
               {11930467, 4294968, 4294967295u},
               {12000000, 4320000, 4294967295u}};
  for (const auto& tc : cases) {
    const ShardSortEstimate e = shard_sort_estimate(tc.n);
    EXPECT_EQ(e.us, tc.us) << tc.n;
    EXPECT_EQ(e.ns, tc.ns) << tc.n;
  }
}

TEST(HydrationPlan, ShardPlansAndTheRecommendationThreshold) {
  // 350,880 UUIDs of one shard estimate exactly 100,000 us: no migration;
  // one more passes the threshold.
  const std::vector<std::string> uuids = one_shard(350881);
  const struct {
    size_t n;
    uint64_t us;
    bool recommended;
  } cases[] = {{1000, 150, false},
               {350880, 100000, false},
               {350881, 100001, true}};
  for (const auto& tc : cases) {
    // Each row plans a leading part of the same list, so the count is the one thing that changes
    // between rows.
    auto plan = plan_hydration(std::span(uuids).first(tc.n), 2);
    ASSERT_TRUE(plan.is_ok());
    ASSERT_EQ(plan->shards.size(), 1u);
    EXPECT_EQ(plan->shards[0].shard_prefix, "aa");
    EXPECT_EQ(plan->shards[0].uuid_indexes.size(), tc.n);
    EXPECT_EQ(plan->shards[0].estimated_sort_us, tc.us) << tc.n;
    EXPECT_EQ(plan->shards[0].estimated_sort_ns, tc.us * 1000) << tc.n;
    EXPECT_EQ(plan->max_shard_sort_us, tc.us) << tc.n;
    EXPECT_EQ(plan->migration_recommended, tc.recommended) << tc.n;
    EXPECT_EQ(plan->total_uuid_count, tc.n);
  }
}

TEST(HydrationPlan, GroupsUuidsAsPassedInInputOrder) {
  const std::vector<std::string> uuids = {
      "3FA85F64-57A7-45B2-B3FC-2C963F66AFA6",
      "00000000000000000000000000000001",
      "3fa85f6457a745b2b3fc2c963f66afa6",
      "3fa90000000000000000000000000000",
  };
  for (uint32_t depth : {2u, 3u}) {
    auto plan = plan_hydration(uuids, depth);
    ASSERT_TRUE(plan.is_ok());
    EXPECT_EQ(plan->total_uuid_count, 4u);
    std::map<std::string, std::vector<uint32_t>> by_prefix;
    // Keyed by prefix because the order of the shards is not pinned here; the order of the indexes
    // inside a shard is.
    for (const auto& s : plan->shards) by_prefix[s.shard_prefix] = s.uuid_indexes;
    if (depth == 2) {
      // UUIDs 0 and 2 are one UUID in two spellings, and both indexes are kept: duplicates are not
      // merged. Index 3 shares just the first pair of digits, so it leaves their shard at depth 3.
      EXPECT_EQ(by_prefix, (std::map<std::string, std::vector<uint32_t>>{
                               {"3f", {0, 2, 3}}, {"00", {1}}}));
    } else {
      EXPECT_EQ(by_prefix, (std::map<std::string, std::vector<uint32_t>>{
                               {"3f/a8/5f", {0, 2}},
                               {"00/00/00", {1}},
                               {"3f/a9/00", {3}}}));
    }
  }
}

TEST(HydrationPlan, Refusals) {
  // An empty list is a valid plan with no shards, yet the depth is still checked for it, as the
  // next refusal shows.
  auto empty = plan_hydration({}, 2);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->shards.empty());
  EXPECT_EQ(empty->max_shard_sort_us, 0u);
  EXPECT_FALSE(empty->migration_recommended);
  EXPECT_EQ(plan_hydration({}, 5).error().message(),
            "planHydration: unsupported shard_depth (5); expected 2 or 3");
  const std::vector<std::string> one_bad = {
      "3fa85f6457a745b2b3fc2c963f66afa6", "not-a-uuid",
      "3fa85f6457a745b2b3fc2c963f66afa6"};
  // One bad UUID fails the whole plan. The message quotes it as passed in, while the length is
  // counted after the two hyphens are dropped: 10 - 2 = 8.
  EXPECT_EQ(plan_hydration(one_bad, 3).error().message(),
            "planHydration: hydration: UUID not-a-uuid failed normalization: "
            "layout: invalid UUID length (expected 32 hex chars, got 8)");
}

TEST(HydrationPlan, SustainedRuns) {
  // Runs of equal samples, written out.
  auto run = [](std::initializer_list<std::pair<bool, int>> parts) {
    std::vector<bool> samples;
    for (auto [value, count] : parts) samples.insert(samples.end(), count, value);
    return should_start_shard_migration(samples);
  };
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({{true, 9}}));
  EXPECT_TRUE(run({{true, 10}}));
  EXPECT_TRUE(run({{true, 10}, {false, 5}}));
  EXPECT_TRUE(run({{false, 3}, {true, 10}, {false, 1}}));
  // 18 samples are true, but the longest unbroken run is 9. Ten in a row are needed, and as the
  // rows above show, they may be followed by false ones.
  EXPECT_FALSE(run({{true, 9}, {false, 1}, {true, 9}}));
}

}  // namespace hydration_plan_test
}  // namespace
}  // namespace tavrin::store_services
