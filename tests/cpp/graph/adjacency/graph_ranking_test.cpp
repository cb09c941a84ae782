/*
 * Checks the adjacency index's PageRank, degree, component and relationship-count results against
 * slow reference versions and hand-worked examples. Tests turn edge lists into an index through
 * `add`, then either call the walk helpers, which return node ints beside parallel scores or ids,
 * or collect a `RankingGraph` and hand it straight to the ranking functions. That graph works in
 * positions: `nodes` maps a position to its entity int, and the neighbours of position i are
 * `targets` from `offsets[i]` up to, but not including, `offsets[i + 1]`. Random inputs use fixed
 * seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codecs/opaque_id_set.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {
namespace {
namespace graph_ranking_test {

constexpr uint64_t kNow = kCurrentGeneration;

struct Edge {
  uint64_t source;
  uint64_t target;
};

std::unique_ptr<GraphAdjacencyIndex> in_memory() {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(),
                                         GraphAdjacencyOptions{});
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// Must return void because ASSERT_TRUE is used inside it. A failed add therefore leaves only this
// helper; the calling test is marked as failed but keeps running.
void add(GraphAdjacencyIndex& index, const std::string& id, uint64_t source,
         uint64_t target, uint32_t type = 3) {
  ASSERT_TRUE(index.add_verb(id, source, target, type, "", 1).is_ok());
}

// Names the verbs v0, v1, ... by list index, so a repeated edge becomes a second parallel verb and
// not a re-add of the first one.
std::unique_ptr<GraphAdjacencyIndex> with_edges(
    const std::vector<Edge>& edges) {
  auto index = in_memory();
  for (size_t i = 0; i < edges.size(); ++i)
    add(*index, "v" + std::to_string(i), edges[i].source, edges[i].target);
  return index;
}

// Node ints run from 100 to 100 + nodes - 1. Both ends are drawn independently, so self-loops and
// repeated edges can occur, and some nodes of the range may not appear at all. Braced
// initialisation evaluates left to right, which fixes the first draw as the source.
std::vector<Edge> random_edges(uint32_t seed, uint64_t nodes, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<Edge> edges;
  for (size_t i = 0; i < count; ++i)
    edges.push_back(Edge{100 + rng() % nodes, 100 + rng() % nodes});
  return edges;
}

// A plain power iteration over an edge list: node -> score.
std::map<uint64_t, double> reference_page_rank(const std::vector<Edge>& edges,
                                               double d, uint32_t rounds,
                                               bool undirected) {
  std::map<uint64_t, std::vector<uint64_t>> out;
  for (const Edge& e : edges) {
    out[e.source].push_back(e.target);
    // Indexing alone creates an empty list for a node that is only a target. Without it the node
    // would be absent from n and from the dangling sum.
    out[e.target];
    // A self-loop is listed twice here, once from each end, which matches the undirected layout
    // the collector is expected to give.
    if (undirected) out[e.target].push_back(e.source);
  }
  const double n = static_cast<double>(out.size());
  std::map<uint64_t, double> r;
  for (const auto& [v, _] : out) r[v] = 1.0 / n;
  for (uint32_t round = 0; round < rounds; ++round) {
    // Nodes without out-edges have nobody to pass their score to; their sum is shared equally
    // among all n nodes, which keeps the total at 1 for an ordinary damping.
    double dangling = 0;
    for (const auto& [v, list] : out)
      if (list.empty()) dangling += r[v];
    std::map<uint64_t, double> next;
    // Sets the base value of every node before any share is added, since the loop after it
    // accumulates with +=.
    for (const auto& [v, _] : out) next[v] = dangling * d / n + (1 - d) / n;
    for (const auto& [v, list] : out)
      for (uint64_t t : list)
        next[t] += r[v] * d / static_cast<double>(list.size());
    r = next;
  }
  return r;
}

// Drops the ranking order so that scores can be compared node by node; tests of the order look at
// `node_ints` directly.
std::map<uint64_t, double> as_map(const RankedNodes& ranked) {
  std::map<uint64_t, double> m;
  for (size_t i = 0; i < ranked.node_ints.size(); ++i)
    m[ranked.node_ints[i]] = ranked.scores[i];
  return m;
}

// Runs the walk through the index, including seed handling and collection. On an error it records
// a failure and returns an empty result, so callers can go on reading without a check of their
// own.
RankedNodes rank(GraphAdjacencyIndex& index, const PageRankSettings& settings,
                 const RankingScope& scope = {}, bool undirected = false) {
  auto ranked = index.page_rank_walk(scope, undirected, settings, kNow);
  EXPECT_TRUE(ranked.is_ok()) << ranked.error().message();
  return ranked.is_ok() ? *ranked : RankedNodes{};
}

// Covers 24 combinations of seed, direction and round count. Zero rounds checks the starting value
// of 1/n. The comparison allows 1e-12 because the reference adds shares in entity order while the
// index works by position, and floating-point sums depend on the order of addition.
TEST(GraphRanking, PageRankMatchesAPlainPowerIteration) {
  PageRankSettings exact;
  exact.tolerance = -1;  // every round runs
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (bool undirected : {false, true}) {
      for (uint32_t rounds : {0u, 1u, 7u, 30u}) {
        auto edges = random_edges(seed, 40, 90);
        auto index = with_edges(edges);
        exact.max_iterations = rounds;
        auto got = as_map(rank(*index, exact, {}, undirected));
        auto want = reference_page_rank(edges, 0.85, rounds, undirected);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [v, score] : want)
          EXPECT_NEAR(got[v], score, 1e-12)
              << "seed " << seed << " node " << v << " rounds " << rounds;
      }
    }
  }
}

// The power iteration as each source spreading its share over its list,
// sources in position order: the scores page_rank gives, to the bit.
std::vector<double> spread_page_rank(const RankingGraph& g, double d,
                                     uint32_t rounds) {
  const size_t n = g.size();
  const double nd = static_cast<double>(n);
  std::vector<double> r(n, 1.0 / nd), next(n);
  for (uint32_t round = 0; round < rounds; ++round) {
    double dangling = 0;
    for (size_t i = 0; i < n; ++i)
      if (g.out_length(i) == 0) dangling += r[i];
    // The grouping of these operations is part of the test: (dangling * d) / nd and dangling * (d
    // / nd) can differ in the last bit, and the caller compares for exact equality. The same holds
    // for `share` below and for the ascending source order of the loop.
    std::fill(next.begin(), next.end(), (dangling * d) / nd + (1.0 - d) / nd);
    for (size_t i = 0; i < n; ++i) {
      // A dangling node has already been counted in the base value, and skipping it also avoids a
      // division by zero.
      if (g.out_length(i) == 0) continue;
      const double share = (r[i] * d) / static_cast<double>(g.out_length(i));
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        next[g.targets[k]] += share;
    }
    r.swap(next);
  }
  return r;
}

TEST(GraphRanking, PageRankScoresAreTheSpreadFormsToTheBit) {
  // Skewed ends (many shares of unequal size meet on a few targets), self
  // loops and repeats; the larger graph is summed in several chunks.
  for (auto [nodes, count] : {std::pair<uint64_t, size_t>{60, 400},
                              std::pair<uint64_t, size_t>{40000, 120000}}) {
    std::mt19937_64 rng(7);
    std::vector<Edge> edges;
    for (size_t i = 0; i < count; ++i) {
      // u is in [0, 1), and cubing it pulls targets towards 0. With 60 nodes, u = 0.5 gives 60 *
      // 0.125 = 7.5, stored as 7, so about half of the edges end on nodes 0 to 7.
      const double u = static_cast<double>(rng() % 1000000) / 1e6;
      edges.push_back(Edge{rng() % nodes,
                           static_cast<uint64_t>(nodes * u * u * u)});
    }
    auto index = with_edges(edges);
    for (bool undirected : {false, true}) {
      SCOPED_TRACE(std::to_string(nodes) + (undirected ? " undirected" : ""));
      // Direction is settled here, when the lists are laid out; `page_rank` gets no such flag.
      // Both computations then read the same graph, so they see identical positions and list
      // order, without which equality to the bit could not be expected.
      auto g = index->collect_whole_graph(kNow, undirected, true);
      ASSERT_TRUE(g.is_ok());
      PageRankSettings all;
      all.tolerance = -1;
      all.max_iterations = 12;
      const RankedNodes got = page_rank(*g, all);
      const std::vector<double> want = spread_page_rank(*g, 0.85, 12);
      // The spread form returns scores by position while `page_rank` returns them in ranked order,
      // so the node int is the common key for the comparison.
      std::map<uint64_t, double> by_node;
      for (size_t i = 0; i < g->size(); ++i) by_node[g->nodes[i]] = want[i];
      ASSERT_EQ(got.node_ints.size(), g->size());
      for (size_t i = 0; i < got.node_ints.size(); ++i)
        ASSERT_EQ(got.scores[i], by_node[got.node_ints[i]])
            << "node " << got.node_ints[i];
    }
  }
}

// Fixes the result order (score descending, ties by ascending node int) and the edge cases of zero
// rounds, a cut of 0, a cut above the node count and an empty index.
TEST(GraphRanking, PageRankResultOrderAndSmallGraphs) {
  // Chain 1 -> 2 -> 3: 1 lowest, 3 highest, sum 1.
  auto chain = with_edges({{1, 2}, {2, 3}});
  auto r = rank(*chain, PageRankSettings{});
  ASSERT_EQ(r.node_ints, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_NEAR(r.scores[0] + r.scores[1] + r.scores[2], 1.0, 1e-9);
  for (size_t i = 1; i < r.scores.size(); ++i)
    EXPECT_GE(r.scores[i - 1], r.scores[i]);

  // Two verbs 1 -> 2 and one 1 -> 3: after one round 2 gets two thirds of
  // 1's share, 3 one third.
  auto split = with_edges({{1, 2}, {1, 2}, {1, 3}});
  PageRankSettings one;
  one.max_iterations = 1;
  auto s = as_map(rank(*split, one));
  // Worked through with n = 3 and 1/3 per node at the start: each verb out of 1 carries 0.2833 / 3
  // = 0.0944. Nodes 2 and 3 dangle, so the base is 0.1889 + 0.05 = 0.2389. That gives 0.4278 for
  // node 2, 0.3333 for node 3 and 0.2389 for node 1, which add up to 1.
  const double share = (1.0 / 3 * 0.85) / 3;
  const double base = (2.0 / 3) * 0.85 / 3 + 0.15 / 3;
  EXPECT_DOUBLE_EQ(s[2], base + 2 * share);
  EXPECT_DOUBLE_EQ(s[3], base + share);
  EXPECT_DOUBLE_EQ(s[1], base);

  // maxIterations 0: 1/n each, ascending ints; topK cuts, 0 empties.
  PageRankSettings zero;
  zero.max_iterations = 0;
  // All three scores are equal at this point, so the cut is decided by the tie rule alone and
  // keeps ints 1 and 2.
  zero.top_k = 2;
  auto z = rank(*split, zero);
  EXPECT_EQ(z.node_ints, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(z.scores, (std::vector<double>{1.0 / 3, 1.0 / 3}));
  zero.top_k = 0;
  EXPECT_TRUE(rank(*split, zero).node_ints.empty());
  zero.top_k = 99;
  EXPECT_EQ(rank(*split, zero).node_ints.size(), 3u);

  // No live verbs: nothing ranked.
  auto empty = in_memory();
  EXPECT_TRUE(rank(*empty, PageRankSettings{}).node_ints.empty());
}

// Neither a negative tolerance nor NaN may end the iteration early, since a comparison with NaN is
// false. Both runs must therefore equal exactly five reference rounds.
TEST(GraphRanking, ToleranceStopsOnlyOnANumber) {
  auto edges = random_edges(9, 15, 30);
  auto index = with_edges(edges);
  auto want = reference_page_rank(edges, 0.85, 5, false);
  for (double tolerance : {-1.0, std::nan("")}) {
    PageRankSettings s;
    s.max_iterations = 5;
    s.tolerance = tolerance;
    auto got = as_map(rank(*index, s));
    for (const auto& [v, score] : want) EXPECT_NEAR(got[v], score, 1e-12);
  }
  // A huge tolerance stops after the first round.
  PageRankSettings loose;
  // Scores before and after a round each sum to 1, so their absolute changes total at most 2, well
  // below 10.
  loose.tolerance = 10;
  auto once = as_map(rank(*index, loose));
  auto first = reference_page_rank(edges, 0.85, 1, false);
  for (const auto& [v, score] : first) EXPECT_NEAR(once[v], score, 1e-12);
}

// With a NaN damping the term (1 - d) / n is NaN for each node after one round. No score can then
// decide the order, which has to fall back to ascending node ints.
TEST(GraphRanking, NanDampingScoresNanInIntOrder) {
  auto index = with_edges({{5, 4}, {4, 3}, {9, 1}});
  PageRankSettings s;
  s.damping = std::nan("");
  auto r = rank(*index, s);
  EXPECT_EQ(r.node_ints, (std::vector<uint64_t>{1, 3, 4, 5, 9}));
  for (double v : r.scores) EXPECT_TRUE(std::isnan(v));
}

// Calls `page_rank` on a hand-built graph, because the mix of infinities and NaN depends on
// exactly which nodes dangle and which feed each other.
TEST(GraphRanking, NanScoresSortAfterNumbers) {
  // 10 -> 11, 12 -> 10; 11 and 13 dangling. Huge dampings overflow into a
  // mix of infinities and NaN after three rounds.
  RankingGraph g;
  g.nodes = {10, 11, 12, 13};
  g.offsets = {0, 1, 1, 2, 2};
  g.targets = {1, 0};
  g.in_degree = {1, 1, 0, 0};
  // Trace for damping 1e308, by positions 0 to 3. Round 1 gives 1.25e307 to 0 and 1, and -1.25e307
  // to 2 and 3. In round 2 the products overflow: 0 becomes -inf, 1 becomes +inf, and 2 and 3 hold
  // -2.5e307. In round 3 the dangling sum makes the base +inf; 0 and 1 each add a share of -inf
  // and turn NaN, while 2 and 3 stay +inf. The order is thus 12, 13, 10, 11 with two NaN scores.
  struct Case {
    double damping;
    std::vector<uint64_t> order;
    size_t nans;
  } cases[] = {{1e308, {12, 13, 10, 11}, 2},
               {-1e308, {10, 12, 13, 11}, 1},
               {1e200, {12, 13, 10, 11}, 2}};
  for (const Case& c : cases) {
    PageRankSettings s;
    s.damping = c.damping;
    s.max_iterations = 3;
    RankedNodes r = page_rank(g, s);
    EXPECT_EQ(r.node_ints, c.order) << c.damping;
    size_t nans = 0;
    for (size_t i = 0; i < r.scores.size(); ++i) {
      // Counting while walking the result also checks its order: once `nans` is above zero, a
      // later number fails the expectation.
      if (std::isnan(r.scores[i]))
        ++nans;
      else
        EXPECT_EQ(nans, 0u) << "a number after NaN, damping " << c.damping;
    }
    EXPECT_EQ(nans, c.nans) << c.damping;
  }
}

// Dampings that overflow or are not finite can mix NaN with numbers; the
// order must stay a total one. Run in a child so that a crash or an
// assertion inside the sort fails this test instead of the suite.
TEST(GraphRankingDeathTest, NonFiniteOptionsCompleteAndKeepEveryNode) {
  auto edges = random_edges(4, 60, 200);
  // The last two values stay finite: the absolute scores grow at most about threefold a round, and
  // 3 to the 40th is near 1.2e19. They cover dampings outside 0 to 1 without overflow, while the
  // others bring in NaN or infinities.
  for (double damping :
       {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e308, -1e308, 1e200, 2.0, -3.0}) {
    EXPECT_EXIT(
        {
          auto index = with_edges(edges);
          PageRankSettings s;
          s.damping = damping;
          s.max_iterations = 40;
          s.tolerance = std::nan("");
          auto r = index->page_rank_walk({}, false, s, kNow);
          if (!r) std::exit(2);
          std::set<uint64_t> seen(r->node_ints.begin(), r->node_ints.end());
          auto g = index->collect_whole_graph(kNow, false, false);
          if (!g || g->size() == 0 || seen.size() != g->size() ||
              r->node_ints.size() != g->size())
            std::exit(3);
          // Numbers descending, then NaN scores, each run by ascending int.
          bool nan_seen = false;
          for (size_t i = 0; i < r->scores.size(); ++i) {
            // The child reports through its exit code, and only 0 passes: 2 means the walk failed,
            // 3 that a node is missing or repeated, 4 that NaN scores are not in ascending int
            // order, 5 that a number follows a NaN, and 6 that numbers rise or a tie is out of int
            // order.
            double v = r->scores[i];
            if (std::isnan(v)) {
              // `nan_seen` can only be true from the second element on, so the index i - 1 is
              // valid here.
              if (nan_seen && r->node_ints[i - 1] > r->node_ints[i])
                std::exit(4);
              nan_seen = true;
              continue;
            }
            if (nan_seen) std::exit(5);
            // The exit just above guarantees that the previous score is a number too, so these
            // comparisons are never made against NaN.
            if (i > 0 && (v > r->scores[i - 1] ||
                          (v == r->scores[i - 1] &&
                           r->node_ints[i - 1] > r->node_ints[i])))
              std::exit(6);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "damping " << damping;
  }
}

// ---- Seeds, the live-edge filter and the collectors.

TEST(GraphRanking, SeedResolution) {
  auto opaque = [](std::vector<uint64_t> ints) {
    auto bytes = codecs::opaque_id_set_from_ints(ints, "U64");
    EXPECT_TRUE(bytes.is_ok());
    return std::optional<std::vector<uint8_t>>(*bytes);
  };
  using Seeds = std::optional<std::vector<uint64_t>>;
  struct Case {
    const char* name;
    Seeds seeds;
    std::optional<std::vector<uint8_t>> opaque;
    Seeds want;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"empty array", std::vector<uint64_t>{}, std::nullopt, std::nullopt},
      {"sorted and distinct", std::vector<uint64_t>{9, 2, 9, 4, 2},
       std::nullopt, std::vector<uint64_t>{2, 4, 9}},
      {"opaque wins", std::vector<uint64_t>{1}, opaque({7, 3}),
       std::vector<uint64_t>{3, 7}},
      {"empty opaque is the whole graph", std::vector<uint64_t>{1}, opaque({}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const uint8_t>> view;
    // The span only borrows the bytes held in `cases`, which outlives the call. When it is left
    // unset, the resolver sees no encoded set at all, which differs from an encoded set with no
    // members.
    if (c.opaque) view = std::span<const uint8_t>(*c.opaque);
    auto got = GraphAdjacencyIndex::resolve_ranking_seeds(c.seeds, view);
    ASSERT_TRUE(got.is_ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const std::vector<uint8_t> short_buffer{1, 2, 3};
  auto bad = GraphAdjacencyIndex::resolve_ranking_seeds(
      std::nullopt, std::span<const uint8_t>(short_buffer));
  ASSERT_FALSE(bad.is_ok());
  // `rfind` with position 0 can match only at the very start, so this tests the prefix of the
  // message and leaves the rest of its text free.
  EXPECT_EQ(bad.error().message().rfind("BufferFormatMismatch: OpaqueIdSet", 0),
            0u)
      << bad.error().message();
}

TEST(GraphRanking, LiveEdgesCountAReAddedVerbOnce) {
  auto index = in_memory();
  add(*index, "same-source", 1, 2);
  add(*index, "same-source", 1, 3);  // older pair (v, 2) stays under key 1
  add(*index, "other-source", 4, 5);
  add(*index, "other-source", 6, 5);  // older pair stays under key 4
  add(*index, "p", 1, 3);             // a parallel verb is its own edge
  // Key 1 still stores three pairs: same-source with target 2, same-source with target 3, and p
  // with target 3. The raw list shows that re-adding a verb does not remove its older pair, so
  // readers have to filter.
  auto pairs = index->serving().verbs_source().get(1);
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->size(), 3u);
  auto live = index->live_out_edges(1, *pairs, kNow);
  ASSERT_TRUE(live.is_ok());
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].target, 3u);
  EXPECT_EQ((*live)[1].target, 3u);
  // Both remaining edges point to 3, so the verb ints are what proves them to be two parallel
  // verbs and not one counted twice.
  EXPECT_NE((*live)[0].verb, (*live)[1].verb);
  auto stale =
      index->live_out_edges(4, *index->serving().verbs_source().get(4), kNow);
  ASSERT_TRUE(stale.is_ok());
  EXPECT_TRUE(stale->empty());

  auto g = index->collect_whole_graph(kNow, false, true);
  ASSERT_TRUE(g.is_ok());
  // Node 2 was only the target of a stale pair, and 4 only the source of one, so neither appears.
  // Key 1 takes position 0 and its target 3 position 1; then key 6 and its target 5 follow. The
  // order is that of first appearance, not ascending ints.
  EXPECT_EQ(g->nodes, (std::vector<uint64_t>{1, 3, 6, 5}));
  EXPECT_EQ(g->offsets, (std::vector<uint64_t>{0, 2, 2, 3, 3}));
  EXPECT_EQ(g->targets, (std::vector<uint32_t>{1, 1, 3}));
  EXPECT_EQ(g->in_degree, (std::vector<uint32_t>{0, 2, 0, 1}));
}

// More keys than one scan batch, with verbs removed, re-added elsewhere and
// re-added in place: the batched collection equals a layout built from the
// verbs' final endpoints.
// The collection of `index` against one made from its live edges (verb id
// -> endpoints): positions in order of first appearance (keys ascending,
// each key's targets after it, ascending), in-degrees and adjacency.
void expect_collection_of(const GraphAdjacencyIndex& index,
                          const std::map<std::string, Edge>& live) {
  // A multiset keeps parallel verbs as separate targets, and the ordered containers supply the
  // ascending keys and targets that the expected layout needs.
  std::map<uint64_t, std::multiset<uint64_t>> out;  // source -> targets
  for (const auto& [id, e] : live) out[e.source].insert(e.target);
  std::vector<uint64_t> nodes;
  std::map<uint64_t, uint32_t> pos;
  auto position = [&](uint64_t entity) {
    // The size is read before the entity is appended, so a new entity gets the next free position
    // and a known one keeps its first.
    auto [it, inserted] =
        pos.try_emplace(entity, static_cast<uint32_t>(nodes.size()));
    if (inserted) nodes.push_back(entity);
    return it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (const auto& [source, targets] : out) {
    // The source must take its position before its targets do, or nodes that appear for the first
    // time under this key would be numbered in the wrong order.
    const uint32_t s = position(source);
    for (uint64_t t : targets) edges.emplace_back(s, position(t));
  }
  std::vector<std::vector<uint32_t>> adjacency(nodes.size());
  std::vector<uint32_t> in_degree(nodes.size(), 0);
  for (const auto& [s, t] : edges) {
    adjacency[s].push_back(t);
    ++in_degree[t];
  }
  auto g = index.collect_whole_graph(kNow, false, true);
  ASSERT_TRUE(g.is_ok());
  // Guards the purpose of the callers: with fewer source keys the comparison could still pass
  // without crossing a batch boundary.
  ASSERT_GT(out.size(), 4096u);  // the scan takes more than one batch
  EXPECT_EQ(g->nodes, nodes);
  EXPECT_EQ(g->in_degree, in_degree);
  ASSERT_EQ(g->offsets.size(), nodes.size() + 1);
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<uint32_t> got(g->targets.begin() + g->offsets[i],
                              g->targets.begin() + g->offsets[i + 1]);
    ASSERT_EQ(got, adjacency[i]) << "node " << nodes[i];
  }
}

TEST(GraphRanking, WholeGraphCollectorAcrossScanBatches) {
  auto index = in_memory();
  std::mt19937_64 rng(11);
  std::map<std::string, Edge> live;  // verb id -> its final endpoints
  // The last 3000 additions reuse ids v0 to v2999. Roughly 7,700 verbs remain live, spread over
  // 6,000 possible sources, which leaves around 4,300 distinct keys. That is not far above the
  // 4096 the helper demands, so fewer rounds or a narrower source range can make it fail.
  for (int i = 0; i < 12000; ++i) {
    const std::string id = "v" + std::to_string(i % 9000);
    const Edge e{rng() % 6000, rng() % 6000};
    add(*index, id, e.source, e.target);
    live[id] = e;
    // A removed verb can come back: v3 is removed at i = 3 and added again at i = 9003, where it
    // stays. `live` follows each step, so it ends up holding just the final endpoints.
    if (i % 7 == 3) {
      ASSERT_TRUE(index->remove_verb(id, 3, "", 1).is_ok());
      live.erase(id);
    }
  }
  expect_collection_of(*index, live);
}

// Enough keys for the collection to be cut into stretches gathered apart,
// each of several scan batches, over flushed tables, a compacted level and
// the memtable, with verbs re-added elsewhere and removed.
TEST(GraphRanking, WholeGraphCollectorAcrossStretchesOfTables) {
  GraphAdjacencyOptions options;
  options.mem_table_threshold = 9000;
  options.max_sstables_per_level = 4;
  auto opened = GraphAdjacencyIndex::open(durable::posix_file_system(), options);
  ASSERT_TRUE(opened.is_ok());
  GraphAdjacencyIndex& index = **opened;
  std::mt19937_64 rng(5);
  std::map<std::string, Edge> live;
  for (int i = 0; i < 90000; ++i) {
    // The last 10,000 additions reuse v0 to v9999, whose first pairs were flushed to tables long
    // before. The collector therefore meets stale pairs in tables alongside newer ones for the
    // same verbs.
    const std::string id = "v" + std::to_string(i % 80000);
    // Sources over a wide range, with runs of near keys.
    const uint64_t base = rng() % 4 == 0 ? (uint64_t{1} << 40) : 0;
    // Sources fall into two bands, 0 to 69999 and the same range shifted up by 2^40, with a wide
    // gap between them. Targets stay in the low band, so nodes of the high band have no incoming
    // edges.
    const Edge e{base + rng() % 70000, rng() % 70000};
    add(index, id, e.source, e.target);
    live[id] = e;
    if (i % 11 == 5) {
      ASSERT_TRUE(index.remove_verb(id, 3, "", 1).is_ok());
      live.erase(id);
    }
    if (i % 9000 == 8999) {
      ASSERT_TRUE(index.flush_tree("verbs-source"));
      // Goes up from level 0 because compacting one level can fill the next one, and stops at the
      // first level that needs no compaction.
      for (uint32_t level = 0; index.needs_compaction("verbs-source", level);
           ++level)
        ASSERT_TRUE(index.compact_tree("verbs-source", level));
    }
  }
  expect_collection_of(index, live);
}

// Shows what each flag changes. Without adjacency `targets` is empty but the offsets still give
// list lengths. The undirected layout lists neighbours from both ends, so the self-loop puts
// position 1 twice into the list of node 20. `in_degree` counts directed edges in all three cases.
TEST(GraphRanking, WholeGraphCollectorLayouts) {
  // 10 -> 30, 10 -> 20, 20 -> 20 (self-loop), 40 -> 10.
  auto index = with_edges({{10, 30}, {10, 20}, {20, 20}, {40, 10}});
  struct Case {
    bool undirected, with_adjacency;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> targets;
  } cases[] = {
      // nodes: 10, 20, 30, 40 (first appearance: key 10, its targets 20, 30)
      {false, true, {0, 2, 3, 3, 4}, {1, 2, 1, 0}},
      {false, false, {0, 2, 3, 3, 4}, {}},
      {true, true, {0, 3, 6, 7, 8}, {1, 2, 3, 0, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    auto g = index->collect_whole_graph(kNow, c.undirected, c.with_adjacency);
    ASSERT_TRUE(g.is_ok());
    EXPECT_EQ(g->nodes, (std::vector<uint64_t>{10, 20, 30, 40}));
    EXPECT_EQ(g->offsets, c.offsets);
    EXPECT_EQ(g->targets, c.targets);
    EXPECT_EQ(g->in_degree, (std::vector<uint32_t>{1, 2, 1, 0}));
  }
}

// Here nodes are expected in ascending order, unlike the whole-graph collector. Edges are kept
// only if both ends are in scope: seed 3 at depth 1 reaches 2, 4 and 7, so 4 -> 5 is dropped and 4
// has an empty list. Seed 99 has no edges and is still kept as a node.
TEST(GraphRanking, ScopedCollector) {
  // Chain 1 -> 2 -> 3 -> 4 -> 5 plus 7 -> 3; seeds reach either way.
  auto index = with_edges({{1, 2}, {2, 3}, {3, 4}, {4, 5}, {7, 3}});
  struct Case {
    std::vector<uint64_t> seeds;
    uint32_t depth;
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> in_degree;
  } cases[] = {
      {{3}, 0, {3}, {0, 0}, {0}},
      {{3}, 1, {2, 3, 4, 7}, {0, 1, 2, 2, 3}, {0, 2, 1, 0}},
      {{1}, 2, {1, 2, 3}, {0, 1, 2, 2}, {0, 1, 1}},
      {{5, 99}, 1, {4, 5, 99}, {0, 1, 1, 1}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    auto g = index->collect_scoped_graph(c.seeds, c.depth, kNow, false, true);
    ASSERT_TRUE(g.is_ok());
    EXPECT_EQ(g->nodes, c.nodes);
    EXPECT_EQ(g->offsets, c.offsets);
    EXPECT_EQ(g->in_degree, c.in_degree);
  }
  // Seeds without live edges: each dangling at 1/n, ascending.
  RankingScope lonely;
  // The repeated 300 must count once. With n = 2 and both nodes dangling, a round gives each 0.85
  // / 2 + 0.15 / 2 = 0.5, so the scores do not move.
  lonely.seeds = std::vector<uint64_t>{500, 300, 300};
  auto r = rank(*index, PageRankSettings{}, lonely);
  EXPECT_EQ(r.node_ints, (std::vector<uint64_t>{300, 500}));
  EXPECT_NEAR(r.scores[0], 0.5, 1e-15);
  EXPECT_NEAR(r.scores[1], 0.5, 1e-15);
}

// ---- Degrees and components.

RankedNodes degrees(GraphAdjacencyIndex& index, DegreeDirection direction,
                    uint32_t k, const RankingScope& scope = {}) {
  auto r = index.top_by_degree_walk(scope, direction, k, kNow);
  EXPECT_TRUE(r.is_ok());
  return r.is_ok() ? *r : RankedNodes{};
}

// Degree in both directions is the sum of in and out: 1 has 0 + 2, 2 has 1 + 1 and 3 has 2 + 0.
// All tie at 2, so the order is by ascending int. A k of 0 gives an empty result, and a k above
// the node count gives all nodes.
TEST(GraphRanking, TopByDegree) {
  // A=1, B=2, C=3: A -> B, A -> C, B -> C.
  auto index = with_edges({{1, 2}, {1, 3}, {2, 3}});
  struct Case {
    DegreeDirection direction;
    uint32_t k;
    std::vector<uint64_t> nodes;
    std::vector<double> scores;
  } cases[] = {
      {DegreeDirection::kOut, 3, {1, 2, 3}, {2, 1, 0}},
      {DegreeDirection::kIn, 3, {3, 2, 1}, {2, 1, 0}},
      {DegreeDirection::kBoth, 3, {1, 2, 3}, {2, 2, 2}},
      {DegreeDirection::kBoth, 2, {1, 2}, {2, 2}},
      {DegreeDirection::kIn, 1, {3}, {2}},
      {DegreeDirection::kOut, 0, {}, {}},
      {DegreeDirection::kOut, 50, {1, 2, 3}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    auto r = degrees(*index, c.direction, c.k);
    EXPECT_EQ(r.node_ints, c.nodes);
    EXPECT_EQ(r.scores, c.scores);
  }
  // Only the exact lowercase words select a direction; missing, empty or differently cased text
  // falls back to kOut without an error.
  struct Text {
    std::optional<std::string_view> text;
    DegreeDirection want;
  } texts[] = {{std::nullopt, DegreeDirection::kOut},
               {"out", DegreeDirection::kOut},
               {"in", DegreeDirection::kIn},
               {"both", DegreeDirection::kBoth},
               {"IN", DegreeDirection::kOut},
               {"Both", DegreeDirection::kOut},
               {"", DegreeDirection::kOut}};
  for (const Text& t : texts)
    EXPECT_EQ(parse_degree_direction(t.text), t.want) << t.text.value_or("-");

  // Ties at the cut-off keep the smaller ints; a scoped walk drops edges
  // leaving the scope.
  auto star = with_edges({{9, 1}, {8, 1}, {7, 1}, {6, 1}, {1, 2}});
  // Nodes 1, 6, 7, 8 and 9 each have one outgoing edge, so a cut at 3 leaves 1, 6 and 7.
  auto top = degrees(*star, DegreeDirection::kOut, 3);
  EXPECT_EQ(top.node_ints, (std::vector<uint64_t>{1, 6, 7}));
  RankingScope scope;
  // Depth 1 from 6 reaches just node 1. Of the five edges only 6 -> 1 has both ends inside, so
  // each of the two nodes gets degree 1, even though 1 has five edges in the whole graph.
  scope.seeds = std::vector<uint64_t>{6};
  scope.scope_depth = 1;
  auto scoped = degrees(*star, DegreeDirection::kBoth, 5, scope);
  EXPECT_EQ(scoped.node_ints, (std::vector<uint64_t>{1, 6}));
  EXPECT_EQ(scoped.scores, (std::vector<double>{1, 1}));
}

ComponentsResult components(GraphAdjacencyIndex& index, bool strong,
                            const RankingScope& scope = {}) {
  auto r = index.components_walk(scope, strong, kNow);
  EXPECT_TRUE(r.is_ok());
  return r.is_ok() ? *r : ComponentsResult{};
}

// Nodes come back in ascending order, with `ids` parallel to them. Weak ids follow that order,
// whereas strong ids get smaller along an edge: for 1 -> 2 and 3 -> 4, node 2 has id 0 and node 1
// id 1, then 4 has 2 and 3 has 3. A cycle shares one id, and a lone self-loop is a component of
// its own.
TEST(GraphRanking, ComponentExamples) {
  struct Case {
    std::vector<Edge> edges;
    bool strong;
    std::vector<uint64_t> nodes;
    std::vector<uint32_t> ids;
    uint32_t count;
  } cases[] = {
      {{{1, 2}, {3, 4}}, false, {1, 2, 3, 4}, {0, 0, 1, 1}, 2},
      {{{1, 2}, {3, 4}}, true, {1, 2, 3, 4}, {1, 0, 3, 2}, 4},
      {{{1, 2}, {2, 3}, {3, 1}}, true, {1, 2, 3}, {0, 0, 0}, 1},
      {{{5, 5}, {1, 2}}, false, {1, 2, 5}, {0, 0, 1}, 2},
      {{{5, 5}, {1, 2}}, true, {1, 2, 5}, {1, 0, 2}, 3},
      {{}, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    auto index = with_edges(c.edges);
    auto r = components(*index, c.strong);
    EXPECT_EQ(r.node_ints, c.nodes);
    EXPECT_EQ(r.components.ids, c.ids);
    EXPECT_EQ(r.components.count, c.count);
  }
  // Seeds without edges: one component each, ascending.
  auto index = with_edges({{1, 2}});
  RankingScope scope;
  scope.seeds = std::vector<uint64_t>{70, 50, 60};
  auto r = components(*index, false, scope);
  EXPECT_EQ(r.node_ints, (std::vector<uint64_t>{50, 60, 70}));
  EXPECT_EQ(r.components.ids, (std::vector<uint32_t>{0, 1, 2}));
}

// Reachability by Floyd-Warshall closure on the collected positions.
std::vector<std::vector<bool>> reach(const RankingGraph& g) {
  size_t n = g.size();
  std::vector<std::vector<bool>> r(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    // Each node reaches itself, even without a self-loop, so the mutual-reachability check also
    // holds for single-node components.
    r[i][i] = true;
    for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e)
      r[i][g.targets[e]] = true;
  }
  // The intermediate node k has to be the outermost loop: once its pass is done, r[i][j] covers
  // all paths whose inner nodes are at most k. With another loop order a single sweep could miss
  // longer paths. The cubic cost is acceptable for the 50 nodes or fewer used here.
  for (size_t k = 0; k < n; ++k)
    for (size_t i = 0; i < n; ++i)
      if (r[i][k])
        for (size_t j = 0; j < n; ++j)
          if (r[k][j]) r[i][j] = true;
  return r;
}

// Takes mutual reachability as the definition of a component and checks both numbering rules. With
// 55 edges on up to 50 nodes the graphs are sparse enough to fall into several components.
TEST(GraphRanking, ComponentsMatchReachabilityAndIdRules) {
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    auto index = with_edges(random_edges(seed, 50, 55));
    for (bool strong : {false, true}) {
      // Weak components ignore direction, so their graph is collected undirected; reachability is
      // then symmetric, and the same pairwise check serves both kinds.
      auto g = index->collect_whole_graph(kNow, !strong, true);
      ASSERT_TRUE(g.is_ok());
      Components c = strong ? strong_components(*g) : weak_components(*g);
      auto r = reach(*g);
      const size_t n = g->size();
      ASSERT_EQ(c.ids.size(), n);
      std::set<uint32_t> distinct(c.ids.begin(), c.ids.end());
      EXPECT_EQ(distinct.size(), c.count);
      if (n) {
        // As many distinct ids as `count`, with `count - 1` as the largest, means the ids are
        // exactly 0 to count - 1 without gaps. An empty set has no last element, hence the check
        // on n.
        EXPECT_EQ(*distinct.rbegin(), c.count - 1);
      }
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          ASSERT_EQ(c.ids[i] == c.ids[j], r[i][j] && r[j][i])
              << "seed " << seed << " strong " << strong << " " << i << ","
              << j;
      if (!strong) {
        // Numbered in order of each component's first position.
        uint32_t next = 0;
        for (size_t i = 0; i < n; ++i) {
          // An id may repeat an earlier one or be the next unused number: 0, 0, 1, 0, 2 passes,
          // while 0, 2 fails at its second element.
          ASSERT_LE(c.ids[i], next);
          if (c.ids[i] == next) ++next;
        }
      } else {
        // An edge between components leads to the smaller id.
        for (size_t i = 0; i < n; ++i)
          for (uint64_t e = g->offsets[i]; e < g->offsets[i + 1]; ++e)
            if (c.ids[i] != c.ids[g->targets[e]]) {
              EXPECT_LT(c.ids[g->targets[e]], c.ids[i]);
            }
      }
    }
  }
}

// A search that recursed once per node would go 200,000 calls deep on this chain and could exhaust
// the stack.
TEST(GraphRanking, StrongComponentsOfADeepChainUseNoRecursion) {
  RankingGraph g;
  const uint32_t n = 200000;
  for (uint32_t i = 0; i < n; ++i) {
    g.nodes.push_back(i);
    // Pushes the end of node i's list: i + 1 while there is an edge to the next node, and n - 1
    // again for the last node, whose list is empty. The chain has 199,999 edges.
    g.offsets.push_back(i + 1 < n ? i + 1 : n - 1);
    if (i + 1 < n) g.targets.push_back(i + 1);
  }
  g.in_degree.assign(n, 1);
  Components c = strong_components(g);
  EXPECT_EQ(c.count, n);
  // Edges lead to smaller ids, so the end of the chain gets 0 and the start gets the largest id.
  EXPECT_EQ(c.ids[0], n - 1);
  EXPECT_EQ(c.ids[n - 1], 0u);
}

// ---- Relationship statistics.

TEST(GraphRanking, RelationshipJsonTexts) {
  auto index = in_memory();
  EXPECT_EQ(index->relationship_counts_json(), "{}");
  EXPECT_EQ(
      index->relationship_stats_json(),
      "{\"relationshipsByType\":{},\"totalNodes\":0,\"totalRelationships\":"
      "0,\"uniqueSourceNodes\":0,\"uniqueTargetNodes\":0}");
  // The looked-up index is dereferenced without a check, so both names have to exist in the verb
  // vocabulary.
  uint32_t related = *type_index(Vocabulary::kVerb, "relatedTo");
  uint32_t causes = *type_index(Vocabulary::kVerb, "causes");
  add(*index, "a", 1, 2, related);
  add(*index, "b", 2, 3, related);
  add(*index, "c", 3, 4, causes);
  // "causes" comes first although it was added last: the types are listed by name, not in order of
  // insertion or by count.
  EXPECT_EQ(index->relationship_counts_json(),
            "{\"causes\":1,\"relatedTo\":2}");
  // The unique sources are 1, 2 and 3, and the unique targets are 2, 3 and 4.
  EXPECT_EQ(index->relationship_stats_json(),
            "{\"relationshipsByType\":{\"causes\":1,\"relatedTo\":2},"
            "\"totalNodes\":3,\"totalRelationships\":3,\"uniqueSourceNodes\":3,"
            "\"uniqueTargetNodes\":3}");
}

}  // namespace graph_ranking_test
}  // namespace
}  // namespace tavrin::graph
