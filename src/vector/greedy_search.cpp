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
  vectors.resize(count);
  distances.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const float* v = source.vector(ids[i]);
    prefetch_vector(v, dim);
    vectors[i] = v;
  }
  l2_squared_many(query, vectors.data(), count, dim, distances.data());
}

void greedy_search(const VectorSource& source, const NeighborRows& rows,
                   uint32_t start, const float* query, bool exclude_self,
                   uint32_t self, SearchScratch& scratch) {
  const uint64_t dim = source.dim();
  const uint64_t count = source.count();
  CandidateList& list = scratch.candidates;
  TAVRIN_CHECK(start < count, "vector index: walk start outside the graph");
  // Every node is scored once per walk: a node scored before is either in
  // the list already or was refused or dropped by a list whose last entry
  // has only come nearer since, so offering it again could never change
  // the list. The set therefore holds the scored nodes, the expanded ones
  // among them.
  scratch.visited_set.insert(start);
  list.insert(start, l2_squared(source.vector(start), query, dim));
  for (;;) {
    const size_t next = list.next_unexpanded();
    if (next == list.size()) return;
    list.mark_expanded(next);
    const uint32_t t = list[next].id;
    if (!(exclude_self && t == self))
      scratch.visited.push_back({t, list[next].distance});
    rows.read_row(t, scratch.row);
    size_t fresh = 0;
    for (const uint32_t v : scratch.row) {
      TAVRIN_CHECK(v < count, "vector index: neighbour id outside the graph");
      if (scratch.visited_set.insert(v)) scratch.row[fresh++] = v;
    }
    // The row expanded next, unless a fresh neighbour comes in before it.
    const size_t after = list.next_unexpanded();
    if (after < list.size()) rows.prefetch_row(list[after].id);
    if (fresh == 0) continue;
    scratch.fresh.score(source, query, scratch.row.data(), fresh);
    for (size_t i = 0; i < fresh; ++i)
      list.insert(scratch.row[i], scratch.fresh.distances[i]);
  }
}

}  // namespace tavrin::vector
