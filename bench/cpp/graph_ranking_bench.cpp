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
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "graph/adjacency/graph_adjacency_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::graph::GraphAdjacencyIndex;
using tavrin::graph::kCurrentGeneration;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t nodes = env_or("TAVRIN_BENCH_NODES", 1000000);
  const uint64_t edges = env_or("TAVRIN_BENCH_EDGES", 5000000);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> src(edges), dst(edges);
  for (uint64_t i = 0; i < edges; ++i) {
    src[i] = rng() % nodes;
    dst[i] = rng() % nodes;
  }

  auto opened =
      GraphAdjacencyIndex::open(tavrin::durable::posix_file_system(), {});
  if (!opened.is_ok()) return 1;
  GraphAdjacencyIndex& g = **opened;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < edges; ++i) {
    auto r = g.add_verb("verb-" + std::to_string(i), src[i], dst[i], 3, "", 1);
    if (!r.is_ok()) return 1;
    const bool full[] = {r->flags.source, r->flags.target,
                         r->flags.verbs_source, r->flags.verbs_target};
    for (size_t t = 0; t < 4; ++t) {
      if (!full[t]) continue;
      const std::string_view tree = tavrin::graph::kGraphTreeNames[t];
      g.flush_tree(tree);
      for (uint32_t level = 0; g.needs_compaction(tree, level); ++level)
        g.compact_tree(tree, level);
    }
  }
  std::printf("%llu entities, %llu verbs; index built in %.1f s\n",
              static_cast<unsigned long long>(nodes),
              static_cast<unsigned long long>(edges), seconds_since(t0));

  igraph_t ig;
  igraph_vector_int_t ev;
  igraph_vector_int_init(&ev, static_cast<igraph_integer_t>(2 * edges));
  for (uint64_t i = 0; i < edges; ++i) {
    VECTOR(ev)[2 * i] = static_cast<igraph_integer_t>(src[i]);
    VECTOR(ev)[2 * i + 1] = static_cast<igraph_integer_t>(dst[i]);
  }
  igraph_create(&ig, &ev, static_cast<igraph_integer_t>(nodes),
                IGRAPH_DIRECTED);
  auto& timings = tavrin::bench::timings();
  double sink = 0;

  // Collection, with and without adjacency, directed and undirected.
  t0 = Clock::now();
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
  igraph_vector_int_destroy(&ev);
  igraph_destroy(&ig);
  return tavrin::bench::run_benchmarks(
      argc, argv, "graph ranking",
      {{"pagerank (igraph / ours)", "pagerank", "igraph pagerank"},
       {"weak components (igraph / ours)", "wcc", "igraph wcc"},
       {"strong components (igraph / ours)", "scc", "igraph scc"}});
}
