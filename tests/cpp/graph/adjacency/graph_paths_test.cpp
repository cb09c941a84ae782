/*
 * Tests shortest paths and neighbourhood samples over the adjacency index. Paths are checked
 * against hand-made cases and against breadth-first searches written in the tests, first for
 * length and validity, then for the exact nodes and verbs, since ties must always be broken the
 * same way. Sampling is checked from the bottom up: the number generator, the conversion of the
 * seed, the choice of edges, and then whole samples. The last test makes sure that both kinds of
 * walk release their pin on the endpoints store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_paths_test {

using ::tavrin::testing::TempDir;
using Ints = std::vector<uint64_t>;

std::string uuid(uint64_t n) {
  return ::tavrin::testing::numbered_uuid("0d5e7b12-3c4a-4f8e-9b21-", n);
}

// Without a directory the index is kept in memory and has no history to read. The directory is
// only borrowed and must outlive the index.
std::unique_ptr<GraphAdjacencyIndex> open_index(const TempDir* dir = nullptr) {
  GraphAdjacencyOptions o;
  if (dir) o.persistence_dir = dir->path();
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok()) << (index.is_ok() ? "" : index.error().message());
  return std::move(*index);
}

// Returns the verb int, which the tests need to compare paths. A failed add is recorded as a test
// failure and gives 0, which is also a valid int.
uint64_t add(GraphAdjacencyIndex& index, uint64_t n, uint64_t source,
             uint64_t target, uint32_t type = 3) {
  auto r = index.add_verb(uuid(n), source, target, type, "", 1);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
  return r.is_ok() ? r->verb_int : 0;
}

// No depth means no limit, and an empty type list lets verbs of any type pass.
ShortestPathOptions path_options(const char* direction,
                                 std::optional<uint32_t> max_depth = {},
                                 std::vector<uint32_t> types = {}) {
  ShortestPathOptions o;
  o.direction = direction;
  o.max_depth = max_depth;
  o.verb_types = std::move(types);
  return o;
}

TEST(GraphPaths, ShortestPathCases) {
  auto index = open_index();
  // Verb ints follow the order of first adds: fillers make the two verbs
  // between 1 and 2 the ints 9 (1 -> 2) and 4 (2 -> 1).
  for (uint64_t n = 0; n < 10; ++n) {
    if (n == 4) {
      // Verb 4 is flushed to tables while verb 9 is added later. Choosing 4 before 9 for the pair
      // 1 and 2 thus needs the order of ints to hold across flushed and newer entries.
      ASSERT_EQ(add(*index, n, 2, 1), 4u);
      index->flush_tree("verbs-source");
      index->flush_tree("verbs-target");
    } else if (n == 9) {
      ASSERT_EQ(add(*index, n, 1, 2), 9u);
    } else {
      // Fillers join nodes from 100 and 200 upwards, so they use up ints without touching nodes 1
      // to 5.
      add(*index, n, 100 + n, 200 + n);
    }
  }
  // These three get the ints 10, 11 and 12. They make two routes of equal length from 1 to 3, one
  // through 2 and one through 5, and only the route through 2 needs type 7.
  const uint64_t a = add(*index, 20, 2, 3, 7);  // 2 -> 3, type 7
  const uint64_t b = add(*index, 21, 1, 5);     // 1 -> 5
  const uint64_t c = add(*index, 22, 5, 3);     // 5 -> 3
  struct Case {
    uint64_t from, to;
    ShortestPathOptions options;
    // Empty when no path is expected, which differs from the path of a node to itself: one node
    // and no verbs, found even at depth 0.
    std::optional<Ints> nodes;
    Ints verbs;
  } cases[] = {
      {1, 2, path_options("both"), Ints{1, 2}, {4}},  // 4 before 9
      {1, 2, path_options("out"), Ints{1, 2}, {9}},
      {1, 2, path_options("in"), Ints{1, 2}, {4}},
      {2, 1, path_options("out"), Ints{2, 1}, {4}},
      {1, 1, path_options("both", 0), Ints{1}, {}},
      {1, 2, path_options("both", 0), std::nullopt, {}},
      {1, 3, path_options("out", 1), std::nullopt, {}},
      // two paths of two hops: through 2 (smaller) first
      {1, 3, path_options("out"), Ints{1, 2, 3}, {9, a}},
      {1, 3, path_options("out", 2, {3}), Ints{1, 5, 3}, {b, c}},
      {1, 3, path_options("out", 2, {65536 + 7, 3}), Ints{1, 2, 3}, {9, a}},
      {3, 1, path_options("out"), std::nullopt, {}},
      {3, 1, path_options("in"), Ints{3, 2, 1}, {a, 9}},
      {1, 777, path_options("both"), std::nullopt, {}},
  };
  // The type cases work as follows. With {3} the type 7 verb from 2 to 3 is barred, so the path
  // goes 1, 5, 3. With {65536 + 7, 3} it goes through 2 again, because 65543 is matched by its low
  // 16 bits, which are 7.
  for (const Case& k : cases) {
    auto got =
        index->shortest_path(k.from, k.to, k.options, kCurrentGeneration);
    ASSERT_TRUE(got.is_ok()) << got.error().message();
    const std::string what = std::to_string(k.from) + "->" +
                             std::to_string(k.to) + " " + k.options.direction;
    ASSERT_EQ(got->has_value(), k.nodes.has_value()) << what;
    if (!k.nodes) continue;
    EXPECT_EQ((*got)->nodes, *k.nodes) << what;
    EXPECT_EQ((*got)->verbs, k.verbs) << what;
  }
  // A past generation on the in-memory index must come back as an error from the endpoints store,
  // not as "no path".
  auto refused = index->shortest_path(1, 3, path_options("both"), 2);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message().rfind("verb-endpoints store: ", 0), 0u);
}

// On random graphs a found path is made of real verbs in the allowed
// direction and is as short as a plain breadth-first distance says.
TEST(GraphPaths, ShortestPathIsValidAndMinimalOnRandomGraphs) {
  std::mt19937_64 rng(5);
  for (int graph = 0; graph < 15; ++graph) {
    auto index = open_index();
    struct E {
      uint64_t s, t;
    };
    std::map<uint64_t, E> verbs;
    for (int v = 0; v < 25; ++v) {
      E e{rng() % 15, rng() % 15};
      // Keyed by the int the index returned, so the verbs of a found path can be looked up
      // directly. With 25 random verbs on 15 nodes, loops, parallel verbs and unreachable nodes
      // can all occur.
      verbs[add(*index, graph * 100 + v, e.s, e.t)] = e;
    }
    for (const char* direction : {"out", "in", "both"}) {
      // Comparing with the opposite direction makes both flags true for "both".
      const bool out = std::string(direction) != "in";
      const bool in = std::string(direction) != "out";
      for (int q = 0; q < 10; ++q) {
        const uint64_t from = rng() % 15, to = rng() % 15;
        // Holds the distance of each node reached so far and doubles as the visited set; a node
        // missing at the end is unreachable.
        std::map<uint64_t, uint64_t> dist{{from, 0}};
        std::deque<uint64_t> queue{from};
        while (!queue.empty()) {
          uint64_t n = queue.front();
          queue.pop_front();
          for (const auto& [verb, e] : verbs) {
            // Each verb offers up to two steps from n, one per allowed direction. UINT64_MAX
            // stands for no step and cannot clash with a node, as nodes are below 15.
            for (uint64_t next : {out && e.s == n ? e.t : UINT64_MAX,
                                  in && e.t == n ? e.s : UINT64_MAX}) {
              if (next == UINT64_MAX || dist.count(next)) continue;
              dist[next] = dist[n] + 1;
              queue.push_back(next);
            }
          }
        }
        auto got = index->shortest_path(from, to, path_options(direction),
                                        kCurrentGeneration);
        ASSERT_TRUE(got.is_ok());
        ASSERT_EQ(got->has_value(), dist.count(to) == 1) << from << "->" << to;
        if (!*got) continue;
        const ShortestPath& p = **got;
        // Only the length is compared, because several shortest paths may exist. These size checks
        // are fatal since the loop below indexes nodes[i + 1].
        ASSERT_EQ(p.verbs.size(), dist[to]);
        ASSERT_EQ(p.nodes.size(), p.verbs.size() + 1);
        EXPECT_EQ(p.nodes.front(), from);
        EXPECT_EQ(p.nodes.back(), to);
        for (size_t i = 0; i < p.verbs.size(); ++i) {
          // A verb that was never added makes at() throw, which fails the test.
          const E& e = verbs.at(p.verbs[i]);
          const bool forward =
              out && e.s == p.nodes[i] && e.t == p.nodes[i + 1];
          const bool backward =
              in && e.t == p.nodes[i] && e.s == p.nodes[i + 1];
          EXPECT_TRUE(forward || backward) << "hop " << i;
        }
      }
    }
  }
}

// The reported path is the one a plain breadth-first search finds: nodes
// in queue order, each node's steps ascending by (neighbour, verb, type), a
// node entered by the first step that reaches it. Graphs with many ties,
// parallel verbs, two types and verbs removed or moved to other endpoints.
TEST(GraphPaths, ShortestPathIsThePlainSearchOne) {
  std::mt19937_64 rng(17);
  for (int graph = 0; graph < 12; ++graph) {
    auto index = open_index();
    const uint64_t nodes = 20 + rng() % 40;
    for (int v = 0; v < 90; ++v) {
      // Drawing 90 times from 70 ids must repeat some. A repeated id moves its verb to new
      // endpoints, or brings it back if it had been removed.
      const uint64_t n = graph * 1000 + rng() % 70;  // some verbs re-added
      add(*index, n, rng() % nodes, rng() % nodes, 3 + rng() % 2);
      if (rng() % 9 == 0)
        ASSERT_TRUE(index->remove_verb_by_id_only(uuid(n), 1).is_ok());
    }
    // Fetched after the last write, as the queries below only read. The plain search takes its
    // edges from here.
    const GraphGeneration& gen = index->serving();
    for (const char* direction : {"out", "in", "both"}) {
      const WalkDirection walk = WalkDirection::of(direction);
      for (int q = 0; q < 15; ++q) {
        const uint64_t from = rng() % nodes, to = rng() % nodes;
        std::vector<uint32_t> types;
        // Queries vary by their number: every third one, from 1, allows type 4 only, and every
        // fourth one, from 2, has a depth limit of 0 to 3. Query 10 has both.
        if (q % 3 == 1) types = {4};
        std::optional<uint32_t> max_depth;
        if (q % 4 == 2) max_depth = static_cast<uint32_t>(rng() % 4);
        // The plain search.
        std::optional<ShortestPath> want;
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> parent;  // verb
        std::map<uint64_t, uint64_t> hops{{from, 0}};
        std::deque<uint64_t> queue{from};
        // A node reaches itself without any step, so this holds under every depth limit and type
        // filter.
        if (from == to) want = ShortestPath{{from}, {}};
        while (!want && !queue.empty()) {
          const uint64_t n = queue.front();
          queue.pop_front();
          // A node already at the limit is not expanded. With a limit of 0 even the start node is
          // skipped, so only the path to itself remains.
          if (max_depth && hops[n] >= *max_depth) continue;
          std::vector<NeighborEdge> steps;
          if (walk.out)
            steps = *index->out_edges_at(gen, n, kCurrentGeneration);
          if (walk.in) {
            auto in = *index->in_edges_at(gen, n, kCurrentGeneration);
            steps.insert(steps.end(), in.begin(), in.end());
          }
          // Incoming and outgoing steps have to be sorted together. Sorted apart, an outgoing step
          // would win over an incoming one with a smaller neighbour or verb.
          std::sort(steps.begin(), steps.end());
          for (const NeighborEdge& e : steps) {
            if (!types.empty() && e.verb_type != types[0]) continue;
            // The first step to reach a node keeps it. Among parallel verbs that pass the type
            // filter this is the one with the smallest int, given the sorting above.
            if (hops.count(e.neighbour)) continue;
            hops[e.neighbour] = hops[n] + 1;
            parent[e.neighbour] = {n, e.verb};
            if (e.neighbour != to) {
              queue.push_back(e.neighbour);
              continue;
            }
            ShortestPath p;
            // Follows the parents back from the target and inserts at the front, so nodes and
            // verbs end up in walking order.
            for (uint64_t at = to; at != from; at = parent[at].first) {
              p.nodes.insert(p.nodes.begin(), at);
              p.verbs.insert(p.verbs.begin(), parent[at].second);
            }
            p.nodes.insert(p.nodes.begin(), from);
            want = std::move(p);
            break;
          }
        }
        auto got = index->shortest_path(
            from, to, path_options(direction, max_depth, types),
            kCurrentGeneration);
        ASSERT_TRUE(got.is_ok());
        const std::string what =
            std::to_string(from) + "->" + std::to_string(to) + " " + direction;
        ASSERT_EQ(got->has_value(), want.has_value()) << what;
        if (!want) continue;
        EXPECT_EQ((*got)->nodes, want->nodes) << what;
        EXPECT_EQ((*got)->verbs, want->verbs) << what;
      }
    }
  }
}

TEST(GraphPaths, SplitMix64KnownVector) {
  // The generator advances this state through a reference, so the three calls yield three
  // successive outputs.
  uint64_t state = 1234567;
  const Ints want = {6457827717110365317ULL, 3203168211198807973ULL,
                     9817491932198370423ULL};
  for (uint64_t w : want) EXPECT_EQ(splitmix64_next(state), w);
}

TEST(GraphPaths, SampleSeedsAndChoices) {
  const double inf = std::numeric_limits<double>::infinity();
  // A missing, NaN, negative or infinite seed becomes 0. Other values lose their fraction, and
  // those from 2^64 upwards stop at UINT64_MAX, since converting them directly is undefined in
  // C++. The last case shows the limit of a double: 2^53 + 1 cannot be held and is already 2^53 in
  // the literal.
  struct SeedCase {
    std::optional<double> in;
    uint64_t want;
  } seeds[] = {{std::nullopt, 0},
               {std::nan(""), 0},
               {-1.0, 0},
               {inf, 0},
               {-inf, 0},
               {3.9, 3},
               {0.0, 0},
               {1e20, UINT64_MAX},
               {18446744073709551616.0, UINT64_MAX},
               {9007199254740993.0, 9007199254740992ULL}};
  for (const SeedCase& c : seeds)
    EXPECT_EQ(sample_seed(c.in), c.want) << c.in.value_or(-99);

  // Choices of the partial shuffle, worked out by hand from the generator.
  struct ChoiceCase {
    size_t n;
    uint64_t node, seed;
    uint32_t fanout;
    Ints want;  // positions in the sorted input
  } choices[] = {
      {10, 7, 42, 3, {0, 3, 6}},
      {10, 7, 43, 3, {2, 5, 8}},
      {6, 123456789, 0, 4, {0, 1, 3, 4}},
      {3, 1, 0, 3, {0, 1, 2}},  // no more than fanout: all
      {3, 1, 0, 0, {}},
  };
  for (const ChoiceCase& c : choices) {
    std::vector<GraphEdge> edges;
    // Edge i has target i, so the targets read back below are the positions that were chosen.
    for (uint64_t i = 0; i < c.n; ++i) edges.push_back(GraphEdge{0, i, i, 0});
    // The chosen edges are moved to the front in their original order and only the first `taken`
    // entries count. A fanout at or above the number of edges takes them all.
    const size_t taken = choose_sample_edges(edges, c.node, c.seed, c.fanout);
    Ints got;
    for (size_t i = 0; i < taken; ++i) got.push_back(edges[i].target);
    EXPECT_EQ(got, c.want) << c.n << "/" << c.node << "/" << c.seed;
  }
}

TEST(GraphPaths, NeighbourhoodSample) {
  auto index = open_index();
  // Node 2 ends up with 22 edges: this loop, 20 outgoing ones to 10..29 and one incoming from 9.
  // Sampling has to follow both directions to see them all.
  const uint64_t loop = add(*index, 0, 2, 2);
  for (uint64_t t = 10; t < 30; ++t) add(*index, t, 2, t);
  add(*index, 1, 9, 2);
  // A max_nodes of 0 means no cap.
  auto sample = [&](Ints seeds, uint32_t depth, uint32_t fanout,
                    std::optional<double> seed, uint32_t max_nodes = 0) {
    SampleOptions o;
    o.depth = depth;
    o.fanout = fanout;
    o.seed = seed;
    o.max_nodes = max_nodes;
    auto r =
        index->neighborhood_sample(std::move(seeds), o, kCurrentGeneration);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? *r : TraversalResult{};
  };
  // With a fanout of 0 no edge may be chosen, so only the seeds come back, at depth 0, whatever
  // the depth asked for.
  TraversalResult none = sample({9, 2, 2}, 2, 0, 1);
  EXPECT_EQ(none.nodes, (Ints{2, 9}));  // sorted, distinct
  EXPECT_EQ(none.node_depth, (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(none.edge_verbs.empty());

  TraversalResult all = sample({2}, 1, 100, std::nullopt);
  EXPECT_EQ(all.nodes.size(), 22u);  // 2, 9 and 10..29; the loop adds none
  // The loop both leaves and enters node 2 but must be counted once.
  EXPECT_EQ(std::count(all.edge_verbs.begin(), all.edge_verbs.end(), loop), 1);
  EXPECT_EQ(all.edge_verbs.size(), 22u);

  TraversalResult a = sample({2}, 2, 4, 17.0);
  TraversalResult b = sample({2}, 2, 4, 17.9);  // truncated to 17
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edge_verbs, b.edge_verbs);
  // Four of node 2's 22 edges; the leaves add no verb at level 2, and a
  // chosen self-loop adds no node.
  const bool loop_taken =
      std::count(a.edge_verbs.begin(), a.edge_verbs.end(), loop) == 1;
  EXPECT_EQ(a.edge_verbs.size(), 4u);
  // The seed and four neighbours make five nodes; a chosen loop leads back to the seed and leaves
  // four.
  EXPECT_EQ(a.nodes.size(), loop_taken ? 4u : 5u);
  std::vector<std::pair<uint64_t, uint64_t>> ends;
  for (size_t i = 0; i < a.edge_sources.size(); ++i)
    ends.emplace_back(a.edge_sources[i], a.edge_targets[i]);
  EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
  bool differs = false;
  // At least one of the seeds 0 to 19 must choose other edges than seed 17, or the seed would have
  // no effect. Sampling to depth 1 is enough, because the second level of `a` added no verbs.
  for (double s = 0; s < 20 && !differs; ++s)
    differs = sample({2}, 1, 4, s).edge_verbs != a.edge_verbs;
  EXPECT_TRUE(differs);

  // The cap covers the whole node list, seed included, and cutting the sample short must be
  // flagged.
  TraversalResult capped = sample({2}, 1, 100, 0, 3);
  EXPECT_EQ(capped.nodes.size(), 3u);
  EXPECT_TRUE(capped.truncated);
}

TEST(GraphPaths, WalksReleaseTheirPin) {
  TempDir dir;
  auto index = open_index(&dir);
  ASSERT_TRUE(
      index->set_log_durability(durable::LogDurability::kDeferred).is_ok());
  add(*index, 1, 1, 2);
  add(*index, 2, 2, 3);
  // Holds the tracker of the store itself, so the counts read after each walk are current.
  const auto& pins =
      index->verb_endpoints_backing()->shadow_page()->pin_tracker();
  auto path =
      index->shortest_path(1, 3, path_options("out"), kCurrentGeneration);
  ASSERT_TRUE(path.is_ok() && path->has_value());
  EXPECT_EQ((*path)->nodes, (Ints{1, 2, 3}));
  EXPECT_EQ(pins->pinned_count(), 0u);
  // An as-of read before the first write has nothing: no path, no failure.
  auto early = index->shortest_path(1, 3, path_options("out"), 0);
  ASSERT_TRUE(early.is_ok());
  EXPECT_FALSE(early->has_value());
  SampleOptions o;
  // Node 1 has one edge and leads to 2. Node 2 touches two edges but may choose only one, so node
  // 3 appears only if the walk goes on along 2 -> 3.
  o.depth = 2;
  o.fanout = 1;
  auto s = index->neighborhood_sample({1}, o, kCurrentGeneration);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s->nodes, (Ints{1, 2, 3}));
  EXPECT_EQ(pins->pinned_count(), 0u);
}

}  // namespace graph_paths_test
}  // namespace
}  // namespace tavrin::graph
