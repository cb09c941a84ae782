// connectivity_repair: the last graph stage of a build. Alternates the
// reachability sweep with repair rounds until every node can be found from
// the entry point: each node the sweep missed gets an in-edge from the
// nearest node a walk toward it does reach (an "anchor"), into a free slot
// of the anchor's row or in place of an edge the graph can spare.
//
// A repaired node is protected for the rest of the repair: no later repair
// evicts an edge into it. Among the unprotected edges of a full anchor row,
// one into a node with two or more in-edges is evicted first, and among
// those the one reaching farthest from the anchor.
//
// The repair never fails a build. It ends clean (everything reached),
// stopped (a round repaired nothing) or failed (n rounds without a clean
// sweep); the last two leave nodes unreachable, which the outcome counts
// and a line on standard error reports.
#pragma once

#include <cstdint>

#include "vector/neighbor_rows.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

struct RepairOutcome {
  uint64_t rounds = 0;       // sweeps that opened a round
  uint64_t repaired = 0;     // repairs made, over all rounds
  uint64_t unreachable = 0;  // nodes the walk cannot find at the end

  friend bool operator==(const RepairOutcome&, const RepairOutcome&) = default;
};

// Repairs `rows` in place. Walks use a list of max(search_list_size,
// max_degree) entries. The rounds run on the calling thread (rows change
// only through try_add_neighbor and replace_row); each sweep runs on the
// shared pool. Prints, when it had work to do, the round's no-anchor count
// and the line of its end ("clean fixpoint", "STOPPED", "FAILED").
//
// REQUIRES: max_degree == rows.max_degree() >= 1; rows.node_count() <=
// source.count(), below 2^32; entry < rows.node_count(). Nothing else runs
// on the rows meanwhile.
RepairOutcome connectivity_repair(const VectorSource& source,
                                  NeighborRows& rows, uint32_t entry,
                                  uint64_t max_degree,
                                  uint64_t search_list_size);

// connectivity_repair with `round_limit` rounds in place of max(n, 1). When
// the limit is reached after a round that repaired something, one more
// sweep (no round) decides: clean, or "FAILED to converge" with the count
// of nodes still missed. REQUIRES: round_limit >= 1.
RepairOutcome connectivity_repair_with_round_limit(
    const VectorSource& source, NeighborRows& rows, uint32_t entry,
    uint64_t max_degree, uint64_t search_list_size, uint64_t round_limit);

}  // namespace tavrin::vector
