// The start of a graph build: the entry point (the node nearest to the mean
// of all vectors) and a row of distinct random out-neighbours for every
// node. Both are deterministic: the entry point depends only on the vectors
// (and the distance kernel of the processor), the rows only on n,
// max_degree and the seed, never on the number of threads.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "vector/neighbor_rows.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// The node nearest to the mean (lowest id among equal distances). The mean
// is summed in node order on the calling thread and scaled by 1/n; the scan
// runs on the shared pool. The I/O error of ENOMEM when the mean's dim
// floats are refused. REQUIRES: source.count() >= 1.
Result<uint32_t> choose_medoid(const VectorSource& source);

// Writes every node's random row (replace_row): deg = min(n - 1, max_degree)
// distinct ids, never the node itself, drawn from xoshiro256++ seeded with
// seed + i (wrapping). Nothing is written when n < 2. Runs on the shared
// pool. REQUIRES: 1 <= n <= rows.node_count(), n < 2^32.
void seed_random_neighbors(uint64_t n, NeighborRows& rows, uint64_t max_degree,
                           uint64_t seed);

// The random row of node i alone, as seed_random_neighbors draws it.
void draw_random_row(uint32_t i, uint32_t n, uint32_t deg, uint64_t seed,
                     std::vector<uint32_t>& out);

}  // namespace tavrin::vector
