// Reads and walks of the graph adjacency index on a random graph (default
// 1M entities, 5M verbs; TAVRIN_BENCH_NODES / TAVRIN_BENCH_EDGES change
// them), beside igraph (C) on the same edges:
//  - neighbours of 10,000 random entities, out direction: the index's
//    tree read and its out step (each verb confirmed against the
//    endpoints), igraph_neighbors; p50 and p99 in microseconds;
//  - traversals of 2, 3 and 4 hops, out direction, from 200 random seeds
//    (tree mode, edges and depths collected): edges reported per second;
//    igraph_neighborhood of the same order from the same seeds, given the
//    same edge count (it reports vertices only), so the figures compare
//    time for the same walks;
//  - shortest paths between 50 random pairs, out direction, as of now,
//    beside igraph_get_shortest_path: paths per second.
// The index is built in memory as a host drives it: a tree is flushed to a
// table whenever an add reports its threshold, and a level holding its
// limit of tables is compacted (the tables stay in memory, as after a host
// loads them). Build time is printed, not compared.
#include <igraph/igraph.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "graph_bench_graph.h"
#include "graph/adjacency/graph_adjacency_index.h"

namespace {

using tavrin::bench::Clock;
using tavrin::graph::GraphAdjacencyIndex;

using tavrin::bench::seconds_since;

template <class F>
std::pair<double, double> p50_p99_us(const std::vector<uint64_t>& ids, F f) {
  std::vector<double> us;
  us.reserve(ids.size());
  for (uint64_t id : ids) {
    auto t0 = Clock::now();
    f(id);
    us.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

std::string uuid(uint64_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "6f1c2a40-d9e3-4c1b-8a77-%012llx",
                static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(42);
  const tavrin::bench::RandomGraph graph = tavrin::bench::random_graph(rng);
  const uint64_t nodes = graph.nodes;

  auto opened =
      GraphAdjacencyIndex::open(tavrin::durable::posix_file_system(), {});
  if (!opened.is_ok()) return 1;
  GraphAdjacencyIndex& g = **opened;
  auto type_of = [](uint64_t i) { return static_cast<uint32_t>(i % 8); };
  if (!tavrin::bench::build_index(g, graph, uuid, type_of)) return 1;

  igraph_t ig;
  auto t0 = Clock::now();
  tavrin::bench::build_igraph(&ig, graph);
  std::printf("igraph built in %.1f s\n", seconds_since(t0));

  std::vector<uint64_t> probe(10000);
  for (uint64_t& id : probe) id = rng() % nodes;
  size_t sink = 0;
  auto [tp50, tp99] = p50_p99_us(probe, [&](uint64_t id) {
    sink += g.neighbors(id, "out", {}).size();
  });
  auto [sp50, sp99] = p50_p99_us(probe, [&](uint64_t id) {
    sink += g.out_edges_at(g.serving(), id, tavrin::graph::kCurrentGeneration)->size();
  });
  igraph_vector_int_t neis;
  igraph_vector_int_init(&neis, 0);
  auto [ip50, ip99] = p50_p99_us(probe, [&](uint64_t id) {
    igraph_neighbors(&ig, &neis, static_cast<igraph_integer_t>(id), IGRAPH_OUT);
    sink += static_cast<size_t>(igraph_vector_int_size(&neis));
  });
  std::printf("neighbours, out: tree read p50 %.1f us p99 %.1f us; out step "
              "p50 %.1f us p99 %.1f us; igraph p50 %.1f us p99 %.1f us\n",
              tp50, tp99, sp50, sp99, ip50, ip99);

  std::vector<uint64_t> seeds(200);
  for (uint64_t& s : seeds) s = rng() % nodes;
  for (uint32_t hops : {2u, 3u, 4u}) {
    tavrin::graph::TraverseOptions o;
    o.direction = "out";
    o.depth = hops;
    uint64_t reported = 0;
    t0 = Clock::now();
    for (uint64_t s : seeds) {
      auto r = g.traverse(std::vector<uint64_t>{s}, o, std::nullopt);
      reported += r->edge_verbs.size();
    }
    const double ours = seconds_since(t0);
    igraph_vector_int_list_t res;
    igraph_vector_int_list_init(&res, 0);
    t0 = Clock::now();
    for (uint64_t s : seeds)
      igraph_neighborhood(&ig, &res, igraph_vss_1(static_cast<igraph_integer_t>(s)),
                          hops, IGRAPH_OUT, 0);
    const double theirs = seconds_since(t0);
    igraph_vector_int_list_destroy(&res);
    std::printf("traverse %u hops, out: %llu edges, %.0f edges/s; igraph "
                "neighborhood %.0f edges/s (ratio igraph s / ours s: %.2f)\n",
                hops, static_cast<unsigned long long>(reported), reported / ours,
                reported / theirs, theirs / ours);
    tavrin::bench::timings()["traverse" + std::to_string(hops)] = ours;
    tavrin::bench::timings()["igraph" + std::to_string(hops)] = theirs;
  }

  const int pairs = 50;
  std::vector<std::pair<uint64_t, uint64_t>> ends(pairs);
  for (auto& e : ends) e = {rng() % nodes, rng() % nodes};
  tavrin::graph::ShortestPathOptions po;
  po.direction = "out";
  uint64_t found = 0;
  t0 = Clock::now();
  for (auto [a, b] : ends)
    found += g.shortest_path(a, b, po, tavrin::graph::kCurrentGeneration)->has_value();
  const double ours = seconds_since(t0);
  igraph_vector_int_t pv, pe;
  igraph_vector_int_init(&pv, 0);
  igraph_vector_int_init(&pe, 0);
  uint64_t ifound = 0;
  t0 = Clock::now();
  for (auto [a, b] : ends) {
    igraph_get_shortest_path(&ig, &pv, &pe, static_cast<igraph_integer_t>(a),
                             static_cast<igraph_integer_t>(b), IGRAPH_OUT);
    ifound += igraph_vector_int_size(&pv) > 0;
  }
  const double theirs = seconds_since(t0);
  std::printf("shortest path, out: %d pairs (%llu found), %.1f paths/s; igraph "
              "(%llu found) %.1f paths/s\n",
              pairs, static_cast<unsigned long long>(found), pairs / ours,
              static_cast<unsigned long long>(ifound), pairs / theirs);
  tavrin::bench::timings()["path"] = ours;
  tavrin::bench::timings()["igraph path"] = theirs;
  std::printf("(checksum %zu)\n", sink);
  igraph_vector_int_destroy(&pv);
  igraph_vector_int_destroy(&pe);
  igraph_vector_int_destroy(&neis);
  igraph_destroy(&ig);
  return tavrin::bench::run_benchmarks(
      argc, argv, "graph walks",
      {{"traverse 2 hops (igraph / ours)", "traverse2", "igraph2"},
       {"traverse 3 hops (igraph / ours)", "traverse3", "igraph3"},
       {"traverse 4 hops (igraph / ours)", "traverse4", "igraph4"},
       {"shortest path (igraph / ours)", "path", "igraph path"}});
}
