// BinaryIdMapperIter: a walk over every live int of a mapper in ascending
// batches, bounded by the watermark at its creation (ints minted later are
// never visited). The native side of NativeBinaryIdMapperIter.
//
// Ownership: holds a shared reference to the mapper, which stays open while
// the iterator lives. Thread safety: one caller at a time (its JavaScript
// object's thread); the mapper itself may change meanwhile, and each int is
// looked up at the moment the walk reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {

class BinaryIdMapperIter {
 public:
  explicit BinaryIdMapperIter(std::shared_ptr<BinaryIdMapper> mapper)
      : mapper_(std::move(mapper)), range_end_(mapper_->next_int()) {}
  BinaryIdMapperIter(const BinaryIdMapperIter&) = delete;
  BinaryIdMapperIter& operator=(const BinaryIdMapperIter&) = delete;

  uint64_t cursor() const { return cursor_; }
  uint64_t range_end() const { return range_end_; }
  bool done() const { return cursor_ >= range_end_; }

  // nullopt once done. Otherwise scans the next min(batch, range end -
  // cursor) positions (one int_to_uuid lookup each), moves the cursor past
  // them and returns the live ints among them, ascending (possibly none).
  // A batch of 0 returns an empty list and leaves the cursor.
  std::optional<std::vector<uint64_t>> next_batch(uint32_t batch);

 private:
  std::shared_ptr<BinaryIdMapper> mapper_;
  const uint64_t range_end_;
  uint64_t cursor_ = 0;
};

}  // namespace tavrin::id_mapping
