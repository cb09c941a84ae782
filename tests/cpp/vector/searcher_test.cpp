/*
 * Tests the searcher on small indexes whose right answers are known by hand or from a brute force
 * scan. A test builds an index in memory, has the fixture write it to a file and load a searcher
 * from that file, then compares hits and counters with the expected ones. Counters run on for the
 * life of a searcher, so tests that send several cases to one searcher compare differences. Random
 * indexes come from fixed seeds, which keeps the answers repeatable.
 */
#include "vector/search/searcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "vector/distance.h"
#include "vector/dkan_test_index.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {
namespace {
namespace searcher_test {

using tavrin::testing::TempDir;
using namespace tavrin::vector::test_index;
using Rows = std::vector<std::vector<uint32_t>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Owns the directory that holds the index files. The EXPECT checks in load() don't stop it,
// because a function that returns a value can't use ASSERT.
class SearcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Searcher> load(const TestIndex& index) {
    // The running number gives every load its own path, so a test can keep two searchers at once,
    // as QueryRules does, without one file replacing the other.
    const std::string path =
        dir_.file("i" + std::to_string(files_++) + ".dkan");
    write_bytes(path, image_of(index));
    auto file =
        DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
    EXPECT_TRUE(file.is_ok()) << file.error().message();
    auto searcher = Searcher::load(std::move(file).value());
    EXPECT_TRUE(searcher.is_ok()) << searcher.error().message();
    return std::move(searcher).value();
  }
  TempDir dir_;
  int files_ = 0;
};

// n random points of `dim` coordinates in [0, range) (integers when
// `integral`, so that distances tie), and rows of `degree` random others.
TestIndex random_index(uint32_t n, uint32_t dim, uint32_t degree, uint32_t seed,
                       bool integral = false, int range = 10) {
  std::mt19937 rng(seed);
  // The product is taken in 64 bits, since n * dim could wrap in 32. The coordinates are drawn
  // before the rows, so changing n or dim also changes which neighbours a seed yields.
  std::vector<float> vectors(uint64_t{n} * dim);
  for (float& x : vectors)
    x = integral ? float(rng() % range)
                 : std::uniform_real_distribution<float>(0, range)(rng);
  Rows rows(n);
  for (uint32_t i = 0; i < n; ++i) {
    // A ring keeps every node reachable; the rest are random.
    if (degree > 0 && n > 1) rows[i].push_back((i + 1) % n);
    // A node has at most n - 1 distinct others, so the bound lets the loop end when degree is
    // larger. With n = 3 and degree 2, each row ends up with both other nodes. For n = 0 the outer
    // loop doesn't run, so n - 1 is never computed.
    while (rows[i].size() < std::min(degree, n - 1)) {
      const uint32_t other = rng() % n;
      // Rejects the node itself and neighbours already in the row, the ring link included, so a
      // row holds distinct others.
      if (other != i &&
          std::find(rows[i].begin(), rows[i].end(), other) == rows[i].end())
        rows[i].push_back(other);
    }
  }
  return plain_index(dim, std::move(vectors), std::move(rows), degree, 0);
}

std::vector<float> vector_of(const TestIndex& index, uint32_t slot) {
  const auto* v = index.vectors.data() + uint64_t{slot} * index.header.dim;
  return {v, v + index.header.dim};
}

// The k nearest of `slots` by brute force, ties in list order.
Hits brute_force(const TestIndex& index, const std::vector<float>& query,
                 const Slots& slots, uint32_t k) {
  // The id is set to the slot, so the result equals a searcher's hits only while no forward map is
  // attached. A slot listed twice gives two hits.
  Hits all;
  for (uint32_t s : slots)
    all.push_back({s, s, l2_squared(query, vector_of(index, s))});
  // The sort must be stable: equal distances then stay in list order, which is the tie rule the
  // exact scans are held to.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.distance < b.distance;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

Slots all_slots(uint32_t n) {
  Slots out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(RescoreCount, FactorRules) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint64_t len;
    uint32_t k;
    std::optional<double> factor;
    uint64_t expected;
  };
  // Without a factor the whole list is re-scored. Otherwise the count is k * factor rounded up, at
  // least k and at most len: 5 * 1.01 = 5.05 gives 6, 0.5 and NaN fall back to 5, and a list of 7
  // caps 10 at 7. Infinity and 1e300 check that a product too large for an integer ends at len.
  const std::vector<Case> cases = {
      {50, 5, std::nullopt, 50}, {50, 5, 0.5, 5},    {50, 5, kNaN, 5},
      {50, 5, -3.0, 5},          {50, 5, 1.0, 5},    {50, 5, 1.01, 6},
      {50, 5, 2.0, 10},          {7, 5, 2.0, 7},     {3, 5, 0.5, 3},
      {50, 5, inf, 50},          {50, 5, 1e300, 50}, {0, 5, 2.0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rescore_count(c.len, c.k, c.factor), c.expected)
        << c.len << " " << c.k << " " << c.factor.value_or(-99);
}

// Refusals come before any work, the dimension first; empty answers count
// as the rules say.
TEST_F(SearcherTest, QueryRules) {
  // Three nodes of dimension 4, each linked to the other two, so a walk can reach all of them. The
  // empty index has the same dimension, so a query of four floats suits both.
  auto index = load(random_index(3, 4, 2, 1));
  auto empty = load(plain_index(4, {}, {}, 2, 0));
  EXPECT_EQ(index->codebook(), nullptr);  // m = 0: no codebook is loaded
  using Call = std::function<Result<Hits, SearchError>(const Searcher&)>;
  const std::vector<float> q3(3, 0.0f), q4(4, 0.0f);
  struct Case {
    const char* name;
    Searcher* searcher;
    Call call;
    std::string error;  // "" when it answers
    size_t hits;
    // Expected growth of the counters during the call. They show whether a query was answered
    // early or did run: an empty result alone can't tell the two apart.
    uint64_t walks, scans;
  };
  // On an empty index the walks return before they count, while the exact scans still count one
  // scan. A k or list size of 0xFFFFFFFF is accepted and gives the 3 hits that exist.
  const std::vector<Case> cases = {
      {"dim before k: search", index.get(),
       [&](auto& s) { return s.search(q3, 0, {}, {}); },
       "query dim 3 doesn't match index dim 4", 0, 0, 0},
      {"dim before k: filtered", index.get(),
       [&](auto& s) { return s.search_filtered(q3, 0, Slots{0}, {}, {}); },
       "query dim 3 doesn't match index dim 4", 0, 0, 0},
      {"dim before k: exact", index.get(),
       [&](auto& s) { return s.search_exact(q3, 0); },
       "query dim 3 doesn't match index dim 4", 0, 0, 0},
      {"dim before k: exact slots", index.get(),
       [&](auto& s) { return s.search_exact_slots(q3, 0, Slots{0}); },
       "query dim 3 doesn't match index dim 4", 0, 0, 0},
      {"k 0 on an empty index", empty.get(),
       [&](auto& s) { return s.search(q4, 0, {}, {}); }, "k must be > 0", 0, 0,
       0},
      {"k 0 exact", index.get(), [&](auto& s) { return s.search_exact(q4, 0); },
       "k must be > 0", 0, 0, 0},
      {"empty index: search", empty.get(),
       [&](auto& s) { return s.search(q4, 3, {}, {}); }, "", 0, 0, 0},
      {"empty index: filtered", empty.get(),
       [&](auto& s) { return s.search_filtered(q4, 3, Slots{0}, {}, {}); }, "",
       0, 0, 0},
      {"empty index: exact", empty.get(),
       [&](auto& s) { return s.search_exact(q4, 3); }, "", 0, 0, 1},
      {"empty index: exact slots", empty.get(),
       [&](auto& s) { return s.search_exact_slots(q4, 3, Slots{0}); }, "", 0, 0,
       1},
      {"no allowed slots", index.get(),
       [&](auto& s) { return s.search_filtered(q4, 3, Slots{}, {}, {}); }, "",
       0, 0, 0},
      {"allowed slots all beyond n", index.get(),
       [&](auto& s) {
         // None of these slots is below n = 3, but the list isn't empty, so the walk still runs
         // and is counted. Only an empty list skips it.
         return s.search_filtered(q4, 3, Slots{3, 7, 0xFFFFFFFF}, {}, {});
       },
       "", 0, 1, 0},
      {"exact slots beyond n", index.get(),
       [&](auto& s) {
         return s.search_exact_slots(q4, 3, Slots{3, 9});
       },
       "", 0, 0, 1},
      {"k beyond n", index.get(),
       [&](auto& s) { return s.search(q4, 0xFFFFFFFF, 0xFFFFFFFF, 2.0); }, "",
       3, 1, 0},
      {"exact k beyond n", index.get(),
       [&](auto& s) { return s.search_exact(q4, 0xFFFFFFFF); }, "", 3, 0, 1},
  };
  for (const Case& c : cases) {
    // The cases share two searchers, so the counters already hold the work of earlier cases and
    // only the difference belongs to this call.
    const WalkCounters before = c.searcher->counters();
    auto result = c.call(*c.searcher);
    const WalkCounters after = c.searcher->counters();
    if (c.error.empty()) {
      // ASSERT, not EXPECT: the next line reads through the result, which must hold hits by then.
      ASSERT_TRUE(result.is_ok()) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->size(), c.hits) << c.name;
    } else {
      ASSERT_FALSE(result.is_ok()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(after.walks - before.walks, c.walks) << c.name;
    EXPECT_EQ(after.scans - before.scans, c.scans) << c.name;
  }
}

// Points on a line: 0 at 0, 1 at -1, 2 at -2, 3 at 10; rows 0->1->2->3.
// From the entry 0 toward a query at 10 every step first moves away.
TEST_F(SearcherTest, ListLimitDecidesHowFarTheWalkGoes) {
  auto searcher =
      load(plain_index(1, {0, -1, -2, 10}, {{1}, {2}, {3}, {}}, 1, 0));
  const std::vector<float> query = {10};
  struct Case {
    uint32_t k;
    std::optional<uint32_t> list_size;
    Hits hits;
    WalkCounters counters;  // deltas, and the latest list limit
  };
  // The squared distances from the query to slots 0 to 3 are 100, 121, 144 and 0. With limit 1,
  // expanding slot 0 scores slot 1 at 121, which loses to 100: two nodes visited and scored, one
  // expanded. With limit 3, slot 3 pushes slot 2 out, but slot 2 has been expanded by then, so all
  // four nodes are.
  const std::vector<Case> cases = {
      // L' = max(0, 1) = 1: the worse neighbour is never kept.
      {1, 0u, {{0, 0, 100}}, {1, 0, 2, 2, 1, 0, 0, 1}},
      // L' = 10 * k = 10: the walk gets through to the answer.
      {1, std::nullopt, {{3, 3, 0}}, {1, 0, 4, 4, 4, 0, 0, 10}},
      // L' = max(3, 2) = 3.
      {2, 3u, {{3, 3, 0}, {0, 0, 100}}, {1, 0, 4, 4, 4, 0, 0, 3}},
      // k = 5 and no list size: L' = 50.
      {5,
       std::nullopt,
       {{3, 3, 0}, {0, 0, 100}, {1, 1, 121}, {2, 2, 144}},
       {1, 0, 4, 4, 4, 0, 0, 50}},
  };
  for (const Case& c : cases) {
    const WalkCounters before = searcher->counters();
    auto hits = searcher->search(query, c.k, c.list_size, std::nullopt);
    ASSERT_TRUE(hits.is_ok());
    EXPECT_EQ(*hits, c.hits) << c.k;
    EXPECT_EQ(delta(searcher->counters(), before), c.counters) << c.k;
  }
}

// With a codebook the walk scores PQ estimates, then re-scores the best of
// them exactly: every answer carries its exact distance.
TEST_F(SearcherTest, PqWalkReranksAsTheFactorSays) {
  TestIndex plain = random_index(200, 8, 6, 7);
  // Same vectors and rows as the plain index, with codes of 2 subspaces and 16 centroids each. The
  // entry point is slot 0.
  TestIndex index = pq_index(8, plain.vectors, plain.rows, 6, 0, 2, 16);
  auto searcher = load(index);
  ASSERT_NE(searcher->codebook(), nullptr);
  const std::vector<float> query = vector_of(index, 123);
  const uint32_t k = 4;
  struct Case {
    std::optional<double> factor;
    std::optional<uint64_t> rescored;  // none: the whole list
  };
  // With k = 4, the factors 0.5 and NaN re-score 4 candidates, 2.0 re-scores 8, and 1e9 is capped
  // at the list. Where only 4 are re-scored, slot 123 must already be among the four best
  // estimates for the checks below to hold, which depends on the seed and the codebook.
  for (const Case& c :
       {Case{std::nullopt, std::nullopt}, Case{0.5, k}, Case{double(kNaN), k},
        Case{2.0, 2 * k}, Case{1e9, std::nullopt}}) {
    SCOPED_TRACE(c.factor.value_or(-1));
    const WalkCounters before = searcher->counters();
    auto hits = searcher->search(query, k, 40, c.factor);
    ASSERT_TRUE(hits.is_ok());
    const WalkCounters d = delta(searcher->counters(), before);
    // The list keeps at most 40 entries and can't hold more nodes than the walk visited.
    const uint64_t list_length = std::min<uint64_t>(40, d.visited);
    EXPECT_EQ(d.reranked, c.rescored.value_or(list_length));
    // Each visited node costs one estimate, and each re-scored candidate one exact distance on
    // top.
    EXPECT_EQ(d.distance_evals, d.visited + d.reranked);
    EXPECT_EQ(d.last_l_search, 40u);
    ASSERT_EQ(hits->size(), k);
    for (size_t i = 0; i < hits->size(); ++i) {
      const auto& hit = (*hits)[i];
      EXPECT_EQ(hit.distance, l2_squared(query, vector_of(index, hit.slot)));
      EXPECT_EQ(hit.id, hit.slot);
      if (i) {
        EXPECT_LE((*hits)[i - 1].distance, hit.distance);
      }
    }
    // The stored vector itself is found, at distance 0.
    EXPECT_EQ((*hits)[0].slot, 123u);
    EXPECT_EQ((*hits)[0].distance, 0.0f);
  }
}

// With a list as large as the graph the walk sees every node, so the
// filtered walk answers exactly the allowed slots' nearest.
TEST_F(SearcherTest, FilteredWalkAnswersFromTheAllowedSlots) {
  const TestIndex plain = random_index(120, 4, 5, 3);
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "pq" : "plain");
    // Both kinds can be held to brute force: with no factor given, the PQ walk re-scores its whole
    // list, so its final distances are exact too.
    const TestIndex index =
        pq ? pq_index(4, plain.vectors, plain.rows, 5, 0, 2, 8) : plain;
    auto searcher = load(index);
    Slots allowed;
    for (uint32_t s = 1; s < 120; s += 3) allowed.push_back(s);
    // Every allowed slot now appears twice. The expected hits are computed from the list without
    // repeats, so a slot that was answered twice would fail the comparison.
    Slots with_duplicates = allowed;
    with_duplicates.insert(with_duplicates.end(), allowed.begin(),
                           allowed.end());
    with_duplicates.push_back(500);  // beyond n: never matches
    const std::vector<float> query = {5, 5, 5, 5};
    auto hits = searcher->search_filtered(query, 6, with_duplicates, 120, {});
    ASSERT_TRUE(hits.is_ok());
    EXPECT_EQ(*hits, brute_force(index, query, allowed, 6));
  }
}

TEST_F(SearcherTest, ExactScansOrderTiesBySlotOrListOrder) {
  // Integer coordinates in a small range: many equal distances. Enough
  // slots that the scan runs in several chunks.
  const TestIndex index = random_index(20000, 2, 0, 11, /*integral=*/true, 6);
  auto searcher = load(index);
  // Coordinates run from 0 to 5, which leaves 36 possible points for 20000 slots, about 555 slots
  // on each. Which 50 of them are returned is therefore decided by slot order.
  const std::vector<float> query = {2, 3};
  auto exact = searcher->search_exact(query, 50);
  ASSERT_TRUE(exact.is_ok());
  EXPECT_EQ(*exact, brute_force(index, query, all_slots(20000), 50));

  // Slot 7 is listed twice and must be answered twice. The slots 20000 and 0xFFFFFFFF lie beyond
  // the index and are dropped, which leaves five hits although k is 10.
  const Slots listed = {9, 7, 7, 20000, 3, 0xFFFFFFFF, 5};
  auto slots = searcher->search_exact_slots(query, 10, listed);
  ASSERT_TRUE(slots.is_ok());
  EXPECT_EQ(*slots, brute_force(index, query, {9, 7, 7, 3, 5}, 10));
  ASSERT_EQ(slots->size(), 5u);
  const WalkCounters c = searcher->counters();
  EXPECT_EQ(c.scans, 2u);
  // 20000 from the full scan and 5 from the listed slots: those beyond n aren't counted as
  // scanned.
  EXPECT_EQ(c.scanned, 20005u);
  EXPECT_EQ(c.distance_evals, 20005u);
  EXPECT_EQ(c.walks, 0u);
}

TEST_F(SearcherTest, HitsCarryEntityIntsOnceAForwardMapIsAttached) {
  const TestIndex index = random_index(10, 3, 3, 5);
  auto searcher = load(index);
  std::vector<uint64_t> ints;
  // Ids such as 1028 for slot 4 can't be mistaken for a slot of this index, so a hit that still
  // carried its slot as id would show.
  for (uint64_t s = 0; s < 10; ++s) ints.push_back(1000 + 7 * s);
  const std::string path = dir_.file("ids.slotmap");
  // The writer returns an error or nothing, so a false value means success.
  ASSERT_FALSE(write_slot_map(durable::posix_file_system(), path, ints));
  const std::vector<float> query = vector_of(index, 4);
  auto before = searcher->search_exact(query, 3);
  ASSERT_TRUE(before.is_ok());
  for (const auto& hit : *before) EXPECT_EQ(hit.id, hit.slot);

  // The last argument is the node count of the index, which the map's own count must match.
  auto map = SlotMap::open(durable::posix_file_system(), path, 10);
  ASSERT_TRUE(map.is_ok());
  searcher->attach_forward_map(std::move(map).value());
  // All four ways to query must translate ids. The query is the vector of slot 4, so that slot
  // comes first in each answer.
  for (auto hits :
       {searcher->search_exact(query, 3), searcher->search(query, 3, {}, {}),
        searcher->search_filtered(query, 3, all_slots(10), {}, {}),
        searcher->search_exact_slots(query, 3, Slots{4, 2})}) {
    ASSERT_TRUE(hits.is_ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].slot, 4u);
    for (const auto& hit : *hits) EXPECT_EQ(hit.id, 1000 + 7 * hit.slot);
  }
  EXPECT_EQ(searcher->id_of(9), 1063u);
  EXPECT_EQ(searcher->id_of(10), 10u);  // beyond the map: the slot itself
}

