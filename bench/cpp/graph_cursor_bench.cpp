// A whole-graph cursor scan of the graph adjacency index on a random graph
// (default 1M entities, 5M verbs; TAVRIN_BENCH_NODES / TAVRIN_BENCH_EDGES
// change them), beside two loops over the same "verbs-source" tree:
//  - raw: LSMTreeCoreU64::scan_from in fetches of 1000 keys, every value
//    touched; what the tree itself costs;
//  - flat: the same fetches through scan_into (rows end to end in buffers
//    reused from fetch to fetch, as the cursor reads the tree);
//  - live: the same fetches, each key's pairs confirmed against the
//    endpoints (live_out_edges); the work a scan of live relationships
//    cannot skip;
//  - cursor: graphCursorOpen, then graphCursorNext at maxRows 1000 until
//    done (records, node lists, tokens).
// Each pass runs three times, interleaved; the best time of each counts.
// The index is built in memory as a host drives it (flushes and
// compactions when an add reports its threshold); build time is printed.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "bench_main.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "graph_bench_graph.h"

namespace {

using tavrin::bench::Clock;
using tavrin::bench::seconds_since;
using tavrin::graph::GraphAdjacencyIndex;

constexpr uint32_t kMaxRows = 1000;

std::string uuid(uint64_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "6f1c2a40-d9e3-4c1b-8a77-%012llx",
                static_cast<unsigned long long>(n));
  return text;
}

// Calls `on_rows(rows)` for every fetch of `kMaxRows` keys, ascending.
template <class F>
void fetch_all(const tavrin::graph::PairLsmTree& tree, F on_rows) {
  uint64_t start = 0;
  for (;;) {
    const auto rows = tree.scan_from(start, kMaxRows);
    on_rows(rows);
    if (rows.size() < kMaxRows) return;
    if (rows.back().key == std::numeric_limits<uint64_t>::max()) return;
    start = rows.back().key + 1;
  }
}

// The same through scan_into, one ScanRows reused.
template <class F>
void fetch_all_flat(const tavrin::graph::PairLsmTree& tree, F on_rows) {
  tavrin::graph::PairLsmTree::ScanRows rows;
  uint64_t start = 0;
  for (;;) {
    tree.scan_into(start, kMaxRows, &rows);
    on_rows(rows);
    if (rows.size() < kMaxRows) return;
    if (rows.keys.back() == std::numeric_limits<uint64_t>::max()) return;
    start = rows.keys.back() + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(42);
  const tavrin::bench::RandomGraph graph = tavrin::bench::random_graph(rng);
  auto opened =
      GraphAdjacencyIndex::open(tavrin::durable::posix_file_system(), {});
  if (!opened.is_ok()) return 1;
  GraphAdjacencyIndex& g = **opened;
  if (!tavrin::bench::build_index(g, graph, uuid, [](uint64_t i) {
        return static_cast<uint32_t>(i % 8);
      }))
    return 1;
  const tavrin::graph::PairLsmTree& tree = g.serving().verbs_source();

  double best_raw = 1e300, best_flat = 1e300, best_live = 1e300,
         best_cursor = 1e300;
  uint64_t raw_values = 0, flat_values = 0, live_edges = 0, cursor_rows = 0,
           batches = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    uint64_t values = 0, sum = 0;
    fetch_all(tree, [&](const auto& rows) {
      for (const auto& row : rows)
        for (const auto& p : row.values) {
          ++values;
          sum += p.verb ^ p.node;
        }
    });
    best_raw = std::min(best_raw, seconds_since(t0));
    raw_values = values + (sum == 42 ? 1 : 0);

    t0 = Clock::now();
    values = 0;
    sum = 0;
    fetch_all_flat(tree, [&](const auto& rows) {
      for (const auto& p : rows.values) {
        ++values;
        sum += p.verb ^ p.node;
      }
    });
    best_flat = std::min(best_flat, seconds_since(t0));
    flat_values = values + (sum == 42 ? 1 : 0);

    t0 = Clock::now();
    uint64_t edges = 0;
    fetch_all(tree, [&](const auto& rows) {
      for (const auto& row : rows) {
        auto live = g.live_out_edges(row.key, row.values,
                                     tavrin::graph::kCurrentGeneration);
        if (live.is_ok()) edges += live->size();
      }
    });
    best_live = std::min(best_live, seconds_since(t0));
    live_edges = edges;

    t0 = Clock::now();
    auto handle = g.graph_cursor_open({});
    if (!handle.is_ok()) return 1;
    uint64_t rows = 0, n = 0;
    for (;;) {
      auto batch = g.graph_cursor_next(*handle, kMaxRows);
      if (!batch.is_ok()) return 1;
      rows += batch->subgraph.edge_sources.size();
      ++n;
      if (batch->done) break;
    }
    g.graph_cursor_close(*handle);
    best_cursor = std::min(best_cursor, seconds_since(t0));
    cursor_rows = rows;
    batches = n;
  }
  std::printf(
      "raw scan_from: %llu pairs in %.3f s; raw scan_into: %llu pairs in "
      "%.3f s; with live-edge confirmation: "
      "%llu edges in %.3f s; cursor at maxRows %u: %llu records in %llu "
      "batches in %.3f s (%.2f M records/s)\n",
      static_cast<unsigned long long>(raw_values), best_raw,
      static_cast<unsigned long long>(flat_values), best_flat,
      static_cast<unsigned long long>(live_edges), best_live, kMaxRows,
      static_cast<unsigned long long>(cursor_rows),
      static_cast<unsigned long long>(batches), best_cursor,
      static_cast<double>(cursor_rows) / best_cursor / 1e6);
  tavrin::bench::timings()["raw"] = best_raw;
  tavrin::bench::timings()["flat"] = best_flat;
  tavrin::bench::timings()["live"] = best_live;
  tavrin::bench::timings()["cursor"] = best_cursor;
  return tavrin::bench::run_benchmarks(
      argc, argv, "graph cursor",
      {{"cursor scan / raw scan_from loop", "raw", "cursor"},
       {"cursor scan / raw scan_into loop", "flat", "cursor"},
       {"cursor scan / scan_from with live-edge confirmation", "live",
        "cursor"},
       {"scan_from with live-edge confirmation / raw scan_from loop", "raw",
        "live"}});
}
