// The random graph the graph benchmarks run on (default 1M entities, 5M
// verbs; TAVRIN_BENCH_NODES / TAVRIN_BENCH_EDGES change them): built into
// an in-memory adjacency index as a host drives it (a tree flushed to a
// table whenever an add reports its threshold, a level holding its limit of
// tables compacted), and the same edges as an igraph graph.
#pragma once

#include <igraph/igraph.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct RandomGraph {
  uint64_t nodes = 0;
  std::vector<uint64_t> src, dst;  // verb i runs from src[i] to dst[i]
  uint64_t edges() const { return src.size(); }
};

inline RandomGraph random_graph(std::mt19937_64& rng) {
  RandomGraph g;
  g.nodes = env_or("TAVRIN_BENCH_NODES", 1000000);
  const uint64_t edges = env_or("TAVRIN_BENCH_EDGES", 5000000);
  g.src.resize(edges);
  g.dst.resize(edges);
  for (uint64_t i = 0; i < edges; ++i) {
    g.src[i] = rng() % g.nodes;
    g.dst[i] = rng() % g.nodes;
  }
  return g;
}

// Adds every verb (its key and type from `key_of` and `type_of`) and prints
// the build time; false on the first failed add.
template <class KeyOf, class TypeOf>
bool build_index(graph::GraphAdjacencyIndex& index, const RandomGraph& g,
                 KeyOf key_of, TypeOf type_of) {
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < g.edges(); ++i) {
    auto r = index.add_verb(key_of(i), g.src[i], g.dst[i], type_of(i), "", 1);
    if (!r.is_ok()) return false;
    const bool full[] = {r->flags.source, r->flags.target,
                         r->flags.verbs_source, r->flags.verbs_target};
    for (size_t t = 0; t < 4; ++t) {
      if (!full[t]) continue;
      const std::string_view tree = graph::kGraphTreeNames[t];
      index.flush_tree(tree);
      for (uint32_t level = 0; index.needs_compaction(tree, level); ++level)
        index.compact_tree(tree, level);
    }
  }
  std::printf("%llu entities, %llu verbs; index built in %.1f s\n",
              static_cast<unsigned long long>(g.nodes),
              static_cast<unsigned long long>(g.edges()), seconds_since(t0));
  return true;
}

// The same directed edges as an igraph graph.
inline void build_igraph(igraph_t* out, const RandomGraph& g) {
  igraph_vector_int_t ev;
  igraph_vector_int_init(&ev, static_cast<igraph_integer_t>(2 * g.edges()));
  for (uint64_t i = 0; i < g.edges(); ++i) {
    VECTOR(ev)[2 * i] = static_cast<igraph_integer_t>(g.src[i]);
    VECTOR(ev)[2 * i + 1] = static_cast<igraph_integer_t>(g.dst[i]);
  }
  igraph_create(out, &ev, static_cast<igraph_integer_t>(g.nodes),
                IGRAPH_DIRECTED);
  igraph_vector_int_destroy(&ev);
}

}  // namespace tavrin::bench
