// RamAdjacency: neighbour rows in memory. Every row has its own lock (one
// 32-bit word) and a fixed slot array reserved at creation, so appends never
// allocate. A row holds distinct ids below n, so it never needs more than
// min(max_degree, n) slots: that is all that is reserved, whatever
// max_degree asks for.
//
// Thread safety: every operation but read_row_unlocked holds its row's lock
// for its whole length, so each is atomic for that row; rows share no lock.
// Slots and lengths are written and read_row_unlocked reads them as whole
// (relaxed atomic) words, so that an unlocked read never tears an id.
#pragma once

#include <memory>

#include "common/status.h"
#include "vector/checked_buffer.h"
#include "vector/neighbor_rows.h"

namespace tavrin::vector {

class RamAdjacency final : public NeighborRows {
 public:
  // n empty rows. REQUIRES: n >= 1 and n, max_degree below 2^32 - 1 (the
  // build checks both). The I/O error of ENOMEM when memory is refused.
  static Result<std::unique_ptr<RamAdjacency>> create(uint64_t n,
                                                      uint64_t max_degree);

  uint64_t node_count() const override { return n_; }
  uint64_t max_degree() const override { return max_degree_; }

  // A row number of n or more ends the process.
  void read_row(uint32_t r, std::vector<uint32_t>& out) const override;
  void read_row_unlocked(uint32_t r,
                         std::vector<uint32_t>& out) const override;
  void prefetch_row(uint32_t r) const override;
  void replace_row(uint32_t r, std::span<const uint32_t> ids) override;
  TryAddOutcome try_add_neighbor(uint32_t r, uint32_t id) override;

 private:
  RamAdjacency(uint64_t n, uint64_t max_degree, uint64_t capacity)
      : n_(n), max_degree_(max_degree), capacity_(capacity) {}

  class RowGuard;

  uint64_t n_;
  uint64_t max_degree_;
  uint64_t capacity_;                  // slots per row: min(max_degree, n)
  CheckedBuffer<uint32_t> ids_;        // n * capacity_
  CheckedBuffer<uint32_t> lengths_;    // ids in each row
  mutable CheckedBuffer<uint32_t> locks_;  // 0 free, 1 held, 2 held + waiters
};

}  // namespace tavrin::vector
