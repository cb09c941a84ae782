#include "vector/entry_point.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "test_util.h"
#include "vector/random.h"
#include "vector/ram_adjacency.h"

namespace tavrin::vector {
namespace {
namespace entry_point_test {

using Ids = std::vector<uint32_t>;

TEST(SeededRandom, SplitMix64PublishedSequence) {
  SplitMix64 mix(0);
  EXPECT_EQ(mix.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(mix.next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(mix.next(), 0x06C45D188009454Full);
  EXPECT_EQ(mix.next(), 0xF88BB8A8724C81ECull);
}

// A generator that hands out given words, counting how many were taken.
struct Scripted {
  std::deque<uint64_t> words;
  int taken = 0;
  uint64_t next() {
    ++taken;
    const uint64_t w = words.front();
    words.pop_front();
    return w;
  }
};

TEST(SeededRandom, UniformDrawTakesASecondWordOnlyNearTheEdge) {
  struct Case {
    uint32_t n;
    uint64_t w1, w2;  // upper 32 bits are used
    uint32_t draw;
    int words;
  };
  const std::vector<Case> cases = {
      {10, 0x80000000ull << 32, 0, 5, 1},            // 10 * 1/2
      {10, 0xFFFFFFFFull << 32, 0, 9, 1},            // lo is far from the edge
      // 3 * 0x55555555 = 0xFFFFFFFF: lo above 2^32 - 3, a second word decides.
      {3, 0x55555555ull << 32, 0, 0, 2},             // c2 = 0: no carry
      {3, 0x55555555ull << 32, 0x60000000ull << 32, 1, 2},  // c2 = 1: carry
      // lo equal to 2^32 - n is not above it.
      {3, 0xFFFFFFFFull << 32, 0xFFFFFFFFull << 32, 2, 1},
      {1, 0xFFFFFFFFull << 32, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Scripted gen{{c.w1, c.w2}};
    EXPECT_EQ(uniform_below(gen, c.n), c.draw) << c.n << " " << c.w1;
    EXPECT_EQ(gen.taken, c.words) << c.n << " " << c.w1;
  }
}

TEST(InitialRows, SameRowsOnThePoolAsOneByOne) {
  const uint32_t n = 5000;
  for (uint64_t max_degree : {3ull, 70ull}) {
    auto rows = RamAdjacency::create(n, max_degree);
    ASSERT_OK(rows);
    seed_random_neighbors(n, **rows, max_degree, 42);
    Ids got, want;
    for (uint32_t i = 0; i < n; ++i) {
      (*rows)->read_row(i, got);
      draw_random_row(i, n, static_cast<uint32_t>(max_degree), 42, want);
      ASSERT_EQ(got, want) << i;
      ASSERT_EQ(got.size(), max_degree);
      std::set<uint32_t> distinct(got.begin(), got.end());
      ASSERT_EQ(distinct.size(), got.size()) << i;
      ASSERT_FALSE(distinct.count(i)) << i;
    }
    // Another seed changes the rows.
    draw_random_row(0, n, static_cast<uint32_t>(max_degree), 43, want);
    (*rows)->read_row(0, got);
    EXPECT_NE(got, want);
  }
}

TEST(InitialRows, SmallGraphsHoldEveryOtherNode) {
  struct Case {
    uint64_t n, max_degree, seed;
  };
  for (const Case& c : std::vector<Case>{{1, 8, 0},
                                         {2, 1, 0},
                                         {2, 64, 9},
                                         {6, 5, 1},
                                         {6, 100, ~0ull},  // seed + i wraps
                                         {100, 99, 5}}) {
    auto rows = RamAdjacency::create(c.n, c.max_degree);
    ASSERT_OK(rows);
    seed_random_neighbors(c.n, **rows, c.max_degree, c.seed);
    for (uint32_t i = 0; i < c.n; ++i) {
      Ids row;
      (*rows)->read_row(i, row);
      std::set<uint32_t> others;
      for (uint32_t j = 0; j < c.n; ++j)
        if (j != i) others.insert(j);
      EXPECT_EQ(row.size(), others.size()) << c.n << " node " << i;
      EXPECT_EQ(std::set<uint32_t>(row.begin(), row.end()), others)
          << c.n << " node " << i;
    }
  }
}

TEST(EntryPoint, NearestToTheMeanLowestIdOnTies) {
  // 200000 vectors of dim 2 around (0, 0), enough for the scan to be split
  // over the pool; then exact ties placed far apart in the range.
  const uint32_t n = 200000;
  std::vector<float> data(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    // Node 2k + 1 mirrors node 2k, so every pair sums to 0 exactly.
    const float sign = (i % 2) ? -1.0f : 1.0f;
    data[2 * i] = sign * (10.0f + float((i / 2) % 7));
    data[2 * i + 1] = sign * 3.0f;
  }
  {
    InMemoryVectorSource source(data, 2);
    auto medoid = choose_medoid(source);
    ASSERT_OK(medoid);
    // The mean is (0, 0); the nearest are the pairs with (i / 2) % 7 == 0,
    // at distance 109, and 0 is the lowest of them.
    EXPECT_EQ(*medoid, 0u);
  }
  // Three vectors at the mean, in different parts of the range.
  const uint32_t mean_ids[] = {190001, 120001, 150000};
  std::vector<float> moved = data;
  for (uint32_t id : mean_ids) moved[2 * id] = moved[2 * id + 1] = 0.0f;
  // Zeroing the partners too keeps the mean at exactly 0.
  for (uint32_t id : mean_ids) {
    const uint32_t partner = id ^ 1u;
    moved[2 * partner] = moved[2 * partner + 1] = 0.0f;
  }
  InMemoryVectorSource source(moved, 2);
  auto medoid = choose_medoid(source);
  ASSERT_OK(medoid);
  EXPECT_EQ(*medoid, 120000u);

  const std::vector<float> single = {4, 5, 6};
  auto only = choose_medoid(InMemoryVectorSource(single, 3));
  ASSERT_OK(only);
  EXPECT_EQ(*only, 0u);
}

}  // namespace entry_point_test
}  // namespace
}  // namespace tavrin::vector
