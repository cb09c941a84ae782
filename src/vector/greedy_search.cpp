#include "vector/greedy_search.h"

#include "common/fatal.h"
#include "vector/distance.h"

namespace tavrin::vector {

SearchScratch::SearchScratch(uint64_t max_degree) {
  row.reserve(max_degree);
  candidates.reset(max_degree == 0 ? 1 : max_degree);
  visited.reserve(256);
  pruned.reserve(max_degree);
  edge_pool.reserve(max_degree + 1);
  edge_pruned.reserve(max_degree);
}

void greedy_search(const VectorSource& source, const NeighborRows& rows,
                   uint32_t start, const float* query, bool exclude_self,
                   uint32_t self, SearchScratch& scratch) {
  const uint64_t dim = source.dim();
  const uint64_t count = source.count();
  CandidateList& list = scratch.candidates;
  TAVRIN_CHECK(start < count, "vector index: walk start outside the graph");
  list.insert(start, l2_squared(source.vector(start), query, dim));
  for (;;) {
    const size_t next = list.next_unexpanded();
    if (next == list.size()) return;
    list.mark_expanded(next);
    const uint32_t t = list[next].id;
    const float t_distance = list[next].distance;
    if (scratch.visited_set.insert(t) && !(exclude_self && t == self))
      scratch.visited.push_back({t, t_distance});
    rows.read_row(t, scratch.row);
    // The neighbours not yet expanded, their vectors requested from memory
    // before the first distance needs one.
    size_t fresh = 0;
    for (const uint32_t v : scratch.row) {
      if (scratch.visited_set.contains(v)) continue;
      TAVRIN_CHECK(v < count, "vector index: neighbour id outside the graph");
      prefetch_vector(source.vector(v), dim);
      scratch.row[fresh++] = v;
    }
    for (size_t i = 0; i < fresh; ++i) {
      const uint32_t v = scratch.row[i];
      list.insert(v, l2_squared(source.vector(v), query, dim));
    }
  }
}

}  // namespace tavrin::vector
