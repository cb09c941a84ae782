/*
 * Checks ValueCounts, a sorted collection of doubles that holds a count per distinct value. Small
 * cases state the expected entries by hand, while the larger ones apply the same operations to a
 * std::map and compare contents, ends and ranks. The entries helper reads the collection through
 * for_each, so these comparisons also require ascending visits.
 */
#include "aggregation/group/value_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace tavrin::aggregation {
namespace {
namespace value_counts_test {

std::vector<std::pair<double, uint32_t>> entries(const ValueCounts& c) {
  std::vector<std::pair<double, uint32_t>> out;
  c.for_each([&](double v, uint32_t n) { out.emplace_back(v, n); });
  return out;
}

TEST(ValueCounts, OrderIsTotalWithOneZeroAndOneNan) {
  ValueCounts c;
  const double inf = std::numeric_limits<double>::infinity();
  // Nine adds give seven entries, because the two zeros merge and so do the two NaNs.
  for (double v : {3.0, -0.0, std::nan(""), -inf, 0.0, inf, -2.5,
                   -std::nan(""), 1e-300})
    c.add(v);
  const auto e = entries(c);
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0], (std::pair<double, uint32_t>{-inf, 1}));
  EXPECT_EQ(e[1].first, -2.5);
  EXPECT_EQ(e[2].first, 0.0);
  EXPECT_EQ(e[2].second, 2u);  // -0 and +0
  EXPECT_EQ(e[3].first, 1e-300);
  EXPECT_EQ(e[4].first, 3.0);
  EXPECT_EQ(e[5].first, inf);
  // NaN is unequal to itself, so EXPECT_EQ would fail here even on the right entry.
  EXPECT_TRUE(std::isnan(e[6].first));
  EXPECT_EQ(e[6].second, 2u);  // every NaN one key, the last
  EXPECT_TRUE(std::isnan(c.last()));
  EXPECT_EQ(c.first(), -inf);
}

// Many values across block splits and merges, checked against a std::map.
TEST(ValueCounts, AgreesWithAnOrderedMapThroughSplitsAndErases) {
  std::mt19937_64 rng(7);
  ValueCounts c;
  std::map<double, uint32_t> ref;
  for (int step = 0; step < 20000; ++step) {
    // Quarters from 0 to 749.75 are exact in binary, so repeated draws hit the same key.
    const double v = static_cast<double>(rng() % 3000) / 4;
    if (rng() % 3 == 0) {
      const bool held = ref.count(v) > 0;
      EXPECT_EQ(c.remove_one(v), held);
      // Testing held first keeps ref[v] from creating a zero count and wrapping it below zero.
      if (held && --ref[v] == 0) ref.erase(v);
    } else {
      c.add(v);
      ++ref[v];
    }
  }
  ASSERT_EQ(c.size(), ref.size());
  EXPECT_EQ(entries(c), (std::vector<std::pair<double, uint32_t>>(
                            ref.begin(), ref.end())));
  EXPECT_EQ(c.first(), ref.begin()->first);
  EXPECT_EQ(c.last(), ref.rbegin()->first);
  uint64_t total = 0;
  for (const auto& [v, n] : ref) total += n;
  uint64_t k = 0;
  for (const auto& [v, n] : ref) {
    // Ranks start at 0 and count repeats: with 1.0 twice and 1.25 three times, ranks 0-1 give 1.0
    // and 2-4 give 1.25. Both ends of each run are checked.
    EXPECT_EQ(c.value_at(k), v);
    EXPECT_EQ(c.value_at(k + n - 1), v);
    k += n;
  }
  // A rank past the end yields the largest value.
  EXPECT_EQ(c.value_at(total + 5), ref.rbegin()->first);
}

TEST(ValueCounts, MergeAddsCountsBothWays) {
  // The merged-in side is far smaller than the 1000 values of a, then twice as large. Shared
  // values are multiples of 6: 6 ends with 1 + 2 = 3.
  for (size_t small : {3u, 2000u}) {
    ValueCounts a, b;
    std::map<double, uint32_t> ref;
    for (size_t i = 0; i < 1000; ++i) {
      a.add(static_cast<double>(i * 2));
      ++ref[static_cast<double>(i * 2)];
    }
    for (size_t i = 0; i < small; ++i) {
      b.add(static_cast<double>(i * 3), 2);
      ref[static_cast<double>(i * 3)] += 2;
    }
    a.merge(b);
    EXPECT_EQ(entries(a), (std::vector<std::pair<double, uint32_t>>(
                              ref.begin(), ref.end())))
        << small;
    EXPECT_EQ(a.size(), ref.size());
  }
}

TEST(ValueCounts, SetReplacesAndZeroRemoves) {
  ValueCounts c;
  c.set(2.5, 3);
  c.set(2.5, 1);
  // Setting an absent value to 0 must not leave an empty entry behind.
  c.set(4, 0);
  EXPECT_EQ(entries(c), (std::vector<std::pair<double, uint32_t>>{{2.5, 1}}));
  c.set(2.5, 0);
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.remove_one(2.5));
}

}  // namespace value_counts_test
}  // namespace
}  // namespace tavrin::aggregation
