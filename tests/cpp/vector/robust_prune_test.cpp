#include "vector/robust_prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <optional>
#include <vector>

#include "graph_fixture.h"
#include "vector/distance.h"
#include "vector/insert_node.h"

namespace tavrin::vector {
namespace {
namespace robust_prune_test {

using testing::all_rows;
using testing::Ids;
using testing::make_rows;
using testing::Points;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RobustPrune, Table) {
  // Points in the plane; node 0 is p unless a case says otherwise.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> points;
    std::vector<uint32_t> pool;  // distances to p computed from the points
    uint64_t max_degree;
    float alpha;
    Ids want;
    // Entries whose stored distance is replaced: (pool index, distance).
    std::vector<std::pair<size_t, float>> stored = {};
  };
  const std::vector<std::vector<float>> spread = {
      {0, 0}, {1, 0}, {0, 2}, {-3, 0}, {0, -4}};
  // p at the origin; 1 to 4 at distance 1 from p and 0.92 from one another
  // (each covers the others at alpha 1, none at 1.2); 5 at distance 2 on the
  // far side, covered by none.
  const std::vector<std::vector<float>> dense = {
      {0, 0, 0, 0, 0},         {0.76f, 0.65f, 0, 0, 0},
      {0.76f, 0, 0.65f, 0, 0}, {0.76f, 0, 0, 0.65f, 0},
      {0.76f, 0, 0, 0, 0.65f}, {-2, 0, 0, 0, 0}};
  const std::vector<Case> cases = {
      // l = 2 is as far from f = 1 as from p: alpha 1.0 drops it (the keep
      // test is strict), 1.2 keeps it.
      {"equal distance at alpha 1.0", {{0, 0}, {2, 0}, {1, 3}}, {2, 1}, 4, 1.0f,
       {1}},
      {"equal distance at alpha 1.2", {{0, 0}, {2, 0}, {1, 3}}, {2, 1}, 4, 1.2f,
       {1, 2}},
      {"collinear on one side: one id", {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
       {3, 2, 1}, 4, 1.0f, {1}},
      {"all survive: the nearest R, by distance", spread, {4, 2, 3, 1}, 3,
       1.0f, {1, 2, 3}},
      {"all survive under a larger cap", spread, {4, 2, 3, 1}, 8, 1.0f,
       {1, 2, 3, 4}},
      {"cap one", spread, {4, 2, 3, 1}, 1, 1.0f, {1}},
      {"ties keep pool order", {{0, 0}, {3, 0}, {0, 3}}, {2, 1}, 4, 1.0f,
       {2, 1}},
      {"ties keep pool order, other way", {{0, 0}, {3, 0}, {0, 3}}, {1, 2}, 4,
       1.0f, {1, 2}},
      {"p and a duplicate are removed", {{0, 0}, {1, 0}, {0, 2}},
       {0, 1, 2, 1, 0}, 4, 1.0f, {1, 2}},
      // Level 1 takes 1 and 5, level 1.2 tops the row up: the way out
      // survives the cap, and the row lists its choices nearest first.
      {"dense neighbourhood keeps its far edge", dense, {1, 2, 3, 4, 5}, 4,
       1.2f, {1, 2, 3, 5}},
      {"the same at alpha 1.0: the strict rule alone", dense, {1, 2, 3, 4, 5},
       4, 1.0f, {1, 5}},
      {"only p in the pool", {{0, 0}, {1, 0}}, {0, 0}, 4, 1.2f, {}},
      {"empty pool", {{0, 0}, {1, 0}}, {}, 4, 1.2f, {}},
      // A stored NaN sorts last and fails the keep test against any choice.
      {"NaN distance is dropped", spread, {3, 1, 2}, 8, 1.0f, {1, 2},
       {{0, kNaN}}},
      // A NaN coordinate makes d(f, l) NaN: dropped too, though nearest.
      {"NaN vector is dropped", {{0, 0}, {1, 0}, {kNaN, 5}, {0, -4}},
       {1, 2, 3}, 8, 1.0f, {1, 3}, {{1, 2.0f}}},
      {"all NaN: the first one alone", spread, {3, 1, 2}, 8, 1.0f, {3},
       {{0, kNaN}, {1, kNaN}, {2, kNaN}}},
      {"infinity sorts before NaN", spread, {3, 1, 2}, 8, 1.0f, {2},
       {{0, kNaN}, {1, kNaN},
        {2, std::numeric_limits<float>::infinity()}}},
  };
  for (const Case& c : cases) {
    Points points(c.points);
    std::vector<PoolEntry> pool;
    for (uint32_t id : c.pool)
      pool.push_back({id, l2_squared(points[0], points[id], points.dim())});
    for (const auto& [index, distance] : c.stored) pool[index].distance = distance;
    SearchScratch scratch(c.max_degree);
    Ids out = {99};  // emptied first
    robust_prune(points.source(), 0, pool, c.max_degree, c.alpha, out, scratch);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(RobustPrune, LongPoolSortsStablyWithoutLosingEntries) {
  // 300 distinct points (x = id), so that a huge alpha keeps every one; the
  // stored distances (id % 7 + 1)^2 tie often. The output is then the sort:
  // by stored distance, ties in pool order (ids descending here).
  std::vector<float> xs;
  for (int id = 0; id <= 300; ++id) xs.push_back(float(id));
  Points points = Points::line(xs);
  auto key = [](uint32_t id) { return float((id % 7 + 1) * (id % 7 + 1)); };
  std::vector<PoolEntry> pool;
  for (uint32_t id = 300; id >= 1; --id) pool.push_back({id, key(id)});
  SearchScratch scratch(300);
  Ids out;
  robust_prune(points.source(), 0, pool, 300, /*alpha=*/1e9f, out, scratch);
  ASSERT_EQ(out.size(), 300u);
  for (size_t k = 1; k < out.size(); ++k) {
    ASSERT_LE(key(out[k - 1]), key(out[k])) << k;
    if (key(out[k - 1]) == key(out[k])) {
      ASSERT_GT(out[k - 1], out[k]) << k;
    }
  }
}

// The graded rule written out plainly: each choice weighs every open entry
// behind it at once.
Ids graded_prune_reference(const Points& points, uint32_t p,
                           std::vector<PoolEntry> pool, uint64_t max_degree,
                           float alpha) {
  std::erase_if(pool, [p](const PoolEntry& e) { return e.id == p; });
  std::stable_sort(pool.begin(), pool.end(),
                   [](const PoolEntry& a, const PoolEntry& b) {
                     return a.distance < b.distance;
                   });
  std::vector<float> occlusion(pool.size(), 0.0f);
  std::vector<bool> chosen(pool.size(), false);
  uint64_t count = 0;
  for (float level = 1.0f;; level *= 1.2f) {
    const float a = std::min(level, alpha);
    for (size_t i = 0; i < pool.size() && count < max_degree; ++i) {
      if (chosen[i] || !(occlusion[i] < a)) continue;
      chosen[i] = true;
      ++count;
      for (size_t k = i + 1; k < pool.size(); ++k) {
        if (chosen[k] || !(occlusion[k] < alpha)) continue;
        float ratio = std::numeric_limits<float>::infinity();
        if (pool[k].id != pool[i].id) {
          ratio = std::sqrt(pool[k].distance) /
                  std::sqrt(l2_squared(points[pool[i].id], points[pool[k].id],
                                       points.dim()));
          if (std::isnan(ratio)) ratio = std::numeric_limits<float>::infinity();
        }
        occlusion[k] = std::max(occlusion[k], ratio);
      }
    }
    if (!(a < alpha) || count >= max_degree) break;
  }
  Ids out;
  for (size_t i = 0; i < pool.size(); ++i)
    if (chosen[i]) out.push_back(pool[i].id);
  return out;
}

TEST(RobustPrune, GradedLevelsMatchThePlainRuleOnRandomPools) {
  // Clustered points in 40 dimensions (dense neighbourhoods are where the
  // levels matter), pools with repeats, several caps and alphas.
  std::mt19937 gen(7);
  std::normal_distribution<float> gauss;
  constexpr size_t kDim = 40, kPoints = 400;
  std::vector<std::vector<float>> centres(6, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = 3.0f * gauss(gen);
  std::vector<std::vector<float>> coords;
  for (size_t i = 0; i < kPoints; ++i) {
    std::vector<float> v = centres[i % centres.size()];
    for (float& x : v) x += gauss(gen);
    coords.push_back(v);
  }
  Points points(coords);
  for (const uint64_t max_degree : {4u, 16u, 48u}) {
    for (const float alpha : {1.2f, 1.5f, 2.0f}) {
      for (int round = 0; round < 20; ++round) {
        const auto p = static_cast<uint32_t>(gen() % kPoints);
        std::vector<PoolEntry> pool;
        const size_t size = 1 + gen() % 250;
        for (size_t j = 0; j < size; ++j) {
          const auto id = static_cast<uint32_t>(gen() % kPoints);
          pool.push_back({id, l2_squared(points[p], points[id], kDim)});
        }
        const Ids want =
            graded_prune_reference(points, p, pool, max_degree, alpha);
        SearchScratch scratch(max_degree);
        Ids out;
        robust_prune(points.source(), p, pool, max_degree, alpha, out, scratch);
        ASSERT_EQ(out, want) << "R " << max_degree << " alpha " << alpha
                             << " round " << round;
      }
    }
  }
}

// Clustered points in 40 dimensions, as GradedLevelsMatchThePlainRule uses.
Points clustered_points(std::mt19937& gen, size_t count) {
  std::normal_distribution<float> gauss;
  constexpr size_t kDim = 40;
  std::vector<std::vector<float>> centres(6, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = 3.0f * gauss(gen);
  std::vector<std::vector<float>> coords;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v = centres[i % centres.size()];
    for (float& x : v) x += gauss(gen);
    coords.push_back(v);
  }
  return Points(coords);
}

std::vector<PoolEntry> random_pool(const Points& points, uint32_t p,
                                   size_t size, std::mt19937& gen) {
  std::vector<PoolEntry> pool;
  for (size_t j = 0; j < size; ++j) {
    const auto id = static_cast<uint32_t>(gen() % points.count());
    pool.push_back({id, l2_squared(points[p], points[id], points.dim())});
  }
  return pool;
}

// A pool made of a full earlier output and new ids prunes to the same row
// whether the earlier output's levels are handed over or not, and
// prune_keeps_row claims the row unchanged only when it is. The cases
// cover new ids landing behind the whole row, in front of all of it, and
// in between.
TEST(RobustPrune, EarlierOutputGivesTheSameRow) {
  std::mt19937 gen(11);
  Points points = clustered_points(gen, 400);
  size_t full = 0, kept = 0, partly_known = 0;
  for (const uint64_t max_degree : {8u, 16u}) {
    for (int round = 0; round < 300; ++round) {
      const auto p = static_cast<uint32_t>(gen() % points.count());
      std::vector<PoolEntry> first = random_pool(points, p, 150, gen);
      SearchScratch scratch(max_degree);
      Ids row;
      PrunedRowNote note;
      robust_prune(points.source(), p, first, max_degree, 1.2f, row, scratch,
                   &note);
      if (!note.full) continue;
      ++full;
      // The row, then a few ids not in it (nor p), nearer ones now and then.
      std::vector<PoolEntry> pool;
      for (const uint32_t id : row)
        pool.push_back({id, l2_squared(points[p], points[id], points.dim())});
      std::vector<PoolEntry> extras;
      for (const PoolEntry& e : random_pool(points, p, 1 + gen() % 6, gen))
        if (e.id != p && std::find(row.begin(), row.end(), e.id) == row.end() &&
            std::none_of(extras.begin(), extras.end(),
                         [&](const PoolEntry& x) { return x.id == e.id; }))
          extras.push_back(e);
      if (extras.empty()) continue;
      if (round % 3 == 0) {
        // A copy of the row's second entry, a hair off: lands in the row.
        const uint32_t near = row[1];
        for (PoolEntry& e : extras)
          e.distance = l2_squared(points[p], points[near], points.dim());
      }
      pool.insert(pool.end(), extras.begin(), extras.end());
      size_t in_front = 0;  // row entries in front of every new id
      float least = std::numeric_limits<float>::infinity();
      for (const PoolEntry& e : extras) least = std::min(least, e.distance);
      while (in_front < row.size() && pool[in_front].distance <= least)
        ++in_front;
      if (in_front > 0 && in_front < row.size()) ++partly_known;

      std::vector<PoolEntry> plain_pool = pool, known_pool = pool;
      Ids plain, known;
      robust_prune(points.source(), p, plain_pool, max_degree, 1.2f, plain,
                   scratch);
      const EarlierPrune earlier{row, note.strict};
      robust_prune(points.source(), p, known_pool, max_degree, 1.2f, known,
                   scratch, nullptr, &earlier);
      ASSERT_EQ(known, plain) << "R " << max_degree << " round " << round;
      if (prune_keeps_row(points.source(), row, note.strict, note.farthest,
                          extras)) {
        ++kept;
        ASSERT_EQ(plain, row) << "R " << max_degree << " round " << round;
      }
    }
  }
  EXPECT_GT(full, 100u);
  EXPECT_GT(kept, 0u);
  EXPECT_GT(partly_known, 0u);
}

// A chain of merges into one row gives the same rows with the row's note
// as without it, the note kept up to date from merge to merge.
TEST(MergeIntoRow, NotedMergesGiveThePlainRows) {
  std::mt19937 gen(5);
  Points points = clustered_points(gen, 400);
  constexpr uint64_t kDegree = 12;
  size_t unchanged = 0, changed = 0;
  for (int chain = 0; chain < 40; ++chain) {
    const auto u = static_cast<uint32_t>(gen() % points.count());
    std::vector<PoolEntry> first = random_pool(points, u, 120, gen);
    SearchScratch noted_scratch(kDegree), plain_scratch(kDegree);
    Ids row;
    PrunedRowNote note;
    robust_prune(points.source(), u, first, kDegree, 1.2f, row, noted_scratch,
                 &note);
    std::vector<Ids> start(points.count());
    start[u] = row;
    auto noted_rows = make_rows(start, kDegree);
    auto plain_rows = make_rows(start, kDegree);
    for (int step = 0; step < 12; ++step) {
      Ids extra;
      for (size_t k = 1 + gen() % 5; k > 0; --k)
        extra.push_back(static_cast<uint32_t>(gen() % points.count()));
      Ids before, current;
      noted_rows->read_row(u, before);
      merge_into_row(points.source(), *noted_rows, u, before, extra, kDegree,
                     1.2f, noted_scratch, &note);
      plain_rows->read_row(u, current);
      merge_into_row(points.source(), *plain_rows, u, current, extra, kDegree,
                     1.2f, plain_scratch);
      Ids noted_after, plain_after;
      noted_rows->read_row(u, noted_after);
      plain_rows->read_row(u, plain_after);
      ASSERT_EQ(noted_after, plain_after)
          << "chain " << chain << " step " << step;
      (noted_after == before ? unchanged : changed) += 1;
    }
  }
  EXPECT_GT(unchanged, 0u);
  EXPECT_GT(changed, 0u);
}

struct InsertCase {
  const char* name;
  std::vector<std::vector<float>> points;
  std::vector<Ids> rows;
  uint32_t entry, p;
  uint64_t max_degree, limit;
  float alpha;
  std::vector<Ids> want;
};

TEST(InsertNode, Table) {
  const std::vector<InsertCase> cases = {
      // u = 0 holds [1, 2] (full at R 2). p = 3 prunes to [0, 1]; the back
      // edge to 0 re-prunes {1, 2, 3} from 0's side: 3 is nearest and
      // covers 1 and 2. Row 1 has room and takes 3.
      {"full back-edge row re-pruned",
       {{0, 0}, {10, 0}, {0, 10}, {1, 1}},
       {{1, 2}, {0}, {0}, {}}, 0, 3, 2, 8, 1.0f,
       {{3}, {0, 3}, {0}, {0, 1}}},
      // On a line: u 0 at 0, a 1 at 18, b 2 at -30, p 3 at 20, alpha 1.2.
      // p keeps [a, u]; u's re-prune of {a, b, p} keeps a and b and drops p
      // again (1.2 * d(a, p) = 2.4 <= 20).
      {"back edge pruned away again",
       {{0}, {18}, {-30}, {20}},
       {{1, 2}, {}, {}, {}}, 0, 3, 2, 8, 1.2f,
       {{1, 2}, {3}, {}, {1, 0}}},
      // Row 1 already holds p: nothing changes there.
      {"back edge already present",
       {{0}, {18}, {-30}, {20}},
       {{1, 2}, {3}, {}, {}}, 0, 3, 2, 8, 1.2f,
       {{1, 2}, {3}, {}, {1, 0}}},
      // The entry point inserting itself: expanded first, never in its own
      // pool. Visited 0, 1, 4, 3 in that order; 1 and 3 (ties in pool order)
      // survive.
      {"entry point's own insertion",
       {{0}, {1}, {2}, {3}, {4}},
       {{1}, {}, {0, 4}, {}, {3}}, 2, 2, 4, 8, 1.0f,
       {{1}, {2}, {1, 3}, {2}, {3}}},
      {"graph of one node", {{7}}, {{}}, 0, 0, 4, 8, 1.2f, {{}}},
  };
  for (const InsertCase& c : cases) {
    Points points(c.points);
    auto rows = make_rows(c.rows, c.max_degree);
    SearchScratch scratch(c.max_degree);
    insert_node(points.source(), *rows, c.entry, c.p, c.max_degree, c.limit,
                c.alpha, scratch);
    EXPECT_EQ(all_rows(*rows), c.want) << c.name;
  }
}

TEST(MergeIntoRow, Table) {
  // Node 0 at the origin of a line; the others at x = id, except 3 at 0.5.
  const std::vector<std::vector<float>> line = {{0}, {1}, {2}, {0.5f}, {4}};
  struct Case {
    const char* name;
    Ids row, extra;
    uint64_t max_degree;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"room for all: appended in order", {1, 2}, {4, 3}, 4, {1, 2, 4, 3}},
      {"repeats and the node itself are skipped", {1}, {2, 1, 0, 2}, 4,
       {1, 2}},
      // Over the degree: one prune of {1, 2, 3, 4} from 0: 3 is nearest and
      // covers the rest, all on its side.
      {"over the degree: pruned once for all", {1, 2}, {4, 3}, 3, {3}},
      {"a full row and nothing new stays", {1, 2}, {}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    Points points(line);
    auto rows = make_rows({c.row, {}, {}, {}, {}}, c.max_degree);
    SearchScratch scratch(c.max_degree);
    merge_into_row(points.source(), *rows, 0, c.row, c.extra, c.max_degree,
                   1.0f, scratch);
    EXPECT_EQ(all_rows(*rows)[0], c.want) << c.name;
  }
}

TEST(InsertNode, ScratchReuseGivesTheSameRows) {
  // The same insertions with one scratch for all and a fresh one for each.
  const auto data = testing::clustered(200, 4, 5, 3);
  Points points = [&] {
    std::vector<std::vector<float>> ps;
    for (size_t i = 0; i < 200; ++i)
      ps.push_back({data.begin() + i * 4, data.begin() + i * 4 + 4});
    return Points(ps);
  }();
  std::vector<Ids> start(200);
  for (uint32_t i = 0; i < 200; ++i) start[i] = {(i + 1) % 200, (i + 7) % 200};
  auto shared_rows = make_rows(start, 6);
  auto fresh_rows = make_rows(start, 6);
  SearchScratch shared(6);
  for (uint32_t p = 0; p < 200; ++p) {
    insert_node(points.source(), *shared_rows, 0, p, 6, 10, 1.2f, shared);
    SearchScratch fresh(6);
    insert_node(points.source(), *fresh_rows, 0, p, 6, 10, 1.2f, fresh);
  }
  EXPECT_EQ(all_rows(*shared_rows), all_rows(*fresh_rows));
}

}  // namespace robust_prune_test
}  // namespace
}  // namespace tavrin::vector
