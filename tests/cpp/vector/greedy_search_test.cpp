#include "vector/greedy_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "graph_fixture.h"
#include "vector/candidate_list.h"
#include "vector/distance.h"
#include "vector/id_set.h"

namespace tavrin::vector {
namespace {
namespace greedy_search_test {

using testing::Ids;
using testing::make_rows;
using testing::Points;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Entry {
  uint32_t id;
  float distance;
  bool expanded;
};

std::vector<Entry> entries_of(const CandidateList& list) {
  std::vector<Entry> out;
  for (const Candidate& c : list.entries())
    out.push_back({c.id, c.distance, c.expanded});
  return out;
}

bool same(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool distances_equal =
        (std::isnan(a[i].distance) && std::isnan(b[i].distance)) ||
        a[i].distance == b[i].distance;
    if (a[i].id != b[i].id || !distances_equal ||
        a[i].expanded != b[i].expanded)
      return false;
  }
  return true;
}

std::string text(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries)
    out += "(" + std::to_string(e.id) + "," + std::to_string(e.distance) +
           (e.expanded ? ",x) " : ") ");
  return out;
}

TEST(CandidateList, InsertionRule) {
  struct Offer {
    uint32_t id;
    float distance;
    bool inserted;
  };
  struct Case {
    const char* name;
    size_t limit;
    std::vector<Offer> offers;
    std::vector<Entry> want;
  };
  const std::vector<Case> cases = {
      {"sorted by distance", 5, {{1, 3, true}, {2, 1, true}, {3, 2, true}},
       {{2, 1, false}, {3, 2, false}, {1, 3, false}}},
      {"a newcomer goes behind equal distances", 5,
       {{1, 2, true}, {2, 2, true}, {3, 1, true}, {4, 2, true}},
       {{3, 1, false}, {1, 2, false}, {2, 2, false}, {4, 2, false}}},
      {"an id already listed is refused", 5,
       {{1, 2, true}, {2, 2, true}, {1, 2, false}, {2, 2, false}},
       {{1, 2, false}, {2, 2, false}}},
      {"a full list drops its last entry", 2,
       {{1, 5, true}, {2, 3, true}, {3, 1, true}},
       {{3, 1, false}, {2, 3, false}}},
      {"a full list refuses what would land at the limit", 2,
       {{1, 1, true}, {2, 2, true}, {3, 2, false}, {4, 9, false}},
       {{1, 1, false}, {2, 2, false}}},
      {"a dropped id can come back", 2,
       {{1, 5, true}, {2, 3, true}, {3, 1, true}, {1, 5, false},
        {4, 9, false}, {5, 0, true}, {3, 1, false}},
       {{5, 0, false}, {3, 1, false}}},
      // A NaN is never greater than a newcomer, so nothing passes it.
      {"NaN goes to the end and is never passed", 5,
       {{1, kNaN, true}, {2, 7, true}, {3, kNaN, true}, {4, 9, true},
        {5, 8, true}, {1, kNaN, false}, {5, 8, false}},
       {{1, kNaN, false}, {2, 7, false}, {3, kNaN, false}, {5, 8, false},
        {4, 9, false}}},
      {"NaN into a full list is refused", 2,
       {{1, 1, true}, {2, 2, true}, {3, kNaN, false}},
       {{1, 1, false}, {2, 2, false}}},
      {"limit one keeps the nearest", 1,
       {{1, 4, true}, {2, 4, false}, {3, 1, true}, {1, 4, false}},
       {{3, 1, false}}},
  };
  for (const Case& c : cases) {
    CandidateList list;
    list.reset(c.limit);
    for (const Offer& o : c.offers)
      EXPECT_EQ(list.insert(o.id, o.distance), o.inserted)
          << c.name << ": offer " << o.id;
    EXPECT_TRUE(same(entries_of(list), c.want))
        << c.name << ": got " << text(entries_of(list));
  }
}

TEST(CandidateList, RandomOffersFollowTheRuleOfTheLinearScan) {
  // The rule spelt out the slow way: first position whose distance is
  // greater, refused at or past a full limit, refused when listed.
  struct Model {
    size_t limit;
    std::vector<Entry> entries;
    bool insert(uint32_t id, float d) {
      size_t pos = 0;
      while (pos < entries.size() && !(entries[pos].distance > d)) ++pos;
      if (entries.size() >= limit && pos >= limit) return false;
      for (const Entry& e : entries)
        if (e.id == id) return false;
      entries.insert(entries.begin() + pos, Entry{id, d, false});
      if (entries.size() > limit) entries.pop_back();
      return true;
    }
  };
  std::mt19937 rng(21);
  for (int round = 0; round < 200; ++round) {
    const size_t limit = 1 + rng() % 40;
    const bool with_nan = round % 4 == 0;
    CandidateList list;
    list.reset(limit);
    Model model{limit, {}};
    // Each id has one distance (a walk's distances depend on the id alone);
    // few distinct values, so that ties are common.
    std::vector<float> distance_of(60);
    for (float& d : distance_of)
      d = (with_nan && rng() % 10 == 0) ? kNaN : float(rng() % 12);
    for (int offer = 0; offer < 300; ++offer) {
      const uint32_t id = rng() % 60;
      ASSERT_EQ(list.insert(id, distance_of[id]),
                model.insert(id, distance_of[id]))
          << "round " << round << " offer " << offer;
    }
    ASSERT_TRUE(same(entries_of(list), model.entries))
        << "round " << round << ": " << text(entries_of(list));
  }
}

// A batch of new ids offered at once ends as the same ids offered one by
// one: random limits (full lists and ones filling up), batches of 0 to 70
// with many ties among themselves and with the list, expanded entries in
// between (their flags move with them), and NaN distances, listed or
// offered. The returned position holds the batch's nearest entry kept.
TEST(CandidateList, BatchOfferEndsAsOffersOneByOne) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const size_t limit = 1 + rng() % 50;
    const int nan_every = round % 5 == 0 ? 7 : 0;
    CandidateList batched, single;
    batched.reset(limit);
    single.reset(limit);
    uint32_t next_id = 0;
    for (int step = 0; step < 40; ++step) {
      const size_t count = rng() % 4 == 0 ? rng() % 71 : rng() % 5;
      std::vector<uint32_t> ids(count);
      std::vector<float> distances(count);
      for (size_t i = 0; i < count; ++i) {
        ids[i] = next_id++;
        distances[i] = (nan_every && rng() % nan_every == 0)
                           ? kNaN
                           : float(rng() % 16);
      }
      for (size_t i = 0; i < count; ++i) single.insert(ids[i], distances[i]);
      std::vector<uint32_t> scratch_ids = ids;
      std::vector<float> scratch_distances = distances;
      const size_t at = batched.insert_all(scratch_ids.data(),
                                           scratch_distances.data(), count);
      ASSERT_TRUE(same(entries_of(batched), entries_of(single)))
          << "round " << round << " step " << step << "\n  batched "
          << text(entries_of(batched)) << "\n  single  "
          << text(entries_of(single));
      // The nearest kept entry of the batch: the first listed of its ids.
      size_t want = batched.size();
      for (size_t p = 0; p < batched.size() && want == batched.size(); ++p)
        for (uint32_t id : ids)
          if (batched[p].id == id) want = p;
      if (!nan_every) EXPECT_EQ(at, want) << "round " << round;
      ASSERT_EQ(batched.next_unexpanded(), single.next_unexpanded());
      // Expand the nearest unexpanded entry now and then, in both.
      if (rng() % 2 == 0 && single.next_unexpanded() < single.size()) {
        batched.mark_expanded(batched.next_unexpanded());
        single.mark_expanded(single.next_unexpanded());
      }
    }
  }
}

