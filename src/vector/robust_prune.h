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
#include <span>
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
//
// With `note`, also records what a later merge into the row needs to know
// of it (PrunedRowNote).
//
// With `earlier` (alpha > 1): the pool starts with a full output of the
// prune from the same p at the same alpha and degree, its ids nearest first
// and bit k of `strict` set when the first level chose entry k, the second
// level every other one. Its entries in front of every other entry in the
// sorted pool are chosen at those levels without being weighed again: a
// choice depends only on the choices in front of it, which are the same.
// The output is the one without `earlier`.
struct EarlierPrune {
  std::span<const uint32_t> ids;
  uint64_t strict = 0;
};
// What a prune tells of the row it output, kept for a later merge into the
// row (prune_keeps_row). Full only for a graded prune (alpha > 1) whose
// output holds max_degree <= 64 ids, none chosen past the second level,
// the last at a distance that is not NaN.
struct PrunedRowNote {
  bool full = false;      // a full output of the graded prune, as written
  float farthest = 0.0f;  // the squared distance of its last entry
  uint64_t strict = 0;    // bit k: entry k chosen at the first level
};
void robust_prune(const VectorSource& source, uint32_t p,
                  std::vector<PoolEntry>& pool, uint64_t max_degree,
                  float alpha, std::vector<uint32_t>& out,
                  SearchScratch& scratch, PrunedRowNote* note = nullptr,
                  const EarlierPrune* earlier = nullptr);

// Whether robust_prune, with alpha > 1, of a pool made of `row` and then
// `extras` would give `row` back as it is, when `row` is itself a full
// output of the prune from the same p (nearest first; its last entry at
// squared distance `farthest`; bit k of `strict` set when entry k was
// chosen at level 0, and every other entry chosen at level 1). True when
// every extra sorts behind the whole row (the row then fills the cap at
// level 1 before the scan reaches an extra) and is covered at level 0 by
// one of the row's strict choices (so that none is chosen there); false
// says nothing. `extras`: ids not in the row and not p, with their squared
// distances to p. REQUIRES: row.size() <= 64; farthest is not NaN.
bool prune_keeps_row(const VectorSource& source, std::span<const uint32_t> row,
                     uint64_t strict, float farthest,
                     std::span<const PoolEntry> extras);

}  // namespace tavrin::vector
