// The row liveness rule of the column store, for one field and one read.
//
// A tail row of entity e counts unless e is tombstoned in the field. A row
// of segment s counts only if e is not tombstoned and either e was never
// revived or s's id is at least e's revival epoch (segment ids are the
// host's ordered allocation and double as write epochs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "column_store/flat_u64_map.h"
#include "codecs/posting_list.h"

namespace tavrin::column_store {

// Entity int -> revival epoch (the first segment id from which the entity's
// segment rows count again).
using RevivedMap = FlatU64Map<uint64_t>;

struct ScanContext {
  // The id of each segment of the read, parallel to its segment list.
  std::span<const uint64_t> segment_ids;
  // The field's tombstones and revivals; null when the field has none (or
  // an empty set or map), so that the common read probes nothing.
  const codecs::PostingList* tombstones = nullptr;
  const RevivedMap* revived = nullptr;

  bool tail_row_live(uint64_t entity) const {
    return tombstones == nullptr || !tombstones->contains(entity);
  }
  bool segment_row_live(size_t segment, uint64_t entity) const {
    if (tombstones != nullptr && tombstones->contains(entity)) return false;
    if (revived == nullptr) return true;
    const uint64_t* epoch = revived->find(entity);
    return epoch == nullptr || segment_ids[segment] >= *epoch;
  }
  // Whether any row can fail the rule.
  bool filters_rows() const { return tombstones != nullptr || revived != nullptr; }
};

}  // namespace tavrin::column_store
