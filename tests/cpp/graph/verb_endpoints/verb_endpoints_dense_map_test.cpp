// The in-memory backing against a plain hash map (what it kept before the
// dense array): puts of freshly minted ints (so the array grows past its
// first sizes) mixed with random puts, removes and reads at random
// generations over dense, edge-of-array and far verb ints, with endpoint
// ints small enough for an array slot and too large for one, must answer
// identically.
#include "graph/verb_endpoints/verb_endpoints_dense_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "graph/verb_endpoints/verb_endpoints_backing.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_dense_map_test {

constexpr uint64_t kMin = DenseVerbEndpointsMap::kMinSlots;

// A verb int: mostly minted-looking small ints (past the first growth),
// some around the array's end, some far beyond any dense range.
uint64_t pick_verb(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return UINT64_MAX - rng() % 3;
    case 1:
      return (uint64_t{1} << 40) + rng() % 4;
    case 2:
      return kMin - 2 + rng() % 4;
    case 3:
      return 2 * kMin - 2 + rng() % 4;
    default:
      return rng() % (3 * kMin);
  }
}

// An endpoint int: mostly small, some at and past what an array slot holds
// (2^56 for a source, 2^63 for a target), some anywhere.
uint64_t pick_endpoint(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return (uint64_t{1} << 56) - 1 + rng() % 2;
    case 1:
      return (uint64_t{1} << 63) - 1 + rng() % 2;
    case 2:
      return rng();
    default:
      return rng() % 1000;
  }
}

uint64_t pick_generation(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng();
    case 1:
      return rng() % 4;
    default:
      return kCurrentGeneration;
  }
}

void check_model_run(uint64_t seed) {
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  VerbEndpointsBacking backing = VerbEndpointsBacking::new_in_memory();
  std::unordered_map<uint64_t, VerbEndpoints> model;
  // The same writes on a bare map, to see how far its array grew.
  DenseVerbEndpointsMap mirror;
  std::vector<uint64_t> touched;
  uint64_t next_minted = 0;
  auto expected = [&](uint64_t verb) -> std::optional<VerbEndpoints> {
    auto it = model.find(verb);
    if (it == model.end()) return std::nullopt;
    return it->second;
  };
  for (int op = 0; op < 12000; ++op) {
    const uint64_t generation = pick_generation(rng);
    const uint64_t kind = rng() % 9;
    const uint64_t verb = kind >= 6 ? next_minted++ : pick_verb(rng);
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 6:
      case 7:
      case 8: {
        const VerbEndpoints e{pick_endpoint(rng), pick_endpoint(rng),
                              static_cast<uint8_t>(rng() % 256)};
        ASSERT_TRUE(backing.put(verb, e.source_int, e.target_int,
                                e.verb_type, generation)
                        .is_ok());
        model.insert_or_assign(verb, e);
        mirror.insert_or_assign(verb, e);
        touched.push_back(verb);
        break;
      }
      case 3: {
        auto removed = backing.remove(verb, generation);
        ASSERT_TRUE(removed.is_ok());
        EXPECT_EQ(*removed, model.erase(verb) > 0) << verb;
        mirror.erase(verb);
        break;
      }
      case 4: {
        auto read = backing.get_at_generation(verb, generation);
        if (generation == kCurrentGeneration) {
          ASSERT_TRUE(read.is_ok());
          EXPECT_EQ(*read, expected(verb)) << verb;
        } else {
          ASSERT_FALSE(read.is_ok());
          EXPECT_EQ(read.error().kind(),
                    VerbEndpointsError::Kind::kAsOfUnversioned);
        }
        EXPECT_EQ(backing.get(verb), expected(verb)) << verb;
        break;
      }
      case 5: {
        std::vector<uint64_t> verbs(rng() % 4);
        for (uint64_t& v : verbs)
          v = touched.empty() || rng() % 2 ? pick_verb(rng)
                                           : touched[rng() % touched.size()];
        std::vector<std::optional<VerbEndpoints>> out(7);
        auto read = backing.get_many_at_generation(verbs, generation, &out);
        if (verbs.empty() || generation == kCurrentGeneration) {
          ASSERT_TRUE(read.is_ok());
          ASSERT_EQ(out.size(), verbs.size());
          for (size_t i = 0; i < verbs.size(); ++i)
            EXPECT_EQ(out[i], expected(verbs[i])) << verbs[i];
        } else {
          ASSERT_FALSE(read.is_ok());
          EXPECT_EQ(read.error().kind(),
                    VerbEndpointsError::Kind::kAsOfUnversioned);
        }
        break;
      }
    }
    ASSERT_EQ(backing.count(), model.size());
  }
  for (uint64_t verb : touched) EXPECT_EQ(backing.get(verb), expected(verb));
  // The run crossed two doublings, moving ints aside into the array.
  EXPECT_GE(mirror.slot_count(), 4 * kMin);
  EXPECT_EQ(mirror.size(), model.size());
}

TEST(DenseVerbEndpointsMap, InMemoryBackingMatchesAHashMap) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) check_model_run(seed);
}

