// RowIndex: entity int -> the positions of its rows in some numbering of a
// field's rows (32-bit positions), so that a read of a few entities probes
// once per entity instead of walking every row. Entity ints that are dense
// (the usual case: the id mappers mint them in order) are looked up in a
// flat array indexed by entity int; sparse ones in a hash map. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "column_store/flat_u64_map.h"
#include "common/prefetch.h"

namespace tavrin::column_store {

class RowIndex {
 public:
  // The most positions an index numbers (slots hold position + 1, and the
  // top value marks an entity with many rows).
  static constexpr uint64_t kMaxPositions = uint64_t{UINT32_MAX} - 1;

  // Before adding rows whose entity ints reach `max_entity`, `rows` rows in
  // all: keeps the flat array while it costs at most a few slots per row,
  // else moves to the hash map.
  void prepare(uint64_t max_entity, uint64_t rows);
  // Adds position `pos` of `entity`. REQUIRES: prepare() covered `entity`.
  void add(uint64_t entity, uint32_t pos);

  // Starts loading the slot of `entity` into cache.
  void prefetch(uint64_t entity) const {
    if (entity < dense_.size()) prefetch_for_read(&dense_[entity]);
  }

  // Calls visit(position) for every row of `entity`, in the order added.
  template <class Visit>
  void for_each(uint64_t entity, Visit visit) const {
    uint32_t slot = kAbsent;
    if (entity < dense_.size()) {
      slot = dense_[entity];
    } else if (!dense_mode_) {
      if (const uint32_t* s = sparse_.find(entity)) slot = *s;
    }
    if (slot == kAbsent) return;
    if (slot != kMany) {
      visit(slot - 1);
      return;
    }
    for (uint32_t pos : many_.at(entity)) visit(pos);
  }

 private:
  static constexpr uint32_t kAbsent = 0;
  static constexpr uint32_t kMany = UINT32_MAX;

  bool dense_mode_ = true;
  // Dense: a slot per entity int below dense_.size(). Sparse: sparse_.
  // A slot is kAbsent, position + 1, or kMany (positions in many_).
  std::vector<uint32_t> dense_;
  FlatU64Map<uint32_t> sparse_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> many_;
};

}  // namespace tavrin::column_store
