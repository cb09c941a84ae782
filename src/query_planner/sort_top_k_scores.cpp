/*
 * Ranks score positions under one strict order in which position breaks the last tie, so the heap
 * path and the full sort agree on the positions they both return. Scores become flagged entries
 * first, then the entries are ordered and just their positions come back.
 */
#include "query_planner/sort_top_k_scores.h"

#include <algorithm>
#include <cmath>

namespace tavrin::query_planner {
namespace {

struct ScoreEntry {
  double value;  // -0 stored as +0
  bool nan;
  uint32_t position;
};

ScoreEntry entry_of(double score, uint32_t position) {
  const bool nan = std::isnan(score);
  // A NaN is stored as 0.0 with its flag set; Before reads the values only when both flags are
  // clear.
  return {nan || score == 0 ? 0.0 : score, nan, position};
}

// Whether `a` comes strictly before `b` in the result order.
struct Before {
  bool descending;
  bool operator()(const ScoreEntry& a, const ScoreEntry& b) const {
    if (a.nan != b.nan) return b.nan;
    if (!a.nan && a.value != b.value)
      return descending ? a.value > b.value : a.value < b.value;
    return a.position < b.position;
  }
};

}  // namespace

std::vector<uint32_t> sort_top_k_scores(std::span<const double> scores,
                                        uint32_t k, bool descending) {
  std::vector<uint32_t> out;
  const size_t n = scores.size();
  if (n == 0 || k == 0) return out;
  const Before before{descending};
  if (k < n) {
    // The heap's top is the worst kept entry.
    std::vector<ScoreEntry> heap;
    heap.reserve(k);
    for (uint32_t j = 0; j < n; ++j) {
      const ScoreEntry e = entry_of(scores[j], j);
      if (heap.size() < k) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(e, heap.front())) {
        // With k = 2, descending, scores {1, 5, 3}: the heap holds 1 and 5 with 1 on top, 3 comes
        // before 1 and replaces it, and the result is positions 1, 2.
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    }
    std::sort_heap(heap.begin(), heap.end(), before);
    out.reserve(heap.size());
    for (const ScoreEntry& e : heap) out.push_back(e.position);
    return out;
  }
  std::vector<ScoreEntry> all(n);
  for (uint32_t j = 0; j < n; ++j) all[j] = entry_of(scores[j], j);
  std::sort(all.begin(), all.end(), before);
  out.reserve(n);
  for (const ScoreEntry& e : all) out.push_back(e.position);
  return out;
}

}  // namespace tavrin::query_planner
