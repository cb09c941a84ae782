/*
 * Checks GraphAdjacencyIndex::traverse against an independent breadth-first walk. The random tests
 * apply the same changes to an index and to a plain record of edges, draw options and seeds, run
 * both walks and hand the results to expect_same. Order and truncation are compared too, so
 * reference_bfs has to follow the index's candidate order and cap rules, not just reach the same
 * nodes. The generators have fixed seeds and are drawn from in sequence, so an added or moved draw
 * changes the cases after it. Small fixed graphs then pin down caps, type lists and depth limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_walks_test {

using ::tavrin::testing::TempDir;
using Ints = std::vector<uint64_t>;

std::string uuid(uint64_t n) {
  return ::tavrin::testing::numbered_uuid("6f1c2a40-d9e3-4c1b-8a77-", n);
}

// A null dir gives an in-memory index; the as-of test passes a directory because numbered
// generations are refused without one. The directory has to outlive the index, so callers declare
// it first.
std::unique_ptr<GraphAdjacencyIndex> open_index(const TempDir* dir) {
  GraphAdjacencyOptions o;
  if (dir) o.persistence_dir = dir->path();
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok()) << (index.is_ok() ? "" : index.error().message());
  if (dir) {
    EXPECT_TRUE((*index)
                    ->set_log_durability(durable::LogDurability::kDeferred)
                    .is_ok());
  }
  return std::move(*index);
}

// The verb int is known only once add_verb returns, so tests build an edge with verb 0 and fill it
// in afterwards.
struct Edge {
  uint64_t verb, source, target;
  uint16_t type;
};

// A plain breadth-first walk over an edge list, the way the index's walk
// is meant to behave.
TraversalResult reference_bfs(const std::vector<Edge>& edges, const Ints& seeds,
                              const TraverseOptions& o) {
  // Only the exact strings "in" and "out" restrict the walk. Any other value, such as "OUT", walks
  // both ways.
  const bool out = o.direction != "in", in = o.direction != "out";
  // Types of 127 and above are dropped. A list holding nothing else, such as {500}, leaves this
  // set empty, which means no filter rather than no match.
  std::set<uint32_t> allowed;
  for (uint32_t t : o.verb_types)
    if (t < 127) allowed.insert(t);
  // A cap of 0 means unlimited.
  const size_t node_cap = o.max_nodes ? o.max_nodes : SIZE_MAX;
  const size_t edge_cap = o.max_edges ? o.max_edges : SIZE_MAX;
  TraversalResult r;
  std::set<uint64_t> visited, recorded;
  Ints frontier;
  for (uint64_t s : seeds) {
    // Repeats are skipped before the cap is tested, so seeds {1, 1} with a cap of 1 are not
    // reported as truncated.
    if (visited.count(s)) continue;
    if (r.nodes.size() >= node_cap) {
      r.truncated = true;
      break;
    }
    visited.insert(s);
    r.nodes.push_back(s);
    if (o.include_depth) r.node_depth.push_back(0);
    frontier.push_back(s);
  }
  // The result keeps the seeds in the order given, but expansion goes in ascending order: seeds
  // {2, 1} are listed as 2, 1 while 1 is expanded first.
  std::sort(frontier.begin(), frontier.end());
  for (uint64_t level = 1; level <= o.depth; ++level) {
    // Stopping here leaves truncated unset, even if more nodes could be reached. The flag is
    // raised only when a specific seed, node or edge is refused.
    if (frontier.empty() || r.nodes.size() >= node_cap) break;
    Ints next;
    for (uint64_t node : frontier) {
      std::vector<std::tuple<uint64_t, uint64_t, uint16_t, int>> cands;
      for (const Edge& e : edges) {
        if (!allowed.empty() && !allowed.count(e.type)) continue;
        // Walking both ways, a self-loop passes both tests and gives two candidates for one verb.
        // The recorded set keeps it from being reported twice.
        if (out && e.source == node)
          cands.emplace_back(e.target, e.verb, e.type, 1);
        if (in && e.target == node)
          cands.emplace_back(e.source, e.verb, e.type, 0);
      }
      // Sorts by neighbour, then verb, type and direction. This order decides which nodes and
      // edges get in before a cap is hit.
      std::sort(cands.begin(), cands.end());
      for (auto [nb, verb, type, dir] : cands) {
        // Runs before the visited and node cap tests, so edges to nodes already seen are reported,
        // and so is the edge whose far node is then refused.
        if (o.include_edges && !recorded.count(verb)) {
          // Reaching the cap exactly is not truncation; one more unrecorded edge has to turn up.
          if (r.edge_verbs.size() >= edge_cap) {
            r.truncated = true;
            return r;
          }
          recorded.insert(verb);
          // Restores the stored direction: with dir 0 the walk went from target to source, so the
          // neighbour is the source.
          r.edge_sources.push_back(dir ? node : nb);
          r.edge_targets.push_back(dir ? nb : node);
          r.edge_verbs.push_back(verb);
          r.edge_types.push_back(type);
        }
        if (visited.count(nb)) continue;
        if (r.nodes.size() >= node_cap) {
          r.truncated = true;
          return r;
        }
        visited.insert(nb);
        r.nodes.push_back(nb);
        // Depth is stored in a byte, so level 300 is recorded as 255 instead of wrapping to 44.
        if (o.include_depth)
          r.node_depth.push_back(
              static_cast<uint8_t>(std::min<uint64_t>(level, 255)));
        next.push_back(nb);
      }
    }
    // Each node enters next once, as it is marked visited first. Sorting makes the next level
    // independent of the order of discovery.
    std::sort(next.begin(), next.end());
    frontier = next;
  }
  return r;
}

// Compares the lists element by element, so the same nodes in another order fail.
void expect_same(const TraversalResult& got, const TraversalResult& want,
                 const std::string& what) {
  EXPECT_EQ(got.nodes, want.nodes) << what;
  EXPECT_EQ(got.node_depth, want.node_depth) << what;
  EXPECT_EQ(got.edge_sources, want.edge_sources) << what;
  EXPECT_EQ(got.edge_targets, want.edge_targets) << what;
  EXPECT_EQ(got.edge_verbs, want.edge_verbs) << what;
  EXPECT_EQ(got.edge_types, want.edge_types) << what;
  EXPECT_EQ(got.truncated, want.truncated) << what;
}

TraverseOptions random_options(std::mt19937_64& rng) {
  // "OUT" covers the fallback of unknown strings to walking both ways.
  static const char* kDirections[] = {"out", "in", "both", "OUT"};
  TraverseOptions o;
  o.direction = kDirections[rng() % 4];
  o.depth = static_cast<uint32_t>(rng() % 5);
  // 900 is out of range and must be ignored, leaving a single type from 0 to 2.
  if (rng() % 3 == 0) o.verb_types = {static_cast<uint32_t>(rng() % 3), 900};
  // Caps of 1 to 8 are small enough to cut many walks short on these graphs.
  if (rng() % 3 == 0) o.max_nodes = static_cast<uint32_t>(1 + rng() % 8);
  if (rng() % 3 == 0) o.max_edges = static_cast<uint32_t>(1 + rng() % 8);
  o.include_edges = rng() % 4 != 0;
  o.include_depth = rng() % 4 != 0;
  return o;
}

// Gives one to three seeds, which may repeat or name nodes without edges.
Ints random_seeds(std::mt19937_64& rng, uint64_t nodes) {
  Ints seeds(1 + rng() % 3);
  for (uint64_t& s : seeds) s = rng() % nodes;
  return seeds;
}

// Tree mode: random verbs (some removed) over 12 nodes, trees partly
// flushed so lookups span tables and memtables.
TEST(GraphWalks, TreeModeMatchesAReferenceWalk) {
  std::mt19937_64 rng(7);
  for (int graph = 0; graph < 20; ++graph) {
    auto index = open_index(nullptr);
    std::map<uint64_t, Edge> live;
    const int verbs = 10 + static_cast<int>(rng() % 30);
    for (int v = 0; v < verbs; ++v) {
      Edge e{0, rng() % 12, rng() % 12, static_cast<uint16_t>(rng() % 3)};
      // A graph has at most 39 verbs, so each id is new and each add creates a verb instead of
      // re-pointing one.
      auto added = index->add_verb(uuid(graph * 1000 + v), e.source, e.target,
                                   e.type, "", 1);
      ASSERT_TRUE(added.is_ok());
      e.verb = added->verb_int;
      live[e.verb] = e;
      // A verb removed right after its add leaves tree entries behind, which the walk must skip.
      if (rng() % 5 == 0) {
        ASSERT_TRUE(
            index->remove_verb(uuid(graph * 1000 + v), e.type, "", 1).is_ok());
        live.erase(e.verb);
      }
      if (rng() % 9 == 0) {
        index->flush_tree("verbs-source");
        index->flush_tree("verbs-target");
      }
    }
    std::vector<Edge> edges;
    for (const auto& [verb, e] : live) edges.push_back(e);
    for (int walk = 0; walk < 10; ++walk) {
      TraverseOptions o = random_options(rng);
      Ints seeds = random_seeds(rng, 12);
      // No generation selects tree mode.
      auto got = index->traverse(seeds, o, std::nullopt);
      ASSERT_TRUE(got.is_ok());
      expect_same(*got, reference_bfs(edges, seeds, o),
                  "graph " + std::to_string(graph) + " walk " +
                      std::to_string(walk) + " " + o.direction);
    }
  }
}

// Hubs with hundreds of verbs out (node 0) and in (node 2), many to
// the same few neighbours, the others spread over ints of three bytes, so
// that one node's candidates are many, repeat neighbours, and differ in
// some bytes only.
TEST(GraphWalks, TreeModeMatchesAReferenceWalkThroughHubs) {
  std::mt19937_64 rng(23);
  for (int graph = 0; graph < 3; ++graph) {
    auto index = open_index(nullptr);
    std::map<uint64_t, Edge> live;
    // Spread nodes run from 3 to 70002 and near ones from 3 to 42, so neither can collide with the
    // hubs 0 and 2.
    auto spread = [&] { return 3 + rng() % 70000; };
    for (int v = 0; v < 1500; ++v) {
      Edge e{0, 0, 0, static_cast<uint16_t>(rng() % 3)};
      const uint64_t near = 3 + rng() % 40;
      switch (v % 3) {
        case 0:  // out of the out-hub
          e.source = 0;
          e.target = rng() % 2 ? near : spread();
          break;
        case 1:  // into the in-hub
          e.source = rng() % 2 ? near : spread();
          e.target = 2;
          break;
        // Links near nodes to each other or to spread ones, so walks continue past the hubs'
        // direct neighbours.
        default:
          e.source = near;
          e.target = rng() % 4 == 0 ? spread() : 3 + rng() % 40;
      }
      auto added = index->add_verb(uuid(graph * 10000 + v), e.source, e.target,
                                   e.type, "", 1);
      ASSERT_TRUE(added.is_ok());
      e.verb = added->verb_int;
      live[e.verb] = e;
      if (rng() % 7 == 0) {
        ASSERT_TRUE(
            index->remove_verb(uuid(graph * 10000 + v), e.type, "", 1).is_ok());
        live.erase(e.verb);
      }
      // Flushes after verbs 399, 799 and 1199, leaving the last 300 adds after the final explicit
      // flush.
      if (v % 400 == 399) {
        index->flush_tree("verbs-source");
        index->flush_tree("verbs-target");
      }
    }
    std::vector<Edge> edges;
    for (const auto& [verb, e] : live) edges.push_back(e);
    for (const char* direction : {"out", "in", "both"}) {
      for (Ints seeds : {Ints{0}, Ints{2}, Ints{3 + rng() % 40, 0}}) {
        TraverseOptions o = random_options(rng);
        o.direction = direction;
        // Maps the drawn depths 0 to 4 onto 1, 2, 3, 1, 2, so a hub is expanded in every walk.
        o.depth = 1 + o.depth % 3;
        auto got = index->traverse(seeds, o, std::nullopt);
        ASSERT_TRUE(got.is_ok());
        expect_same(*got, reference_bfs(edges, seeds, o),
                    "graph " + std::to_string(graph) + " seed " +
                        std::to_string(seeds[0]) + " " + o.direction);
      }
    }
  }
}

// As-of mode: verbs added, re-pointed and removed at rising generations;
// each walk as of some generation sees the endpoints of that moment.
TEST(GraphWalks, AsOfModeMatchesAReferenceWalk) {
  std::mt19937_64 rng(11);
  for (int graph = 0; graph < 4; ++graph) {
    TempDir dir;
    auto index = open_index(&dir);
    struct Op {
      uint64_t generation;
      uint64_t verb;
      std::optional<Edge> edge;  // none: removed
    };
    // The full log of changes lets the edges as of any generation be rebuilt by replay.
    std::vector<Op> ops;
    // Removed verbs stay in this list, so a later step may re-point one, which brings it back, or
    // remove it again.
    std::vector<std::pair<int, Edge>> known;  // (id number, last edge)
    uint64_t generation = 1;
    for (int step = 0; step < 40; ++step, ++generation) {
      // The first step has to add, as there is nothing yet to re-point or remove.
      const int kind = known.empty() ? 0 : static_cast<int>(rng() % 4);
      if (kind <= 1) {  // a new verb
        const int id = graph * 1000 + step;
        Edge e{0, rng() % 10, rng() % 10, static_cast<uint16_t>(rng() % 3)};
        auto added = index->add_verb(uuid(id), e.source, e.target, e.type, "",
                                     generation);
        ASSERT_TRUE(added.is_ok()) << added.error().message();
        e.verb = added->verb_int;
        known.emplace_back(id, e);
        ops.push_back({generation, e.verb, e});
      } else if (kind == 2) {  // re-point an existing verb
        // Binds by reference so the new endpoints persist for later steps. The type is left alone,
        // which keeps e.type right for a later remove_verb.
        auto& [id, e] = known[rng() % known.size()];
        e.target = rng() % 10;
        if (rng() % 2) e.source = rng() % 10;
        ASSERT_TRUE(
            index
                ->add_verb(uuid(id), e.source, e.target, e.type, "", generation)
                .is_ok());
        // Re-adding an id keeps its verb int, so the stored e.verb still identifies it.
        ops.push_back({generation, e.verb, e});
      } else {  // remove one
        auto& [id, e] = known[rng() % known.size()];
        ASSERT_TRUE(
            index->remove_verb(uuid(id), e.type, "", generation).is_ok());
        ops.push_back({generation, e.verb, std::nullopt});
      }
    }
    for (int walk = 0; walk < 12; ++walk) {
      const bool now = walk % 4 == 0;
      // The steps use generations 1 to 40 and leave the counter at 41, so the draw spans 0, before
      // any change, to 41, after the last one.
      const uint64_t as_of =
          now ? kCurrentGeneration : rng() % (generation + 1);
      std::map<uint64_t, std::optional<Edge>> state;
      // Operations are replayed in rising generation, so the last one at or before as_of wins; a
      // removal leaves an empty slot that is filtered out below.
      for (const Op& op : ops)
        if (op.generation <= as_of) state[op.verb] = op.edge;
      std::vector<Edge> edges;
      for (const auto& [verb, e] : state)
        if (e) edges.push_back(*e);
      TraverseOptions o = random_options(rng);
      Ints seeds = random_seeds(rng, 10);
      auto got = index->traverse(seeds, o, as_of);
      ASSERT_TRUE(got.is_ok()) << got.error().message();
      expect_same(*got, reference_bfs(edges, seeds, o),
                  "graph " + std::to_string(graph) + " as of " +
                      std::to_string(as_of) + " " + o.direction);
    }
  }
}

TraverseOptions opts(const char* direction, uint32_t depth) {
  TraverseOptions o;
  o.direction = direction;
  o.depth = depth;
  return o;
}

TEST(GraphWalks, TraverseEdgeCases) {
  auto index = open_index(nullptr);
  auto add = [&](uint64_t n, uint64_t s, uint64_t t, uint32_t type = 3) {
    auto r = index->add_verb(uuid(n), s, t, type, "", 1);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? r->verb_int : 0;
  };
  // The self-loop is added second and so gets a larger verb int than 1 -> 2, which the edge order
  // checks below rely on.
  const uint64_t ab = add(1, 1, 2);  // a=1 -> b=2
  const uint64_t loop = add(2, 1, 1);
  add(3, 2, 3, 5);
  add(4, 2, 4);
  auto run = [&](Ints seeds, TraverseOptions o) {
    auto r = index->traverse(seeds, o, std::nullopt);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? *r : TraversalResult{};
  };
  TraverseOptions both = opts("both", 1);
  {  // depth 0: distinct seeds in the given order
    // Node 7 has no edges but is still returned: seeds are not checked against the graph.
    TraversalResult r = run({7, 7, 3}, opts("both", 0));
    EXPECT_EQ(r.nodes, (Ints{7, 3}));
    EXPECT_EQ(r.node_depth, (std::vector<uint8_t>{0, 0}));
    EXPECT_TRUE(r.edge_verbs.empty());
    EXPECT_FALSE(r.truncated);
  }
  {  // a verb seen from both ends and a self-loop are reported once
    TraversalResult r = run({1, 2}, both);
    EXPECT_EQ(r.edge_verbs.size(), 4u);
    TraversalResult a = run({1}, both);
    EXPECT_EQ(a.nodes, (Ints{1, 2}));
    EXPECT_EQ(a.node_depth, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(a.edge_sources, (Ints{1, 1}));
    EXPECT_EQ(a.edge_targets, (Ints{1, 2}));
    // The loop comes first despite its larger int because candidates sort by neighbour, and 1
    // precedes 2.
    EXPECT_EQ(a.edge_verbs, (Ints{loop, ab}));
  }
  struct CapCase {
    Ints seeds;
    uint32_t depth, max_nodes;
    Ints nodes;
    bool truncated;
  } caps[] = {
      {{1, 2, 3}, 2, 2, {1, 2}, true},
      {{1, 2}, 3, 2, {1, 2}, false},  // no room to expand: not truncated
      {{1}, 2, 2, {1, 2}, false},     // full before level 2: not truncated
      {{1}, 2, 3, {1, 2, 3}, true},   // 4 refused within level 2
      {{1}, 2, 0, {1, 2, 3, 4}, false},
  };
  // In the first row the cut happens among the seeds themselves: the third finds two nodes already
  // in.
  for (const CapCase& c : caps) {
    TraverseOptions o = opts("both", c.depth);
    o.max_nodes = c.max_nodes;
    TraversalResult r = run(c.seeds, o);
    EXPECT_EQ(r.nodes, c.nodes);
    EXPECT_EQ(r.truncated, c.truncated);
  }
  {  // verb-type lists: duplicates and out-of-range values
    TraverseOptions o = opts("out", 3);
    o.verb_types = {5, 5, 900, 1};
    EXPECT_EQ(run({1}, o).nodes, (Ints{1}));  // 1->2 is of type 3
    o.verb_types = {500};
    EXPECT_EQ(run({1}, o).nodes, (Ints{1, 2, 3, 4}));
    o.verb_types = {3, 3, 900, 1};
    // Node 3 is missing because 2 -> 3 has type 5.
    EXPECT_EQ(run({1}, o).nodes, (Ints{1, 2, 4}));
  }
  {  // edge cap, and no effect without edges
    TraverseOptions o = opts("out", 3);
    // The loop uses up the single slot, and the next edge, 1 -> 2, is refused and ends the walk.
    o.max_edges = 1;
    TraversalResult r = run({1}, o);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.edge_verbs, (Ints{loop}));
    // The edge cap of 1 is still set, but with no edges recorded it has nothing to count.
    o.include_edges = false;
    o.include_depth = false;
    r = run({1}, o);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.nodes, (Ints{1, 2, 3, 4}));
    EXPECT_TRUE(r.edge_sources.empty() && r.node_depth.empty());
  }
  auto refused = index->traverse(Ints{1}, both, 4);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message().rfind("verb-endpoints store: ", 0), 0u);
}

TEST(GraphWalks, DepthBytesSaturateAt255) {
  auto index = open_index(nullptr);
  // Builds the chain 0 -> 1 -> ... -> 300, where node n lies at depth n. The depth limit of 1000
  // is never reached; the walk ends when the chain does.
  for (uint64_t n = 0; n < 300; ++n)
    ASSERT_TRUE(index->add_verb(uuid(n), n, n + 1, 3, "", 1).is_ok());
  auto r = index->traverse(Ints{0}, opts("out", 1000), std::nullopt);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->nodes.size(), 301u);
  EXPECT_EQ(r->node_depth[254], 254);
  // 255 is the true depth here, while the same value for node 300 is the clamped one.
  EXPECT_EQ(r->node_depth[255], 255);
  EXPECT_EQ(r->node_depth[300], 255);
}

}  // namespace graph_walks_test
}  // namespace
}  // namespace tavrin::graph
