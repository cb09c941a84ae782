// greedy_search: the best-first beam walk of a graph build. From a start
// node it expands, again and again, the nearest candidate not yet expanded,
// offering every neighbour of it to the candidate list, until every
// candidate is expanded. Distances are squared Euclidean over the full
// vectors (l2_squared), never PQ codes.
//
// The insertion passes call it once per node inserted, the connectivity
// repair once per node it reconnects; both through a SearchScratch that one
// worker reuses for every walk, so that a walk allocates nothing once the
// scratch has grown to its working size.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/candidate_list.h"
#include "vector/id_set.h"
#include "vector/neighbor_rows.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// A node with its squared distance to some other node: the entries of the
// visited list of a walk and of a prune's pool.
struct PoolEntry {
  uint32_t id = 0;
  float distance = 0.0f;
};

// The distances of the unscored neighbours of one row to a walk's query,
// computed together: every vector is requested from memory before the
// first distance needs one, and four are summed at a time.
struct FreshScores {
  std::vector<const float*> vectors;
  std::vector<float> distances;  // distances[i] belongs to ids[i], i < count

  void score(const VectorSource& source, const float* query,
             const uint32_t* ids, size_t count);
};

// The working state of one worker, reused across its walks and prunes.
// Not thread-safe: one per worker.
struct SearchScratch {
  // Starting capacities for out-degree `max_degree`; everything grows as it
  // has to.
  explicit SearchScratch(uint64_t max_degree);

  std::vector<uint32_t> row;           // read_row buffer
  CandidateList candidates;            // limit set by the caller (reset)
  std::vector<PoolEntry> visited;      // expanded nodes, in order
  IdSet visited_set;                   // scored nodes of the walk
  std::vector<uint32_t> pruned;        // the prune's output
  // The back-edge re-prune of insert_node, and the prune's sort.
  IdSet edge_set;
  std::vector<PoolEntry> edge_pool;
  std::vector<uint32_t> edge_pruned;
  std::vector<uint64_t> sort_keys;
  std::vector<PoolEntry> sort_buffer;
  std::vector<float> occlusion;  // the graded prune's per-entry ratios
  std::vector<uint32_t> prune_chosen;  // the graded prune's choices, in order
  std::vector<uint32_t> prune_weighed;  // choices weighed against each entry
  std::vector<float> prune_nearest;  // and the least distance among them
  std::vector<const float*> prune_chosen_vectors;  // their vectors
  std::vector<uint8_t> prune_level;  // the level that chose each entry
  FreshScores fresh;  // the row's unscored neighbours, scored together
};

// Asks for the first cache lines of a vector (at most 1 KiB; the hardware
// prefetcher follows on from there), ahead of a distance that needs it.
inline void prefetch_vector(const float* v, uint64_t dim) {
  const char* bytes = reinterpret_cast<const char*>(v);
  const uint64_t size = dim * sizeof(float) < 1024 ? dim * sizeof(float) : 1024;
  for (uint64_t offset = 0; offset < size; offset += 64)
    __builtin_prefetch(bytes + offset);
}

// One expansion of a build walk: reads row `node` into `row`, scores its
// neighbours not yet in `scored` (adding them) and offers them to `list`,
// and asks for the row expanded next. Returns false at once, offering
// nothing, when the row holds `stop` (kEmptySlot: never). Every node is
// scored once per walk: a node scored before is in the list already, or was
// refused or dropped by a list whose last entry has only come nearer since,
// so offering it again could never change the list.
bool expand_row(const VectorSource& source, const NeighborRows& rows,
                uint32_t node, const float* query, uint32_t stop,
                CandidateList& list, IdSet& scored, std::vector<uint32_t>& row,
                FreshScores& fresh);

// Walks `rows` from `start` toward `query` (source.dim() floats).
//
// REQUIRES: scratch.candidates reset to the walk's limit; scratch.visited
// and scratch.visited_set empty; start < rows.node_count() <=
// source.count(). A row holding an id of source.count() or more ends the
// process.
//
// Leaves in scratch.candidates the nearest nodes found, all expanded, and in
// scratch.visited every expanded node in order of expansion with its
// distance to the query; with `exclude_self` set, node `self` is expanded
// like any other but left out of scratch.visited. Rows read while other
// threads replace them may be half old, half new; the walk stays sound.
void greedy_search(const VectorSource& source, const NeighborRows& rows,
                   uint32_t start, const float* query, bool exclude_self,
                   uint32_t self, SearchScratch& scratch);

}  // namespace tavrin::vector
