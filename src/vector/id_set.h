// IdSet: a set of node ids for one graph walk at a time. Open addressing
// with linear probing over a power-of-two table; kEmptySlot (never a node
// id) marks a free slot. clear() keeps the table, so a worker that walks
// the graph once per node allocates only while its walks still grow.
//
// Not thread-safe: one per worker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/neighbor_rows.h"

namespace tavrin::vector {

class IdSet {
 public:
  // Room for `expected` ids before the first growth.
  explicit IdSet(size_t expected = 256) { allocate(table_size_for(expected)); }

  size_t size() const { return size_; }

  bool contains(uint32_t id) const {
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const uint32_t slot = slots_[i];
      if (slot == id) return true;
      if (slot == kEmptySlot) return false;
    }
  }

  // Adds `id`; true when it was not in the set. REQUIRES: id != kEmptySlot.
  bool insert(uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const uint32_t slot = slots_[i];
      if (slot == id) return false;
      if (slot == kEmptySlot) {
        slots_[i] = id;
        ++size_;
        return true;
      }
    }
  }

  // Empties the set; the table keeps its size.
  void clear() {
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), kEmptySlot);
    size_ = 0;
  }

 private:
  static size_t table_size_for(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    return size;
  }

  void allocate(size_t table_size) {
    slots_.assign(table_size, kEmptySlot);
    mask_ = table_size - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(table_size));
  }

  // Fibonacci hashing: the top bits of a multiplicative hash.
  size_t home(uint32_t id) const {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    std::vector<uint32_t> old = std::move(slots_);
    allocate(old.size() * 2);
    for (uint32_t id : old) {
      if (id == kEmptySlot) continue;
      size_t i = home(id);
      while (slots_[i] != kEmptySlot) i = (i + 1) & mask_;
      slots_[i] = id;
    }
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrin::vector
