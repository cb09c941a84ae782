// MergedVectorSource: the vectors of a rebuild, node by node: first the
// stored vectors of chosen slots of an existing index (read where they lie
// in its map), then new vectors held in memory.
//
// Thread safety: vector() may run on many threads at once (the build's
// parallel stages); the source is immutable after make().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/status.h"
#include "vector/errors.h"
#include "vector/index_file/dkan_file.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

class MergedVectorSource final : public VectorSource {
 public:
  enum class Kind : uint8_t { kExisting, kDelta };
  struct Entry {
    Kind kind;
    uint32_t index;  // old slot, or position among the new vectors
  };

  // Checks, in this order: dim 0 (ZeroDim); with `existing`, its dimension
  // ("existing index dim does not match requested dim") and every live slot
  // below its node count ("live_old_slots contains a slot outside the
  // existing index"); without it, no live slots ("live_old_slots is
  // non-empty but existing is None"); without `delta`, delta_count 0
  // ("delta_count > 0 but delta buffer is None"); with it, dim * delta_count
  // floats ("delta buffer size does not match delta_count * dim"); at least
  // one entry (EmptySource). The texts of the middle checks are Config
  // errors. Node i < live_old_slots.size() is old slot live_old_slots[i];
  // node L + j is new vector j. A repeated old slot is two nodes.
  //
  // `existing` and `delta` are borrowed and must outlive the source. Old
  // vectors are read in place when the index's vector section is aligned
  // for floats; otherwise the listed ones are copied once.
  static Result<MergedVectorSource, VamanaBuildError> make(
      const DkanFile* existing, std::span<const uint32_t> live_old_slots,
      const std::vector<float>* delta, uint32_t delta_count, uint32_t dim);

  uint64_t count() const override { return entries_.size(); }
  uint64_t dim() const override { return dim_; }
  const float* vector(uint64_t i) const override;

  std::span<const Entry> entries() const { return entries_; }

 private:
  MergedVectorSource() = default;

  std::vector<Entry> entries_;
  const float* existing_ = nullptr;  // the old vector section, slot order
  // Without an aligned section: the old vectors of the live slots, node
  // order (nodes 0 .. L-1).
  std::vector<float> gathered_;
  const std::vector<float>* delta_ = nullptr;
  uint64_t dim_ = 0;
};

}  // namespace tavrin::vector