// n * m odd: the rows and vectors lie at odd offsets of the map. Under the
// sanitizers every read must still be a well-formed (unaligned) load.
TEST_F(SearcherTest, UnalignedSectionsAreSearchedLikeAnyOther) {
  TestIndex plain = random_index(33, 6, 4, 9);
  TestIndex index = pq_index(6, plain.vectors, plain.rows, 4, 0, 3, 8);
  auto searcher = load(index);
  // 33 codes of 3 bytes take 99 bytes, 3 past a multiple of four, and the sections behind them
  // inherit that offset. Without these checks a change of layout could align them and the test
  // would no longer cover unaligned reads.
  ASSERT_EQ(searcher->file().layout().adjacency_offset % 4, 3u);
  ASSERT_EQ(searcher->file().layout().vectors_offset % 4, 3u);
  const std::vector<float> query = vector_of(index, 20);
  auto exact = searcher->search_exact(query, 5);
  ASSERT_TRUE(exact.is_ok());
  EXPECT_EQ(*exact, brute_force(index, query, all_slots(33), 5));
  // A list limit of 33 equals n, so no node falls off the list, and without a factor all of them
  // are re-scored: the walk must agree with the exact scan.
  auto walk = searcher->search(query, 5, 33, {});
  ASSERT_TRUE(walk.is_ok());
  EXPECT_EQ(*walk, *exact);
  auto filtered = searcher->search_filtered(query, 2, Slots{20, 1}, 33, {});
  ASSERT_TRUE(filtered.is_ok());
  EXPECT_EQ(*filtered, brute_force(index, query, {20, 1}, 2));
}

