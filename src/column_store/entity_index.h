// EntityIndex: where the segment rows of each entity lie in one field, so
// that a read of a few entities' values probes once per entity instead of
// walking every row. Rows are numbered across the field's segments in load
// order (segment i's row r is base[i] + r). Built on the first read that
// wants it and kept with the field (FieldColumns::entity_index); a read
// after more segments were loaded adds their rows, and one after a segment
// was replaced builds it again.
//
// Entity ints that are dense (the usual case: the id mappers mint them in
// order) are looked up in a flat array indexed by entity int; sparse ones
// in a hash map. Not thread-safe: the store's caller runs one call at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "column_store/column_store.h"
#include "common/prefetch.h"

namespace tavrin::column_store {

class EntityIndex {
 public:
  // The index of `f`, built or brought up to date in f's cache; null when
  // the field's segment rows are too many to number in 32 bits (the reader
  // then walks the rows).
  static const EntityIndex* of(const FieldColumns& f);

  // Starts loading the slot of `entity` into cache.
  void prefetch(uint64_t entity) const {
    if (entity < dense_.size()) prefetch_for_read(&dense_[entity]);
  }

  // Calls visit(segment number, row) for every segment row of `entity`.
  template <class Visit>
  void for_each_row(uint64_t entity, Visit visit) const {
    uint32_t slot = kAbsent;
    if (entity < dense_.size()) {
      slot = dense_[entity];
    } else if (!dense_mode_) {
      auto it = sparse_.find(entity);
      if (it != sparse_.end()) slot = it->second;
    }
    if (slot == kAbsent) return;
    if (slot != kMany) {
      visit_row(slot - 1, visit);
      return;
    }
    for (uint32_t row : many_.at(entity)) visit_row(row, visit);
  }

 private:
  static constexpr uint32_t kAbsent = 0;
  static constexpr uint32_t kMany = UINT32_MAX;

  template <class Visit>
  void visit_row(uint32_t global, Visit& visit) const {
    // The segment holding global row `global`: the last base at or below it.
    size_t s = segment_of(global);
    visit(s, uint64_t{global} - base_[s]);
  }
  size_t segment_of(uint32_t global) const;
  // Adds the rows of f's segments from `covered_` on; false when they
  // cannot be numbered in 32 bits.
  bool add_segments(const FieldColumns& f);
  void add(uint64_t entity, uint32_t global);

  std::vector<uint64_t> base_;  // first global row of each covered segment
  uint64_t rows_ = 0;           // global rows numbered
  size_t covered_ = 0;          // segments covered
  uint64_t version_ = 0;        // FieldColumns::segments_version() at build
  bool dense_mode_ = true;
  // Dense: slot of each entity int below dense_.size(). Sparse: sparse_.
  // A slot is kAbsent, global row + 1, or kMany (rows in many_).
  std::vector<uint32_t> dense_;
  std::unordered_map<uint64_t, uint32_t> sparse_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> many_;
};

}  // namespace tavrin::column_store
