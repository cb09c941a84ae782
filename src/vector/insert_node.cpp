#include "vector/insert_node.h"

#include "vector/distance.h"
#include "vector/robust_prune.h"

namespace tavrin::vector {

void choose_out_row(const VectorSource& source, const NeighborRows& rows,
                    uint32_t entry, uint32_t p, uint64_t max_degree,
                    uint64_t limit, float alpha, SearchScratch& scratch) {
  scratch.candidates.reset(limit);
  scratch.visited_set.clear();
  scratch.visited.clear();
  greedy_search(source, rows, entry, source.vector(p), /*exclude_self=*/true,
                p, scratch);
  // The walk's visited list is the prune's pool (and consumed by it).
  robust_prune(source, p, scratch.visited, max_degree, alpha, scratch.pruned,
               scratch);
}

void merge_into_row(const VectorSource& source, NeighborRows& rows,
                    uint32_t u, std::span<const uint32_t> row,
                    std::span<const uint32_t> extra, uint64_t max_degree,
                    float alpha, SearchScratch& scratch) {
  // The pool: u's ids, then the new ones, each once and never u itself.
  scratch.edge_set.clear();
  scratch.edge_set.insert(u);
  scratch.edge_pool.clear();
  for (const std::span<const uint32_t> ids : {row, extra})
    for (const uint32_t v : ids)
      if (scratch.edge_set.insert(v)) scratch.edge_pool.push_back({v, 0.0f});
  std::vector<uint32_t>& merged = scratch.edge_pruned;
  if (scratch.edge_pool.size() <= max_degree) {
    // Room for all: appended in order, as one addition at a time would.
    merged.clear();
    for (const PoolEntry& e : scratch.edge_pool) merged.push_back(e.id);
    rows.replace_row(u, merged);
    return;
  }
  // Over the degree: re-prune from u's point of view, the distances of the
  // whole pool to u together.
  std::vector<const float*>& vectors = scratch.fresh.vectors;
  vectors.clear();
  for (const PoolEntry& e : scratch.edge_pool)
    vectors.push_back(source.vector(e.id));
  std::vector<float>& distances = scratch.fresh.distances;
  distances.resize(vectors.size());
  l2_squared_many(source.vector(u), vectors.data(), vectors.size(),
                  source.dim(), distances.data());
  for (size_t i = 0; i < distances.size(); ++i)
    scratch.edge_pool[i].distance = distances[i];
  robust_prune(source, u, scratch.edge_pool, max_degree, alpha, merged,
               scratch);
  rows.replace_row(u, merged);
}

void insert_node(const VectorSource& source, NeighborRows& rows,
                 uint32_t entry, uint32_t p, uint64_t max_degree,
                 uint64_t limit, float alpha, SearchScratch& scratch) {
  choose_out_row(source, rows, entry, p, max_degree, limit, alpha, scratch);
  rows.replace_row(p, scratch.pruned);
  for (const uint32_t u : scratch.pruned) {
    if (u == p) continue;
    TryAddOutcome added = rows.try_add_neighbor(u, p);
    if (added.kind != TryAddOutcome::Kind::kFull) continue;
    // Row u is full: re-prune its ids plus p, from u's point of view.
    merge_into_row(source, rows, u, added.row, {&p, 1}, max_degree, alpha,
                   scratch);
  }
}

}  // namespace tavrin::vector
