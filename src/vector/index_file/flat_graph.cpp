/*
 * Flattens the neighbour rows of either backend into one fixed-width array plus a count per row.
 * Both into_flat_graph overloads take ownership of the rows and share flatten, so the source stays
 * alive while it is read and is destroyed on return.
 */
#include "vector/index_file/flat_graph.h"

#include <algorithm>
#include <vector>

#include "common/thread_pool.h"
#include "vector/mmap_adjacency.h"
#include "vector/ram_adjacency.h"

namespace tavrin::vector {
namespace {

Result<FlatGraph> flatten(const NeighborRows& rows) {
  FlatGraph graph;
  graph.n = rows.node_count();
  graph.max_degree = rows.max_degree();
  uint64_t elements;
  if (__builtin_mul_overflow(graph.n, graph.max_degree, &elements))
    return Status::from_errno(ENOMEM);
  auto adjacency = CheckedBuffer<uint32_t>::zeroed(elements);
  if (!adjacency) return adjacency.error();
  auto counts = CheckedBuffer<uint32_t>::zeroed(graph.n);
  if (!counts) return counts.error();
  graph.adjacency = std::move(adjacency).value();
  graph.counts = std::move(counts).value();

  uint32_t* flat = graph.adjacency.data();
  uint32_t* count = graph.counts.data();
  const uint64_t width = graph.max_degree;
  const NeighborRows* source = &rows;
  parallel_for(0, graph.n, 4096, [=](size_t begin, size_t end) {
    std::vector<uint32_t> ids;
    for (size_t r = begin; r < end; ++r) {
      source->read_row(static_cast<uint32_t>(r), ids);
      // Ids beyond the row width are dropped, which keeps the copy inside this row. With width 4
      // and ids 7 and 2, the row becomes 7, 2 and two empty slots, with a count of 2.
      const size_t kept = std::min<size_t>(ids.size(), width);
      uint32_t* row = flat + r * width;
      std::copy_n(ids.begin(), kept, row);
      // The padding has to be written out: the buffer starts zeroed, and 0 is a valid node id.
      std::fill(row + kept, row + width, kEmptySlot);
      count[r] = static_cast<uint32_t>(kept);
    }
  });
  return graph;
}

}  // namespace

Result<FlatGraph> into_flat_graph(std::unique_ptr<RamAdjacency> rows) {
  return flatten(*rows);
}

Result<FlatGraph, MmapAdjacencyError> into_flat_graph(
    std::unique_ptr<MmapAdjacency> rows) {
  Status synced = rows->sync();
  if (!synced.is_ok())
    return MmapAdjacencyError::io(VectorErrorKind::kIo, synced);
  auto graph = flatten(*rows);
  if (!graph)
    return MmapAdjacencyError::io(VectorErrorKind::kIo, graph.error());
  return std::move(graph).value();
}

}  // namespace tavrin::vector
