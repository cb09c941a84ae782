/*
 * Keeps a field's cached map from entities to segment rows current. of() drops a cache built for
 * another segments version, then add_segments() numbers just the segments past covered_, and
 * segment_of() turns a global number back into its segment.
 */
#include "column_store/entity_index.h"

#include <algorithm>

namespace tavrin::column_store {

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
  // The last base not above the number wins, which steps over empty segments: with bases 0, 5, 5,
  // 9, number 5 belongs to segment 2.
  auto it = std::upper_bound(base_.begin(), base_.end(), uint64_t{global});
  return static_cast<size_t>(it - base_.begin()) - 1;
}

bool EntityIndex::add_segments(const FieldColumns& f) {
  const auto segments = f.segments();
  uint64_t rows = numbered_;
  uint64_t max_entity = 0;
  for (size_t s = covered_; s < segments.size(); ++s) {
    rows += segments[s]->row_count();
    // Checked before anything is added, so a refusal leaves the index unchanged.
    if (rows > RowIndex::kMaxPositions) return false;
    for (uint64_t r = 0; r < segments[s]->row_count(); ++r)
      max_entity = std::max(max_entity, segments[s]->entity_id(r));
  }
  // Must precede add(), which writes the flat array without a bounds check.
  rows_.prepare(max_entity, rows);
  for (size_t s = covered_; s < segments.size(); ++s) {
    base_.push_back(numbered_);
    const ColumnSegment& segment = *segments[s];
    for (uint64_t r = 0; r < segment.row_count(); ++r)
      rows_.add(segment.entity_id(r), static_cast<uint32_t>(numbered_ + r));
    numbered_ += segment.row_count();
  }
  covered_ = segments.size();
  return true;
}

}  // namespace tavrin::column_store
