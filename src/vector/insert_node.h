// insert_node: one node's insertion into the graph under construction. A
// greedy walk from the entry point toward the node's own vector, the alpha
// prune of everything it expanded into the node's new row, then a back-edge
// from each new neighbour to the node, re-pruning a neighbour's row (its
// old ids plus the node) when it is full.
#pragma once

#include <cstdint>
#include <span>

#include "vector/greedy_search.h"
#include "vector/neighbor_rows.h"
#include "vector/robust_prune.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// Inserts node p, walking from `entry` with a candidate list of `limit`
// (the build's max(L, R)) and pruning to at most `max_degree` ids with
// `alpha`, also on back-edges. Row p is always replaced, with an empty row
// when the walk found nothing else (a graph of one node).
//
// Thread safety: many workers may insert different nodes at once, each with
// its own scratch. Each row operation is atomic for its row, but the
// sequence "row u full, re-prune, replace row u" is not: a back-edge another
// worker adds to u in between is lost, as is one added to p's row during
// p's own walk. The graph stays valid (rows of distinct ids below n, never
// longer than max_degree); only the exact edges depend on the schedule.
//
// REQUIRES: p, entry < rows.node_count() <= source.count(); 1 <= max_degree
// <= rows.max_degree(); limit >= 1.
void insert_node(const VectorSource& source, NeighborRows& rows,
                 uint32_t entry, uint32_t p, uint64_t max_degree,
                 uint64_t limit, float alpha, SearchScratch& scratch);

// The first half of insert_node: the walk toward p and the prune of what it
// expanded, leaving p's new row in scratch.pruned (and, with `note`, the
// prune's note of it). Reads the rows only.
void choose_out_row(const VectorSource& source, const NeighborRows& rows,
                    uint32_t entry, uint32_t p, uint64_t max_degree,
                    uint64_t limit, float alpha, SearchScratch& scratch,
                    PrunedRowNote* note = nullptr);

// Gives row u the ids of `row` (its current ids) and `extra`, each once and
// never u: appended in that order when they fit in `max_degree`, else
// re-pruned with `alpha` from u's point of view, once for all of them.
// Replaces row u; not atomic with the read that gave `row`. With `note`
// (row u's, which must describe `row`): a full row that the prune would
// give back as it is is left alone, and the note is brought up to date.
void merge_into_row(const VectorSource& source, NeighborRows& rows, uint32_t u,
                    std::span<const uint32_t> row,
                    std::span<const uint32_t> extra, uint64_t max_degree,
                    float alpha, SearchScratch& scratch,
                    PrunedRowNote* note = nullptr);

}  // namespace tavrin::vector
