#include "vector/insert_node.h"

#include "vector/distance.h"
#include "vector/robust_prune.h"

namespace tavrin::vector {

void insert_node(const VectorSource& source, NeighborRows& rows,
                 uint32_t entry, uint32_t p, uint64_t max_degree,
                 uint64_t limit, float alpha, SearchScratch& scratch) {
  scratch.candidates.reset(limit);
  scratch.visited_set.clear();
  scratch.visited.clear();
  const float* p_vector = source.vector(p);
  greedy_search(source, rows, entry, p_vector, /*exclude_self=*/true, p,
                scratch);
  // The walk's visited list is the prune's pool (and consumed by it).
  robust_prune(source, p, scratch.visited, max_degree, alpha, scratch.pruned,
               scratch);
  rows.replace_row(p, scratch.pruned);

  const uint64_t dim = source.dim();
  for (const uint32_t u : scratch.pruned) {
    if (u == p) continue;
    TryAddOutcome added = rows.try_add_neighbor(u, p);
    if (added.kind != TryAddOutcome::Kind::kFull) continue;
    // Row u is full: re-prune its ids plus p, from u's point of view.
    const float* u_vector = source.vector(u);
    scratch.edge_set.clear();
    scratch.edge_set.insert(u);
    scratch.edge_pool.clear();
    // The distances of u's ids and p to u, together.
    std::vector<const float*>& vectors = scratch.fresh.vectors;
    vectors.clear();
    for (const uint32_t v : added.row) {
      if (!scratch.edge_set.insert(v)) continue;
      scratch.edge_pool.push_back({v, 0.0f});
      vectors.push_back(source.vector(v));
    }
    if (scratch.edge_set.insert(p)) {
      scratch.edge_pool.push_back({p, 0.0f});
      vectors.push_back(p_vector);
    }
    std::vector<float>& distances = scratch.fresh.distances;
    distances.resize(vectors.size());
    l2_squared_many(u_vector, vectors.data(), vectors.size(), dim,
                    distances.data());
    for (size_t i = 0; i < distances.size(); ++i)
      scratch.edge_pool[i].distance = distances[i];
    robust_prune(source, u, scratch.edge_pool, max_degree, alpha,
                 scratch.edge_pruned, scratch);
    rows.replace_row(u, scratch.edge_pruned);
  }
}

}  // namespace tavrin::vector
