#include "column_store/entity_index.h"

#include <algorithm>

namespace tavrin::column_store {
namespace {

// Entity ints below this many per row (plus a little) are looked up in a
// flat array: at most 16 bytes of index per row.
constexpr uint64_t kDenseIntsPerRow = 4;
constexpr uint64_t kDenseSlack = 4096;
// Global rows are numbered 0 .. 2^32 - 3 (slots hold row + 1, and
// UINT32_MAX marks many rows).
constexpr uint64_t kMaxRows = uint64_t{UINT32_MAX} - 1;

}  // namespace

const EntityIndex* EntityIndex::of(const FieldColumns& f) {
  std::unique_ptr<EntityIndex>& cached = f.entity_index();
  if (cached && cached->version_ != f.segments_version()) cached.reset();
  if (!cached) {
    cached = std::make_unique<EntityIndex>();
    cached->version_ = f.segments_version();
  }
  if (cached->covered_ < f.segments().size() && !cached->add_segments(f)) {
    cached.reset();
    return nullptr;
  }
  return cached.get();
}

size_t EntityIndex::segment_of(uint32_t global) const {
  auto it = std::upper_bound(base_.begin(), base_.end(), uint64_t{global});
  return static_cast<size_t>(it - base_.begin()) - 1;
}

void EntityIndex::add(uint64_t entity, uint32_t global) {
  uint32_t* slot;
  if (dense_mode_) {
    slot = &dense_[entity];
  } else {
    slot = &sparse_[entity];
  }
  if (*slot == kAbsent) {
    *slot = global + 1;
  } else if (*slot != kMany) {
    many_[entity] = {*slot - 1, global};
    *slot = kMany;
  } else {
    many_[entity].push_back(global);
  }
}

bool EntityIndex::add_segments(const FieldColumns& f) {
  const auto segments = f.segments();
  uint64_t rows = rows_;
  uint64_t max_entity = dense_.empty() ? 0 : dense_.size() - 1;
  for (size_t s = covered_; s < segments.size(); ++s) {
    rows += segments[s]->row_count();
    if (rows > kMaxRows) return false;
    if (dense_mode_)
      for (uint64_t r = 0; r < segments[s]->row_count(); ++r)
        max_entity = std::max(max_entity, segments[s]->entity_id(r));
  }
  if (dense_mode_) {
    if (max_entity / kDenseIntsPerRow <= rows + kDenseSlack) {
      dense_.resize(std::max<uint64_t>(dense_.size(), max_entity + 1),
                    kAbsent);
    } else {  // too sparse: move what is there into the hash map
      dense_mode_ = false;
      for (uint64_t e = 0; e < dense_.size(); ++e)
        if (dense_[e] != kAbsent) sparse_[e] = dense_[e];
      std::vector<uint32_t>().swap(dense_);
    }
  }
  for (size_t s = covered_; s < segments.size(); ++s) {
    base_.push_back(rows_);
    const ColumnSegment& segment = *segments[s];
    for (uint64_t r = 0; r < segment.row_count(); ++r)
      add(segment.entity_id(r), static_cast<uint32_t>(rows_ + r));
    rows_ += segment.row_count();
  }
  covered_ = segments.size();
  return true;
}

}  // namespace tavrin::column_store