// Vectors of no floats: every distance is 0 and no byte of a vector is
// read (a fuzzed file; copies of nothing once passed a null pointer on).
TEST_F(SearcherTest, ZeroDimensionIndex) {
  auto searcher = load(plain_index(0, {}, {{1}, {0}, {}}, 1, 2));
  // Slot 1 exists and has no bytes to copy, so a null target is accepted. Slot 3 is beyond the
  // three nodes and is refused.
  EXPECT_TRUE(searcher->file().copy_vector(1, nullptr));
  EXPECT_FALSE(searcher->file().copy_vector(3, nullptr));
  const std::vector<float> none;
  auto walk = searcher->search(none, 2, {}, {});
  ASSERT_TRUE(walk.is_ok());
  EXPECT_EQ(*walk, (Hits{{2, 2, 0}}));  // the entry point has no neighbours
  auto exact = searcher->search_exact(none, 2);
  ASSERT_TRUE(exact.is_ok());
  // Every distance ties at 0, so the scan answers in slot order, whereas the walk above sees
  // nothing but its entry point, slot 2.
  EXPECT_EQ(*exact, (Hits{{0, 0, 0}, {1, 1, 0}}));
}

TEST_F(SearcherTest, NanQueriesAnswerWithoutFailing) {
  const TestIndex index = random_index(30, 2, 3, 4);
  auto searcher = load(index);
  const std::vector<float> query = {kNaN, 1};
  // The NaN coordinate makes every distance NaN. Such candidates must still fill the k places, and
  // they are checked with isnan because NaN doesn't equal itself.
  for (auto hits :
       {searcher->search(query, 5, {}, {}), searcher->search_exact(query, 5)}) {
    ASSERT_TRUE(hits.is_ok());
    EXPECT_EQ(hits->size(), 5u);
    for (const auto& hit : *hits) EXPECT_TRUE(std::isnan(hit.distance));
  }
}

TEST_F(SearcherTest, ConcurrentQueriesCountEveryWalk) {
  const TestIndex index = random_index(300, 8, 6, 2);
  auto searcher = load(index);
  const Hits expected = *searcher->search(vector_of(index, 17), 5, {}, {});
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the test asserts on the total after the join.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto hits = searcher->search(vector_of(index, 17), 5, {}, {});
        // The error check comes first, so the hits are read only when there are some.
        if (!hits.is_ok() || *hits != expected) ++mismatches;
        (void)searcher->search_exact(vector_of(index, 3), 2);
      }
    });
  // The threads use the searcher, index and counter by reference, and the totals below are final
  // only once all have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // One walk for the expected hits plus 4 * 25 in the threads makes 101. The 100 scans read 300
  // vectors each, 30000 in all. A lost update between threads would leave a total short.
  EXPECT_EQ(searcher->counters().walks, 101u);
  EXPECT_EQ(searcher->counters().scans, 100u);
  EXPECT_EQ(searcher->counters().scanned, 30000u);
}

}  // namespace searcher_test
}  // namespace
}  // namespace tavrin::vector
