// robust_prune: the alpha rule that picks a node's out-neighbours from a
// pool of candidates. Repeatedly takes the nearest candidate left, f, and
// drops every candidate l that f covers: alpha * d(f, l) <= d(p, l), with
// d the Euclidean distance (square roots of the stored squared distances,
// in f32). alpha = 1 keeps a sparse, strictly local row; alpha > 1 keeps
// longer edges as well, which shortens walks across the graph.
//
// With alpha > 1 the rule is applied in levels, 1, 1.2, 1.44, ... and
// alpha last: the row first takes what the strict rule chooses, then is
// topped up by each looser level. Applied at alpha alone, the rule spends
// the whole degree on a dense neighbourhood whose members are too evenly
// spread to cover one another (high-dimensional clusters larger than R):
// the edges that leave the neighbourhood sort last and are cut, and a
// graph built that way falls apart into its clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/greedy_search.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// Empties `out`, then fills it with at most `max_degree` ids from `pool`,
// nearest first. Entries for node p itself are removed first; the others
// are ordered by distance with ties kept in pool order (a NaN distance sorts
// last). Each level walks the candidates in that order and chooses every
// one that no earlier choice covers at the level: l stays eligible past a
// choice f only when l != f and d(p, l) < level * d(f, l), strictly, so NaN
// on either side rules it out. With alpha <= 1
// there is one level, alpha. `pool` is consumed (reordered and emptied in
// part); its distances are squared distances to p. `scratch` supplies the
// buffers. REQUIRES: every id of the pool below source.count().
void robust_prune(const VectorSource& source, uint32_t p,
                  std::vector<PoolEntry>& pool, uint64_t max_degree,
                  float alpha, std::vector<uint32_t>& out,
                  SearchScratch& scratch);

}  // namespace tavrin::vector
