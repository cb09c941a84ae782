/*
 * Presents surviving vectors of an existing index and a buffer of new ones as a single run of node
 * numbers. The factory checks all its inputs before it builds the entry list, and lookups then go
 * through that list to the right storage. Vectors are mostly borrowed, not copied: the delta
 * buffer, and the index file when its section is aligned, must outlive the source.
 */
#include "vector/rebuild/merged_source.h"

#include "common/fatal.h"

namespace tavrin::vector {
namespace {

using enum VectorErrorTraits::Kind;

VamanaBuildError config(const char* text) {
  return VamanaBuildError(kConfig, text);
}

}  // namespace

Result<MergedVectorSource, VamanaBuildError> MergedVectorSource::make(
    const DkanFile* existing, std::span<const uint32_t> live_old_slots,
    const std::vector<float>* delta, uint32_t delta_count, uint32_t dim) {
  if (dim == 0) return VamanaBuildError(kZeroDim);
  if (existing) {
    const DiskAnnHeader& h = existing->header();
    if (h.dim != dim)
      return config("existing index dim does not match requested dim");
    for (uint32_t slot : live_old_slots)
      if (slot >= h.n)
        return config(
            "live_old_slots contains a slot outside the existing index");
  } else if (!live_old_slots.empty()) {
    return config("live_old_slots is non-empty but existing is None");
  }
  if (!delta) {
    // A missing buffer is accepted when the count is 0; a buffer that is present must match the
    // count exactly, with the product taken in 64 bits so that it cannot wrap.
    if (delta_count > 0)
      return config("delta_count > 0 but delta buffer is None");
  } else if (delta->size() != uint64_t{dim} * delta_count) {
    return config("delta buffer size does not match delta_count * dim");
  }
  if (live_old_slots.empty() && delta_count == 0)
    return VamanaBuildError(kEmptySource);

  MergedVectorSource source;
  source.dim_ = dim;
  source.delta_ = delta;
  source.entries_.reserve(live_old_slots.size() + delta_count);
  // Old slots come first, then the delta: slots {4, 7} and two new vectors give nodes 0 and 1 for
  // the slots and 2 and 3 for the delta.
  for (uint32_t slot : live_old_slots)
    source.entries_.push_back({Kind::kExisting, slot});
  for (uint32_t j = 0; j < delta_count; ++j)
    source.entries_.push_back({Kind::kDelta, j});

  if (existing && !live_old_slots.empty()) {
    const std::byte* section = existing->vectors_bytes().data();
    if (reinterpret_cast<uintptr_t>(section) % alignof(float) == 0) {
      source.existing_ = reinterpret_cast<const float*>(section);
    } else {
      // The section follows n * m code bytes, so it can start unaligned;
      // floats are never read through a misaligned pointer.
      source.gathered_.resize(live_old_slots.size() * uint64_t{dim});
      for (size_t i = 0; i < live_old_slots.size(); ++i)
        existing->copy_vector(live_old_slots[i],
                              source.gathered_.data() + i * uint64_t{dim});
    }
  }
  return source;
}

const float* MergedVectorSource::vector(uint64_t i) const {
  TAVRIN_CHECK(i < entries_.size(),
               "MergedVectorSource: node index out of range");
  const Entry& e = entries_[i];
  if (e.kind == Kind::kExisting) {
    // The mapped section is indexed by old slot number, but the gathered copy by node number,
    // which works because existing entries fill the first positions in the same order as the copy.
    if (existing_) return existing_ + uint64_t{e.index} * dim_;
    TAVRIN_CHECK(!gathered_.empty(),
                 "MergedVectorSource::Existing requires `existing` to be set");
    return gathered_.data() + i * dim_;
  }
  TAVRIN_CHECK(delta_ != nullptr,
               "MergedVectorSource::Delta requires `delta` to be set");
  // Checked again on each lookup because the buffer belongs to the caller and its size is not
  // fixed by the earlier check.
  TAVRIN_CHECK((uint64_t{e.index} + 1) * dim_ <= delta_->size(),
               "MergedVectorSource: delta range out of bounds");
  return delta_->data() + uint64_t{e.index} * dim_;
}

}  // namespace tavrin::vector
