#include "id_mapping/mapper/binary_id_mapper_iter.h"

#include <algorithm>

namespace tavrin::id_mapping {

std::optional<std::vector<uint64_t>> BinaryIdMapperIter::next_batch(
    uint32_t batch) {
  if (done()) return std::nullopt;
  // range_end_ > cursor_ here, so the window's end cannot overflow.
  const uint64_t end =
      cursor_ + std::min<uint64_t>(batch, range_end_ - cursor_);
  std::vector<uint64_t> live;
  mapper_->scan_live_ints(cursor_, end, live);
  cursor_ = end;
  return live;
}

}  // namespace tavrin::id_mapping
