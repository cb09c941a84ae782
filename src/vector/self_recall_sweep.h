// self_recall_sweep: which nodes a greedy walk from the entry point finds.
// For every node t it walks the graph toward t's own vector, as
// greedy_search does, and counts t reached as soon as an expanded row holds
// t. This is the reachability criterion of the connectivity repair: a node
// the walk cannot find can never be returned by a search for itself.
#pragma once

#include <atomic>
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
  std::vector<uint32_t> expanded;  // one walk's rows, to code
  std::vector<uint8_t> coded;       // one block's coded rows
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
// pool, its workers claiming 64 nodes at a time; only reads the rows. For
// builds of kProgressNodes nodes or more, writes a start line and a line
// with the time taken and the count of nodes not found.
std::vector<uint8_t> self_recall_sweep(const VectorSource& source,
                                       const NeighborRows& rows,
                                       uint32_t entry, uint64_t list_size);

// self_recall_sweep run again and again over rows that change in a few
// places between runs (the connectivity repair's rounds). It keeps the rows
// each node's last walk expanded; a later run walks again only the nodes
// whose walk expanded a row changed since, and keeps every other node's
// flag, which a walk over the same rows would give again. The same lines
// on standard error as self_recall_sweep, counting the nodes walked.
//
// The kept rows are coded compactly: per node, its rows sorted, each an
// LEB128 varint of its difference from the one before, in one buffer per
// 64 nodes. They are held to a budget of bytes: when the coded rows kept
// before a run plus what the blocks the run codes afresh grow by would pass
// it (growth only, so the test does not depend on the order the blocks run
// in), the sweep drops them all and from then on walks every node on every
// run, as self_recall_sweep does. The flags are the same either way; only
// the time differs.
// Not thread-safe; each run uses the shared pool.
class SelfRecallSweep {
 public:
  // REQUIRES: as self_recall_sweep; `source` and `rows` outlive this.
  // The budget is default_sweep_budget(rows).
  SelfRecallSweep(const VectorSource& source, const NeighborRows& rows,
                  uint32_t entry, uint64_t list_size);
  SelfRecallSweep(const VectorSource& source, const NeighborRows& rows,
                  uint32_t entry, uint64_t list_size, uint64_t budget_bytes);

  // The flags self_recall_sweep would give for the rows as they are now.
  // `changed` (one flag per node, read from the second run on) marks every
  // row replaced or added to since the last run; a row changed and not
  // marked may leave a flag stale. The reference is valid until the next run.
  const std::vector<uint8_t>& run(const std::vector<uint8_t>& changed);

  // Bytes of the coded rows kept (0 once past the budget).
  uint64_t kept_bytes() const { return kept_bytes_; }
  // False once the budget was passed: every run walks every node.
  bool incremental() const { return incremental_; }
  // The nodes the last run walked.
  uint64_t last_walked() const { return last_walked_; }

 private:
  static constexpr uint64_t kBlockNodes = 64;

  // Walks the nodes of block b that `walk` marks (every node when null),
  // and codes their rows afresh into the block when `record`.
  void walk_block(uint64_t b, const std::vector<uint8_t>* walk, bool record,
                  SweepScratch& scratch);
  // Whether a row node t's last walk expanded is marked in `changed`.
  bool met_changed_row(uint64_t t, const std::vector<uint8_t>& changed) const;

  const VectorSource& source_;
  const NeighborRows& rows_;
  const uint32_t entry_;
  const uint64_t list_size_;
  const uint64_t budget_bytes_;
  bool walked_ = false;  // every node walked once
  bool incremental_ = true;
  uint64_t kept_bytes_ = 0;
  uint64_t last_walked_ = 0;
  std::vector<uint8_t> reached_;
  // Per block of kBlockNodes nodes, their coded rows one after the other;
  // per node, where its rows end in its block.
  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<uint32_t> ends_;
  std::vector<uint8_t> pending_;  // per node, walked by this run
  std::atomic<uint64_t> coded_bytes_{0};  // this run's count against the budget
  std::atomic<bool> over_budget_{false};
};

// The budget of a SelfRecallSweep over `rows`: the bytes of the rows
// themselves (node_count x max_degree ids), so that the kept walks at most
// double the graph's memory.
uint64_t default_sweep_budget(const NeighborRows& rows);

}  // namespace tavrin::vector
