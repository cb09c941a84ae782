// The build pipeline of a vector index, up to the finished graph: PQ
// training and encoding, the neighbour rows (in memory or in a mapped rows
// file), the entry point and random initial rows, the two insertion passes
// and the connectivity repair. What the index file needs from a build is
// what build_graph returns.
//
// One build runs on the calling thread; its data-parallel stages run on the
// shared pool and are waited for. An IndexBuilder belongs to that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/build_config.h"
#include "vector/checked_buffer.h"
#include "vector/connectivity_repair.h"
#include "vector/errors.h"
#include "vector/mmap_adjacency.h"
#include "vector/pq.h"
#include "vector/ram_adjacency.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// The rows file and the adjacency slot space keep 0xFFFFFFFF as the empty
// marker, so neither n nor max_degree may reach it.
inline constexpr uint32_t kAdjacencySentinelSpace = 0xFFFFFFFFu;

struct IndexBuilder {
  BuildOptions options;
  const VectorSource* source = nullptr;  // borrowed for the build
  // Set as soon as the repair has run, even when a later step fails.
  std::optional<RepairOutcome> last_repair_outcome;
};

// A finished graph: exactly one of the two row backends is set.
struct BuiltGraph {
  uint64_t n = 0;
  uint64_t dim = 0;
  uint64_t max_degree = 0;
  uint32_t entry_point = 0;
  std::optional<DiskAnnCodebook> codebook;  // absent without PQ
  CheckedBuffer<uint8_t> codes;             // n * m; empty without PQ
  std::unique_ptr<RamAdjacency> ram_rows;
  std::unique_ptr<MmapAdjacency> mmap_rows;
};

// The input checks of a graph build, in this order: dim 0, no vectors,
// max_degree 0, max_degree above 2^32 - 2, n above 2^32 - 1. With
// `sentinel_only` only the last two.
std::optional<VamanaBuildError> check_vamana_inputs(uint64_t dim, uint64_t n,
                                                    uint64_t max_degree,
                                                    bool sentinel_only);

// Runs the pipeline over builder.source up to the repaired graph:
//  1. with options.pq: train_pq, then encode_all;
//  2. the rows: in memory (all input checks, then RamAdjacency), or with
//     options.mmap_path in the rows file (the sentinel checks, then
//     create_neighbor_rows_file, then the other checks; a refusal after the
//     file was made leaves the file on disk);
//  3. choose_medoid, seed_random_neighbors (n >= 2);
//  4. vamana_pass with alpha 1.0, then with options' alpha;
//  5. connectivity_repair, recorded in builder.last_repair_outcome.
// REQUIRES: builder.source is set.
Result<BuiltGraph, DiskAnnError> build_graph(IndexBuilder& builder,
                                             durable::FileSystem& fs);

}  // namespace tavrin::vector
