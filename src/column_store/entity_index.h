// EntityIndex: where the segment rows of each entity lie in one field, for
// the reads of a few entities' values. Rows are numbered across the field's
// segments in load order (segment i's row r is base[i] + r). Built on the
// first read that wants it and kept with the field
// (FieldColumns::entity_index); a read after more segments were loaded adds
// their rows, and one after a segment was replaced builds it again. Not
// thread-safe: the store's caller runs one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "column_store/column_store.h"
#include "column_store/row_index.h"

namespace tavrin::column_store {

class EntityIndex {
 public:
  // The index of `f`, built or brought up to date in f's cache; null when
  // the field's segment rows are too many to number in 32 bits (the reader
  // then walks the rows).
  static const EntityIndex* of(const FieldColumns& f);

  void prefetch(uint64_t entity) const { rows_.prefetch(entity); }

  // Calls visit(segment number, row) for every segment row of `entity`.
  template <class Visit>
  void for_each_row(uint64_t entity, Visit visit) const {
    rows_.for_each(entity, [&](uint32_t global) {
      const size_t s = segment_of(global);
      visit(s, uint64_t{global} - base_[s]);
    });
  }

 private:
  size_t segment_of(uint32_t global) const;
  // Adds the rows of f's segments from `covered_` on; false when they
  // cannot be numbered in 32 bits.
  bool add_segments(const FieldColumns& f);

  RowIndex rows_;
  std::vector<uint64_t> base_;  // first global row of each covered segment
  uint64_t numbered_ = 0;       // global rows numbered
  size_t covered_ = 0;          // segments covered
  uint64_t version_ = 0;        // FieldColumns::segments_version() at build
};

}  // namespace tavrin::column_store