TEST(DenseVerbEndpointsMap, FarIntsStayOutOfTheArray) {
  DenseVerbEndpointsMap map;
  map.insert_or_assign(UINT64_MAX, {1, 2, 3});
  map.insert_or_assign(uint64_t{1} << 40, {4, 5, 6});
  map.insert_or_assign(3 * kMin, {7, 8, 9});
  EXPECT_EQ(map.slot_count(), 0u);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(UINT64_MAX), (VerbEndpoints{1, 2, 3}));
  EXPECT_FALSE(map.find(UINT64_MAX - 1).has_value());
  // A churn of one verb far out never grows the array.
  for (int i = 0; i < 100; ++i) {
    map.insert_or_assign(kMin * 64 + i, {1, 1, 1});
    EXPECT_TRUE(map.erase(kMin * 64 + i));
  }
  EXPECT_EQ(map.slot_count(), 0u);
}

TEST(DenseVerbEndpointsMap, GrowthTakesInEarlierSparseInts) {
  DenseVerbEndpointsMap map;
  // Too far for an empty map: kept aside, then covered by growth.
  map.insert_or_assign(kMin + 10, {1, 2, 3});
  EXPECT_EQ(map.slot_count(), 0u);
  for (uint64_t v = 0; v < kMin + 5; ++v) map.insert_or_assign(v, {v, v, 1});
  EXPECT_GE(map.slot_count(), kMin + 11);
  EXPECT_LE(map.slot_count(), 4 * (kMin + 6));
  EXPECT_EQ(map.size(), kMin + 6);
  EXPECT_EQ(map.find(kMin + 10), (VerbEndpoints{1, 2, 3}));
  map.insert_or_assign(kMin + 10, {4, 5, 6});
  EXPECT_EQ(map.size(), kMin + 6);
  EXPECT_TRUE(map.erase(kMin + 10));
  EXPECT_FALSE(map.erase(kMin + 10));
  EXPECT_FALSE(map.find(kMin + 10).has_value());
  EXPECT_EQ(map.size(), kMin + 5);
}

// Endpoints too large for an array slot live aside, under an int inside the
// array; replacing them by endpoints that fit (and back) or removing them
// leaves nothing behind, and growth keeps them aside.
TEST(DenseVerbEndpointsMap, EndpointsTooLargeForASlotRoundTrip) {
  constexpr uint64_t k56 = uint64_t{1} << 56, k63 = uint64_t{1} << 63;
  const VerbEndpoints cases[] = {
      {k56 - 1, k63 - 1, 255},  // the largest that fit
      {k56, 0, 1},
      {0, k63, 2},
      {UINT64_MAX, UINT64_MAX, 3},
      {1, 0, 0},  // a slot that looks like the "elsewhere" mark but fits
  };
  const VerbEndpoints small{5, 6, 7};
  for (const VerbEndpoints& e : cases) {
    SCOPED_TRACE(::testing::Message() << e.source_int << " " << e.target_int);
    DenseVerbEndpointsMap map;
    map.insert_or_assign(0, small);
    map.insert_or_assign(10, e);
    // Put before the array covers the int, then taken in by growth.
    map.insert_or_assign(kMin + 3, e);
    ASSERT_EQ(map.slot_count(), kMin);
    for (uint64_t v = 1; v < kMin; ++v)
      if (v != 10) map.insert_or_assign(v, small);
    map.insert_or_assign(kMin, small);
    ASSERT_GT(map.slot_count(), kMin + 3);
    EXPECT_EQ(map.size(), kMin + 2);
    EXPECT_EQ(map.find(10), e);
    EXPECT_EQ(map.find(kMin + 3), e);
    EXPECT_EQ(map.find(kMin + 4), std::nullopt);
    std::vector<std::optional<VerbEndpoints>> many;
    const uint64_t verbs[] = {10, 0, kMin + 3, kMin + 4};
    map.find_many(verbs, &many);
    EXPECT_EQ(many, (std::vector<std::optional<VerbEndpoints>>{
                        e, small, e, std::nullopt}));

    map.insert_or_assign(10, small);
    EXPECT_EQ(map.find(10), small);
    map.insert_or_assign(10, e);
    EXPECT_EQ(map.find(10), e);
    EXPECT_EQ(map.size(), kMin + 2);
    EXPECT_TRUE(map.erase(10));
    EXPECT_FALSE(map.erase(10));
    EXPECT_EQ(map.find(10), std::nullopt);
    EXPECT_TRUE(map.erase(kMin + 3));
    EXPECT_EQ(map.find(kMin + 3), std::nullopt);
    EXPECT_EQ(map.size(), kMin);
    // Nothing left aside: a fitting put after the removal reads back, also
    // after the next growth (which would bring a stale entry back).
    map.insert_or_assign(10, small);
    for (uint64_t v = kMin + 1; v <= 2 * kMin; ++v)
      map.insert_or_assign(v, small);
    ASSERT_GT(map.slot_count(), 2 * kMin);
    EXPECT_EQ(map.find(10), small);
    EXPECT_EQ(map.find(kMin + 3), small);
  }
}

}  // namespace verb_endpoints_dense_map_test
}  // namespace
}  // namespace tavrin::graph
