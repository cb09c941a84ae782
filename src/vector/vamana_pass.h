// vamana_pass: one insertion pass of a graph build. Inserts every node once
// (insert_node), in a seeded random order, on the calling thread or in
// parallel chunks on the shared pool. A build runs two passes over its
// random initial rows: alpha 1.0, then the configured alpha.
//
// Builds of kProgressNodes nodes or more write progress lines to standard
// error: "[tavrin:diskann] Vamana pass <label> starting over <n> nodes...",
// then one line per 5% crossed, "... - <p>% (<done>/<n> nodes, <rate>
// nodes/s, ETA <min> min)".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vector/neighbor_rows.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// The seed of a build that names none.
inline constexpr uint64_t kDefaultBuildSeed = 0xD15CA4440FFFF00Dull;

// The graph settings of a build (the defaults are a build's defaults).
struct VamanaParams {
  uint64_t max_degree = 64;         // R: row width and prune cap
  uint64_t search_list_size = 100;  // L: the walks use max(L, R)
  float alpha = 1.2f;               // the second pass's prune factor
  uint64_t seed = kDefaultBuildSeed;
  bool parallel = true;
  uint64_t parallel_batch = 64;     // nodes per parallel chunk; 0 acts as 1

  uint64_t walk_limit() const {
    return search_list_size > max_degree ? search_list_size : max_degree;
  }
};

inline constexpr uint64_t kProgressNodes = 1'000'000;

// The order of a pass: 0..n-1 shuffled (Fisher-Yates, i from n-1 down to 1
// swapped with a uniform draw below i+1) by xoshiro256++ seeded with
// seed + the bit pattern of alpha (wrapping). The same seed and alpha always
// give the same order, whatever the threads. REQUIRES: n < 2^32.
std::vector<uint32_t> pass_order(uint64_t n, uint64_t seed, float alpha);

// "<pass>/2 (alpha=<alpha>)": alpha in its shortest f32 text, with ".0"
// when it is whole ("1/2 (alpha=1.0)", "2/2 (alpha=1.2)").
std::string pass_label(int pass, float alpha);

// Inserts every node of `rows` once, pass number `pass` (1 or 2, for the
// label) with prune factor `alpha` and the walks of params.walk_limit(),
// starting every walk at `entry`. With params.parallel, the order is
// inserted in rounds of doubling size (up to a tenth of the nodes): the
// round's walks and prunes run on the pool's workers, each worker with one
// scratch claiming parallel_batch nodes (0 as 1) at a time, against the
// rows the earlier rounds left; then the new rows are written and each
// target row merges all of the round's back-edges to it at once
// (merge_into_row). A pass whose one chunk would hold every node inserts
// one node after the other, as a sequential pass does. Every pass is fully
// determined by the seed, alpha, entry and the starting rows, whatever the
// threads. Returns once every node is in; has no error (a broken invariant
// ends the process).
//
// REQUIRES: params.max_degree == rows.max_degree() >= 1; rows.node_count()
// <= source.count(), below 2^32; entry < rows.node_count().
void vamana_pass(const VamanaParams& params, const VectorSource& source,
                 NeighborRows& rows, uint32_t entry, int pass, float alpha);

// The progress account of one pass: a start line, then one line each time
// the nodes done cross another 5% (at most 20), the highest bucket crossed
// winning when a report crosses several. Thread-safe: report() may be
// called from many workers; each bucket is printed at most once.
class PassProgress {
 public:
  using Sink = std::function<void(std::string_view)>;

  // `sink` receives each line without the prefix and line end; by default
  // build_log_line.
  PassProgress(std::string label, uint64_t n, Sink sink = {});

  void start();
  // Adds k nodes done; prints a line when a new bucket is reached.
  void report(uint64_t k);

  // The line for `done` nodes after `elapsed_seconds` (at least 1e-6).
  static std::string line(std::string_view label, uint64_t bucket,
                          uint64_t done, uint64_t n, double elapsed_seconds);

 private:
  std::string label_;
  uint64_t n_;
  Sink sink_;
  std::chrono::nanoseconds start_{0};  // monotonic
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> last_bucket_{0};
};

}  // namespace tavrin::vector
