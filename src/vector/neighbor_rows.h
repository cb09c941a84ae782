// NeighborRows: the out-neighbour rows of a graph while it is being built,
// one row of at most max_degree node ids per node. Two backends share this
// interface: RamAdjacency (rows in memory) and MmapAdjacency (rows in a
// memory-mapped file, for graphs larger than memory). Everything that walks
// or edits the graph during a build is written once against it.
//
// Thread safety: all three operations may be called from many threads at
// once. replace_row and try_add_neighbor are atomic for their row. Whether
// read_row is atomic depends on the backend (see each one).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::vector {

// The empty-slot marker of a row; never a node id.
inline constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

// Whole-word (relaxed atomic) access of row slots and lengths, for backends
// whose rows are read while a writer may be storing them: no id is torn.
namespace row_words {
inline uint32_t load(const uint32_t* word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word))
      .load(std::memory_order_relaxed);
}
inline void store(uint32_t* word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_relaxed);
}
}  // namespace row_words

struct TryAddOutcome {
  enum class Kind : uint8_t { kAdded, kAlreadyPresent, kFull };
  Kind kind = Kind::kAdded;
  // For kFull only: the row's ids in row order, for the caller to re-prune.
  std::vector<uint32_t> row;
};

class NeighborRows {
 public:
  virtual ~NeighborRows() = default;

  virtual uint64_t node_count() const = 0;
  virtual uint64_t max_degree() const = 0;

  // Clears `out`, then appends row r's ids in row order. REQUIRES: r < n.
  virtual void read_row(uint32_t r, std::vector<uint32_t>& out) const = 0;
  // read_row without taking a lock, for walks: a row that another thread
  // replaces meanwhile may be read half old, half new (never a torn id).
  // The build's walks run while no thread writes rows, and a walk is sound
  // on such a row in any case (repeated or stale ids are skipped).
  // Backends whose read_row takes no lock keep this default.
  virtual void read_row_unlocked(uint32_t r, std::vector<uint32_t>& out) const {
    read_row(r, out);
  }
  // Asks the processor to start loading row r, ahead of a read_row of it.
  // A hint only. REQUIRES: r < n.
  virtual void prefetch_row(uint32_t r) const { (void)r; }
  // Makes row r hold exactly `ids`, in order.
  // REQUIRES: r < n, ids.size() <= max_degree, no duplicates in `ids`.
  virtual void replace_row(uint32_t r, std::span<const uint32_t> ids) = 0;
  // Appends `id` unless the row holds it (kAlreadyPresent) or is full
  // (kFull, with a copy of the row; the row is unchanged). REQUIRES: r < n.
  virtual TryAddOutcome try_add_neighbor(uint32_t r, uint32_t id) = 0;
};

}  // namespace tavrin::vector
