// SlotHashSet: a set of slots (u32 below 0xFFFFFFFF) by open addressing
// with linear probing: the visited set of a walk and the allowed set of a
// filtered walk. Sized once from the expected count so that a walk does not
// grow it in the common case; it grows (doubling) past half full.
// One owner; not thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace tavrin::vector {

class SlotHashSet {
 public:
  // Room for `expected` slots without growing.
  explicit SlotHashSet(uint64_t expected = 0) {
    uint64_t capacity = 16;
    while (capacity < 2 * expected && capacity < (uint64_t{1} << 33))
      capacity <<= 1;
    table_.assign(capacity, kFree);
    mask_ = capacity - 1;
  }

  // Adds `slot`; false when it was already there. REQUIRES: slot != 2^32-1.
  bool insert(uint32_t slot) {
    if (2 * (size_ + 1) > table_.size()) grow();
    uint64_t i = hash(slot) & mask_;
    while (table_[i] != kFree) {
      if (table_[i] == slot) return false;
      i = (i + 1) & mask_;
    }
    table_[i] = slot;
    ++size_;
    return true;
  }

  bool contains(uint32_t slot) const {
    uint64_t i = hash(slot) & mask_;
    while (table_[i] != kFree) {
      if (table_[i] == slot) return true;
      i = (i + 1) & mask_;
    }
    return false;
  }

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr uint32_t kFree = 0xFFFFFFFFu;

  static uint64_t hash(uint32_t slot) {
    return (uint64_t{slot} * 0x9E3779B97F4A7C15ull) >> 17;
  }

  void grow() {
    std::vector<uint32_t> old(table_.size() * 2, kFree);
    old.swap(table_);
    mask_ = table_.size() - 1;
    for (uint32_t slot : old) {
      if (slot == kFree) continue;
      uint64_t i = hash(slot) & mask_;
      while (table_[i] != kFree) i = (i + 1) & mask_;
      table_[i] = slot;
    }
  }

  std::vector<uint32_t> table_;
  uint64_t mask_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tavrin::vector
