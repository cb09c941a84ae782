// The graph analyses of the adjacency index on a random graph (default 1M
// entities, 5M verbs; TAVRIN_BENCH_NODES / TAVRIN_BENCH_EDGES change them),
// beside igraph (C) on the same edges. Collection (the verbs-source tree
// scanned and every verb confirmed into a RankingGraph) and iteration (the
// computation on it) are timed apart:
//  - PageRank, 20 rounds with the tolerance off, beside igraph_pagerank
//    (PRPACK, which solves the system instead of iterating a fixed count);
//  - weak and strong components beside igraph_connected_components (igraph
//    also counts the entities without any verb, one component each; the
//    walk has no position for them);
//  - top 100 by out-degree (no igraph peer: its degree vector is what the
//    walk already holds).
// The index is built in memory; a tree is flushed whenever an add reports
// its threshold and full levels are compacted, as a host drives it.
#include <igraph/igraph.h>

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
using tavrin::graph::kCurrentGeneration;

using tavrin::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(7);
  const tavrin::bench::RandomGraph graph = tavrin::bench::random_graph(rng);

  auto opened =
      GraphAdjacencyIndex::open(tavrin::durable::posix_file_system(), {});
  if (!opened.is_ok()) return 1;
  GraphAdjacencyIndex& g = **opened;
  auto key_of = [](uint64_t i) { return "verb-" + std::to_string(i); };
  auto type_of = [](uint64_t) { return 3u; };
  if (!tavrin::bench::build_index(g, graph, key_of, type_of)) return 1;

  igraph_t ig;
  tavrin::bench::build_igraph(&ig, graph);
  auto& timings = tavrin::bench::timings();
  double sink = 0;

  // Collection, with and without adjacency, directed and undirected.
  auto t0 = Clock::now();
  auto directed = g.collect_whole_graph(kCurrentGeneration, false, true);
  const double collect_directed = seconds_since(t0);
  t0 = Clock::now();
  auto undirected = g.collect_whole_graph(kCurrentGeneration, true, true);
  const double collect_undirected = seconds_since(t0);
  t0 = Clock::now();
  auto degrees_only = g.collect_whole_graph(kCurrentGeneration, false, false);
  const double collect_degrees = seconds_since(t0);
  if (!directed || !undirected || !degrees_only) return 1;
  std::printf(
      "collection: directed %.2f s, undirected %.2f s, degrees only "
      "%.2f s (%zu positions)\n",
      collect_directed, collect_undirected, collect_degrees, directed->size());

  // PageRank.
  tavrin::graph::PageRankSettings settings;
  settings.tolerance = -1;
  settings.top_k = 100;
  t0 = Clock::now();
  auto ranked = tavrin::graph::page_rank(*directed, settings);
  timings["pagerank"] = seconds_since(t0);
  sink += ranked.scores.empty() ? 0 : ranked.scores[0];
  igraph_vector_t pr;
  igraph_vector_init(&pr, 0);
  igraph_real_t value = 0;
  t0 = Clock::now();
  igraph_pagerank(&ig, IGRAPH_PAGERANK_ALGO_PRPACK, &pr, &value,
                  igraph_vss_all(), IGRAPH_DIRECTED, 0.85, nullptr, nullptr);
  timings["igraph pagerank"] = seconds_since(t0);
  sink += VECTOR(pr)[0];
  std::printf("pagerank: ours %.3f s (20 rounds), igraph PRPACK %.3f s\n",
              timings["pagerank"], timings["igraph pagerank"]);

  // Components.
  igraph_vector_int_t membership, csize;
  igraph_vector_int_init(&membership, 0);
  igraph_vector_int_init(&csize, 0);
  igraph_integer_t count = 0;
  t0 = Clock::now();
  auto weak = tavrin::graph::weak_components(*undirected);
  timings["wcc"] = seconds_since(t0);
  t0 = Clock::now();
  igraph_connected_components(&ig, &membership, &csize, &count, IGRAPH_WEAK);
  timings["igraph wcc"] = seconds_since(t0);
  std::printf("weak components: ours %.3f s (%u), igraph %.3f s (%lld)\n",
              timings["wcc"], weak.count, timings["igraph wcc"],
              static_cast<long long>(count));
  t0 = Clock::now();
  auto strong = tavrin::graph::strong_components(*directed);
  timings["scc"] = seconds_since(t0);
  t0 = Clock::now();
  igraph_connected_components(&ig, &membership, &csize, &count, IGRAPH_STRONG);
  timings["igraph scc"] = seconds_since(t0);
  std::printf("strong components: ours %.3f s (%u), igraph %.3f s (%lld)\n",
              timings["scc"], strong.count, timings["igraph scc"],
              static_cast<long long>(count));

  // Degree ranking.
  t0 = Clock::now();
  auto top = tavrin::graph::top_by_degree(
      *degrees_only, tavrin::graph::DegreeDirection::kOut, 100);
  std::printf("top 100 by out-degree: %.4f s (best %.0f)\n", seconds_since(t0),
              top.scores.empty() ? 0.0 : top.scores[0]);
  std::printf("(checksum %.6f)\n", sink);

  igraph_vector_int_destroy(&membership);
  igraph_vector_int_destroy(&csize);
  igraph_vector_destroy(&pr);
  igraph_destroy(&ig);
  return tavrin::bench::run_benchmarks(
      argc, argv, "graph ranking",
      {{"pagerank (igraph / ours)", "pagerank", "igraph pagerank"},
       {"weak components (igraph / ours)", "wcc", "igraph wcc"},
       {"strong components (igraph / ours)", "scc", "igraph scc"}});
}
