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
// (exact duplicates of t's vector). When `expanded` is given, it is emptied
// and then lists the rows the walk expanded, in order: the only rows the
// walk reads, so that a walk over the same rows, changed elsewhere, takes
// the same steps to the same answer. REQUIRES: t, entry <
// rows.node_count() <= source.count(); list_size >= 1.
bool walk_finds(const VectorSource& source, const NeighborRows& rows,
                uint32_t entry, uint32_t t, uint64_t list_size,
                SweepScratch& scratch,
                std::vector<uint32_t>* expanded = nullptr);

// One flag per node of `rows`, 1 when walk_finds(node). Runs on the shared
// pool in chunks of 64 nodes; only reads the rows. For builds of
// kProgressNodes nodes or more, writes a start line and a line with the
// time taken and the count of nodes not found.
std::vector<uint8_t> self_recall_sweep(const VectorSource& source,
                                       const NeighborRows& rows,
                                       uint32_t entry, uint64_t list_size);

// self_recall_sweep run again and again over rows that change in a few
// places between runs (the connectivity repair's rounds). It keeps the rows
// each node's last walk expanded; a later run walks again only the nodes
// whose walk expanded a row changed since, and keeps every other node's
// flag, which a walk over the same rows would give again. The same lines
// on standard error as self_recall_sweep, counting the nodes walked.
// Not thread-safe; each run uses the shared pool.
class SelfRecallSweep {
 public:
  // REQUIRES: as self_recall_sweep; `source` and `rows` outlive this.
  SelfRecallSweep(const VectorSource& source, const NeighborRows& rows,
                  uint32_t entry, uint64_t list_size);

  // The flags self_recall_sweep would give for the rows as they are now.
  // `changed` (one flag per node, read from the second run on) marks every
  // row replaced or added to since the last run; a row changed and not
  // marked may leave a flag stale. The reference is valid until the next run.
  const std::vector<uint8_t>& run(const std::vector<uint8_t>& changed);

 private:
  const VectorSource& source_;
  const NeighborRows& rows_;
  const uint32_t entry_;
  const uint64_t list_size_;
  bool walked_ = false;  // every node walked once
  std::vector<uint8_t> reached_;
  std::vector<std::vector<uint32_t>> expanded_;  // per node, its walk's rows
  std::vector<uint32_t> pending_;  // the nodes a run walks
};

}  // namespace tavrin::vector
