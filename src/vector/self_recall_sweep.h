// self_recall_sweep: which nodes a greedy walk from the entry point finds.
// For every node t it walks the graph toward t's own vector, as
// greedy_search does, and counts t reached as soon as an expanded row holds
// t. This is the reachability criterion of the connectivity repair: a node
// the walk cannot find can never be returned by a search for itself.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/candidate_list.h"
#include "vector/greedy_search.h"
#include "vector/id_set.h"
#include "vector/neighbor_rows.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// The working state of one walk of the sweep, reused across nodes.
struct SweepScratch {
  CandidateList candidates;
  IdSet visited_set;
  std::vector<uint32_t> row;
  FreshScores fresh;
};

// Whether the walk from `entry` with a list of `list_size` entries finds
// node t. The entry point is always found. A walk that ends without meeting
// t still counts t found when its list is full of entries at distance 0
// (exact duplicates of t's vector). REQUIRES: t, entry < rows.node_count()
// <= source.count(); list_size >= 1.
bool walk_finds(const VectorSource& source, const NeighborRows& rows,
                uint32_t entry, uint32_t t, uint64_t list_size,
                SweepScratch& scratch);

// One flag per node of `rows`, 1 when walk_finds(node). Runs on the shared
// pool in chunks of 64 nodes; only reads the rows. For builds of
// kProgressNodes nodes or more, writes a start line and a line with the
// time taken and the count of nodes not found.
std::vector<uint8_t> self_recall_sweep(const VectorSource& source,
                                       const NeighborRows& rows,
                                       uint32_t entry, uint64_t list_size);

}  // namespace tavrin::vector
