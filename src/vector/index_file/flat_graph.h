// FlatGraph: the finished neighbour rows of a build as the index file stores
// them, n rows of max_degree u32 ids, each row's ids first and 0xFFFFFFFF
// behind them. into_flat_graph consumes the rows of either backend.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "vector/checked_buffer.h"
#include "vector/errors.h"

namespace tavrin::vector {

class RamAdjacency;
class MmapAdjacency;

struct FlatGraph {
  CheckedBuffer<uint32_t> adjacency;  // n * max_degree, padded with kEmptySlot
  CheckedBuffer<uint32_t> counts;     // ids in each row
  uint64_t max_degree = 0;
  uint64_t n = 0;
};

// The rows in memory, flattened; the rows are released. The I/O error of
// ENOMEM when the flat arrays are refused.
Result<FlatGraph> into_flat_graph(std::unique_ptr<RamAdjacency> rows);

// The rows file, synced to disk first (msync), then flattened; the map is
// released and the file stays on disk with the final graph in it.
Result<FlatGraph, MmapAdjacencyError> into_flat_graph(
    std::unique_ptr<MmapAdjacency> rows);

}  // namespace tavrin::vector