TEST(CandidateList, NextUnexpandedFollowsInsertionsInFront) {
  CandidateList list;
  list.reset(8);
  list.insert(1, 5);
  list.insert(2, 6);
  ASSERT_EQ(list.next_unexpanded(), 0u);
  list.mark_expanded(0);
  ASSERT_EQ(list.next_unexpanded(), 1u);
  list.mark_expanded(1);
  EXPECT_EQ(list.next_unexpanded(), list.size());
  list.insert(3, 1);  // in front of the expanded ones
  EXPECT_EQ(list.next_unexpanded(), 0u);
  list.mark_expanded(0);
  list.insert(4, 9);  // behind them
  EXPECT_EQ(list.next_unexpanded(), 3u);
  list.reset(8);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.next_unexpanded(), 0u);
}

TEST(IdSet, MembershipThroughGrowthAndClear) {
  IdSet set(4);
  std::set<uint32_t> model;
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      // Ids that collide on the low bits, and the largest ids.
      const uint32_t id = (rng() % 3 == 0) ? (rng() % 700) << 16
                                           : 0xFFFFFFFEu - rng() % 500;
      EXPECT_EQ(set.insert(id), model.insert(id).second) << id;
    }
    EXPECT_EQ(set.size(), model.size());
    for (uint32_t probe = 0; probe < 700; ++probe) {
      EXPECT_EQ(set.contains(probe << 16), model.count(probe << 16) == 1);
      EXPECT_EQ(set.contains(0xFFFFFFFEu - probe),
                model.count(0xFFFFFFFEu - probe) == 1);
    }
    set.clear();
    model.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(0));
  }
}

