// robust_prune: the alpha rule that picks a node's out-neighbours from a
// pool of candidates. Repeatedly takes the nearest candidate left, f, and
// drops every candidate l that f covers: alpha * d(f, l) <= d(p, l), with
// d the Euclidean distance (square roots of the stored squared distances,
// in f32). alpha = 1 keeps a sparse, strictly local row; alpha > 1 keeps
// longer edges as well, which shortens walks across the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/greedy_search.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// Empties `out`, then fills it with at most `max_degree` ids from `pool`, in
// the order chosen: nearest first, each one dropping what it covers.
// Entries for node p itself are removed first; the others are ordered by
// distance with ties kept in pool order (a NaN distance sorts last). A
// candidate is kept past a choice f only when l != f and
// sqrt(d2(f, l)) * alpha > sqrt(its distance), strictly, so NaN on either
// side drops it. `pool` is consumed (reordered and emptied in part); its
// distances are squared distances to p. `scratch` supplies the sort's
// buffers. REQUIRES: every id of the pool below source.count().
void robust_prune(const VectorSource& source, uint32_t p,
                  std::vector<PoolEntry>& pool, uint64_t max_degree,
                  float alpha, std::vector<uint32_t>& out,
                  SearchScratch& scratch);

}  // namespace tavrin::vector
