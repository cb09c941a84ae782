#include "vector/self_recall_sweep.h"

#include <chrono>
#include <cstdio>

#include "common/fatal.h"
#include "common/thread_pool.h"
#include "vector/build_log.h"
#include "vector/distance.h"
#include "vector/greedy_search.h"
#include "vector/vamana_pass.h"

namespace tavrin::vector {

bool walk_finds(const VectorSource& source, const NeighborRows& rows,
                uint32_t entry, uint32_t t, uint64_t list_size,
                SweepScratch& scratch) {
  if (t == entry) return true;
  const uint64_t dim = source.dim();
  const float* query = source.vector(t);
  CandidateList& list = scratch.candidates;
  list.reset(list_size);
  scratch.visited_set.clear();
  // Each node scored once per walk (expand_row).
  scratch.visited_set.insert(entry);
  list.insert(entry, l2_squared(source.vector(entry), query, dim));
  for (;;) {
    const size_t next = list.next_unexpanded();
    if (next == list.size()) break;
    list.mark_expanded(next);
    if (!expand_row(source, rows, list[next].id, query, t, list,
                    scratch.visited_set, scratch.row, scratch.fresh))
      return true;
  }
  // Every entry a duplicate of t's vector: t is as good as found.
  return list.size() >= list_size && list[list.size() - 1].distance <= 0.0f;
}

std::vector<uint8_t> self_recall_sweep(const VectorSource& source,
                                       const NeighborRows& rows,
                                       uint32_t entry, uint64_t list_size) {
  const uint64_t n = rows.node_count();
  std::vector<uint8_t> reached(n, 0);
  const bool timed = n >= kProgressNodes;
  const auto start = std::chrono::steady_clock::now();
  if (timed)
    build_log_line("self-recall sweep over " + std::to_string(n) +
                   " nodes (the repair's reachability criterion)...");
  parallel_for(0, n, 64, [&](size_t begin, size_t end) {
    SweepScratch scratch;
    for (size_t t = begin; t < end; ++t)
      reached[t] = walk_finds(source, rows, entry, static_cast<uint32_t>(t),
                              list_size, scratch)
                       ? 1
                       : 0;
  });
  if (timed) {
    uint64_t missing = 0;
    for (const uint8_t flag : reached) missing += flag == 0;
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed.count());
    build_log_line("self-recall sweep finished in " + std::string(seconds) +
                   "s \u2014 " + std::to_string(missing) +
                   " node(s) the walk cannot find");
  }
  return reached;
}

}  // namespace tavrin::vector