// Points on a line; the rows lead the walk past the query and back.
//   node:  0   1   2   3   4   5
//   x:     0  10   4   7  12  20
struct LineGraph {
  Points points = Points::line({0, 10, 4, 7, 12, 20});
  std::unique_ptr<RamAdjacency> rows =
      make_rows({{1, 2}, {5}, {3}, {4, 1}, {}, {0}}, 4);
};

struct Walk {
  std::vector<Entry> candidates;
  std::vector<std::pair<uint32_t, float>> visited;
};

Walk walk(const VectorSource& source, const NeighborRows& rows, uint32_t start,
          const float* query, bool exclude_self, uint32_t self, size_t limit) {
  SearchScratch scratch(rows.max_degree());
  scratch.candidates.reset(limit);
  greedy_search(source, rows, start, query, exclude_self, self, scratch);
  Walk out;
  out.candidates = entries_of(scratch.candidates);
  for (const PoolEntry& e : scratch.visited)
    out.visited.push_back({e.id, e.distance});
  return out;
}

TEST(GreedySearch, ExpandsNearestFirstAndKeepsTheLimit) {
  LineGraph g;
  const float query = 11;
  using Visited = std::vector<std::pair<uint32_t, float>>;
  struct Case {
    const char* name;
    bool exclude_self;
    uint32_t self;
    size_t limit;
    std::vector<Entry> candidates;
    Visited visited;
  };
  // Limit 3: 5 (d 81) falls off when 3 (d 16) comes in and is never
  // expanded; 4 ties with 1 at d 1 and goes behind it; 0 is expanded, then
  // dropped.
  const std::vector<Entry> three = {{1, 1, true}, {4, 1, true}, {3, 16, true}};
  const Visited all_five = {{0, 121}, {1, 1}, {2, 49}, {3, 16}, {4, 1}};
  const std::vector<Case> cases = {
      {"limit 3", false, 0, 3, three, all_five},
      {"self is expanded but not listed", true, 1, 3, three,
       {{0, 121}, {2, 49}, {3, 16}, {4, 1}}},
      {"exclude-self of a node never met", true, 5, 3, three, all_five},
      {"limit 8 reaches everything", false, 0, 8,
       {{1, 1, true}, {4, 1, true}, {3, 16, true}, {2, 49, true},
        {5, 81, true}, {0, 121, true}},
       {{0, 121}, {1, 1}, {2, 49}, {3, 16}, {4, 1}, {5, 81}}},
  };
  for (const Case& c : cases) {
    const Walk w = walk(g.points.source(), *g.rows, 0, &query, c.exclude_self,
                        c.self, c.limit);
    EXPECT_TRUE(same(w.candidates, c.candidates))
        << c.name << ": got " << text(w.candidates);
    EXPECT_EQ(w.visited, c.visited) << c.name;
  }
}

TEST(GreedySearch, StartIsTheOnlyNodeOfAGraphOfOne) {
  Points points = Points::line({3});
  auto rows = make_rows({{}}, 4);
  const float query = 5;
  Walk w = walk(points.source(), *rows, 0, &query, false, 0, 4);
  EXPECT_TRUE(same(w.candidates, {{0, 4, true}}));
  EXPECT_EQ(w.visited, (std::vector<std::pair<uint32_t, float>>{{0, 4}}));
  // The node's own insertion: expanded, never listed.
  w = walk(points.source(), *rows, 0, points[0], true, 0, 4);
  EXPECT_TRUE(same(w.candidates, {{0, 0, true}}));
  EXPECT_TRUE(w.visited.empty());
}

