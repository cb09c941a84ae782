// TableDirectory: which of a tree's tables hold each key, so that a read
// probes only those tables instead of every table's filter and index.
//
// A table is given one of kSlots slots; a key's mask has bit s set while
// the table in slot s holds the key. Keys are mostly dense entity ints: those
// below a bound that grows with the keys seen index an array of masks
// directly (4 bytes each), any other goes to a hash map. When the array
// grows, the map's keys it now reaches move into it, so that a directory of
// dense keys answers from the array alone (no second probe per read).
//
// Kept by the owning tree under its mutations; reads only read and may run
// concurrently with each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/large_allocator.h"
#include "graph/dense_growth.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {

class TableDirectory {
 public:
  static constexpr uint32_t kSlots = 32;

  // The slots of the tables that hold `key`.
  uint32_t mask(uint64_t key) const {
    if (key < direct_.size()) return direct_[key];
    const uint32_t* at = sparse_.find(key);
    return at != nullptr ? *at : 0;
  }
  // Sets `bits` in the key's mask.
  void set(uint64_t key, uint32_t bits) {
    if (key < direct_.size() || grow_direct(key)) {
      uint32_t& slot = direct_[key];
      if (slot == 0) ++keys_seen_;
      slot |= bits;
      return;
    }
    auto [at, inserted] = sparse_.try_emplace(key, 0);
    if (inserted) ++keys_seen_;
    *at |= bits;
  }
  // Clears `bits` from the key's mask, then sets `add`.
  void replace(uint64_t key, uint32_t bits, uint32_t add) {
    if (key < direct_.size())
      direct_[key] &= ~bits;
    else if (uint32_t* mask = sparse_.find(key))
      *mask &= ~bits;
    if (add != 0) set(key, add);
  }

 private:
  bool grow_direct(uint64_t key) {
    return grow_dense(&direct_, &sparse_, key,
                      std::max<uint64_t>(uint64_t{1} << 16, 4 * keys_seen_),
                      uint32_t{0});
  }

  // On huge pages once large: a read's first load lands anywhere in it.
  std::vector<uint32_t, TableAllocator<uint32_t>> direct_;
  FlatIdMap<uint32_t> sparse_;  // only keys past direct_
  uint64_t keys_seen_ = 0;  // keys given a mask (an estimate of distinct keys)
};

}  // namespace tavrin::graph
