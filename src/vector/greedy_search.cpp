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

void FreshScores::score(const VectorSource& source, const float* query,
                        const uint32_t* ids, size_t count) {
  const uint64_t dim = source.dim();
  // Grown only: shrinking and regrowing would clear the entries each time.
  if (vectors.size() < count) vectors.resize(count);
  if (distances.size() < count) distances.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const float* v = source.vector(ids[i]);
    prefetch_vector(v, dim);
    vectors[i] = v;
  }
  l2_squared_many(query, vectors.data(), count, dim, distances.data());
}

bool expand_row(const VectorSource& source, const NeighborRows& rows,
                uint32_t node, const float* query, uint32_t stop,
                CandidateList& list, IdSet& scored, std::vector<uint32_t>& row,
                FreshScores& fresh) {
  const uint64_t count = source.count();
  rows.read_row_unlocked(node, row);
  size_t unscored = 0;
  for (const uint32_t v : row) {
    if (v == stop) return false;
    TAVRIN_CHECK(v < count, "vector index: neighbour id outside the graph");
    if (scored.insert(v)) row[unscored++] = v;
  }
  // The row expanded next, unless a fresh neighbour comes in before it.
  const size_t after = list.next_unexpanded();
  if (after < list.size()) rows.prefetch_row(list[after].id);
  if (unscored == 0) return true;
  fresh.score(source, query, row.data(), unscored);
  // All at once, as one insert each would leave the list (the fresh ids are
  // distinct and none is listed: each was scored just now for the first time).
  list.insert_all(row.data(), fresh.distances.data(), unscored);
  return true;
}

void greedy_search(const VectorSource& source, const NeighborRows& rows,
                   uint32_t start, const float* query, bool exclude_self,
                   uint32_t self, SearchScratch& scratch) {
  const uint64_t dim = source.dim();
  CandidateList& list = scratch.candidates;
  TAVRIN_CHECK(start < source.count(), "vector index: walk start outside the graph");
  // The set holds the scored nodes (expand_row), the expanded among them.
  scratch.visited_set.insert(start);
  list.insert(start, l2_squared(source.vector(start), query, dim));
  for (;;) {
    const size_t next = list.next_unexpanded();
    if (next == list.size()) return;
    list.mark_expanded(next);
    const uint32_t t = list[next].id;
    if (!(exclude_self && t == self))
      scratch.visited.push_back({t, list[next].distance});
    expand_row(source, rows, t, query, kEmptySlot, list, scratch.visited_set,
               scratch.row, scratch.fresh);
  }
}

}  // namespace tavrin::vector