TEST(GreedySearch, SelfLoopsAndStaleRepeatsAreHarmless) {
  // Rows holding their own node and a node twice, as a half-replaced mapped
  // row may read: every node is still expanded once.
  Points points = Points::line({0, 1, 2, 3});
  auto rows = make_rows({{0, 1, 1}, {1, 2, 0}, {3, 2, 1}, {3}}, 4);
  const float query = 3;
  const Walk w = walk(points.source(), *rows, 0, &query, false, 0, 8);
  EXPECT_TRUE(same(w.candidates,
                   {{3, 0, true}, {2, 1, true}, {1, 4, true}, {0, 9, true}}))
      << text(w.candidates);
  EXPECT_EQ(w.visited,
            (std::vector<std::pair<uint32_t, float>>{{0, 9}, {1, 4}, {2, 1}, {3, 0}}));
}

// The walk against a plain transcription of its rule: every neighbour not
// yet expanded is scored and offered, one at a time. On random graphs with
// tied distances (integer points), NaN points, rows holding their own node
// and repeats, and limits small enough that entries fall off, the list and
// the visited list must be the same, bit for bit.
Walk reference_walk(const VectorSource& source, const NeighborRows& rows,
                    uint32_t start, const float* query, bool exclude_self,
                    uint32_t self, size_t limit) {
  const uint64_t dim = source.dim();
  CandidateList list;
  list.reset(limit);
  IdSet expanded;
  Walk out;
  list.insert(start, l2_squared(source.vector(start), query, dim));
  std::vector<uint32_t> row;
  for (size_t next; (next = list.next_unexpanded()) < list.size();) {
    list.mark_expanded(next);
    const uint32_t t = list[next].id;
    if (expanded.insert(t) && !(exclude_self && t == self))
      out.visited.push_back({t, list[next].distance});
    rows.read_row(t, row);
    for (const uint32_t v : row) {
      if (expanded.contains(v)) continue;
      list.insert(v, l2_squared(source.vector(v), query, dim));
    }
  }
  out.candidates = entries_of(list);
  return out;
}

TEST(GreedySearch, MatchesThePlainRuleOnRandomGraphs) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t n = 2 + rng() % 60;
    const uint64_t dim = 1 + rng() % 20;
    const uint64_t degree = 1 + rng() % std::min<uint32_t>(8, n);
    std::vector<std::vector<float>> coords(n, std::vector<float>(dim));
    for (auto& p : coords)
      for (float& x : p) x = float(int(rng() % 5) - 2);
    if (trial % 7 == 0) coords[rng() % n][0] = kNaN;
    Points points(coords);
    std::vector<Ids> adjacency(n);
    for (uint32_t r = 0; r < n; ++r)
      for (uint64_t j = 0; j < degree; ++j)
        adjacency[r].push_back(rng() % n);  // self-loops and repeats too
    auto rows = make_rows(adjacency, degree);
    const uint32_t start = rng() % n;
    const uint32_t self = rng() % n;
    const bool exclude_self = rng() % 2;
    const size_t limit = 1 + rng() % 12;
    std::vector<float> query(dim);
    for (float& x : query) x = float(int(rng() % 5) - 2);
    const float* q = trial % 3 == 0 ? points[self] : query.data();
    const Walk got =
        walk(points.source(), *rows, start, q, exclude_self, self, limit);
    const Walk want = reference_walk(points.source(), *rows, start, q,
                                     exclude_self, self, limit);
    ASSERT_TRUE(same(got.candidates, want.candidates))
        << "trial " << trial << ": got " << text(got.candidates) << " want "
        << text(want.candidates);
    ASSERT_EQ(got.visited.size(), want.visited.size()) << "trial " << trial;
    for (size_t i = 0; i < got.visited.size(); ++i) {
      EXPECT_EQ(got.visited[i].first, want.visited[i].first) << trial;
      const float a = got.visited[i].second, b = want.visited[i].second;
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << trial;
    }
  }
}

TEST(GreedySearchDeathTest, RowIdOutsideTheVectorsEndsTheProcess) {
  Points points = Points::line({0, 1});
  auto rows = make_rows({{1}, {0}}, 2);
  // A source that holds fewer vectors than the rows name.
  InMemoryVectorSource one(std::span<const float>(points.data().data(), 1), 1);
  const float query = 0;
  EXPECT_DEATH(walk(one, *rows, 0, &query, false, 0, 4),
               "neighbour id outside the graph");
}

}  // namespace greedy_search_test
}  // namespace
}  // namespace tavrin::vector
