// Slot maps: the entity int of every slot of an index (SlotMap, the forward
// "slotmap" file) and the slot of every entity int (SlotRev, the reverse
// "slotrev" file). Both files are written once, whole, beside the index and
// renamed into place; readers map them read-only and look up in constant
// time without copying.
//
// Handles are immutable after open: any number of threads may read them at
// once. Each owns its map and releases it when it dies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/coding.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "vector/errors.h"
#include "vector/slot_map/slot_map_format.h"

namespace tavrin::vector {

// Writes the forward map of `ints` (the entity int of slot i at i) to
// `path`: path + ".tmp" written, synced, renamed over `path` and the
// directory synced; durable once it returns. Io on any failure (before the
// rename the target keeps its previous content; a failed directory sync
// comes after it).
std::optional<SlotMapError> write_slot_map(durable::FileSystem& fs,
                                           const std::string& path,
                                           std::span<const uint64_t> ints);

// Writes the reverse map of the same list: count = largest int + 1 (1 for an
// empty list), entry e = i + 1 for the last slot i that holds e, 0 where no
// slot does. Only the pages that hold entries are written; the rest of the
// file stays sparse. Io when an int exceeds kReverseMaxInt (the file would
// be absurdly large, or its length would wrap) and on any I/O failure.
std::optional<SlotMapError> write_slot_rev(durable::FileSystem& fs,
                                           const std::string& path,
                                           std::span<const uint64_t> ints);

class SlotMap {
 public:
  // Maps the forward map at `path` and checks, in this order: TooSmall
  // (before any map), BadMagic, BadVersion, CountMismatch (count !=
  // expected_count, the index's node count), Truncated; Io when the file
  // cannot be opened, sized or mapped. Longer files are accepted.
  static Result<SlotMap, SlotMapError> open(durable::FileSystem& fs,
                                            const std::string& path,
                                            uint64_t expected_count);

  uint64_t count() const { return count_; }
  // The entity int of `slot`, or nothing when slot >= count.
  std::optional<uint64_t> int_of(uint64_t slot) const {
    if (slot >= count_) return std::nullopt;
    return load_u64(base_ + kSlotMapHeaderSize + slot * kForwardEntrySize);
  }
  // All count entries, slot order (the map is page-aligned: offset 64 is
  // 8-byte aligned).
  std::span<const uint64_t> entries() const {
    return {reinterpret_cast<const uint64_t*>(base_ + kSlotMapHeaderSize),
            static_cast<size_t>(count_)};
  }

 private:
  SlotMap(std::unique_ptr<durable::MappedRegion> region, uint64_t count)
      : region_(std::move(region)), base_(region_->data()), count_(count) {}

  std::unique_ptr<durable::MappedRegion> region_;
  const std::byte* base_;
  uint64_t count_;
};

class SlotRev {
 public:
  // Maps the reverse map at `path`: the same checks as SlotMap::open with
  // magic "SLTR" and no expected count; Truncated also when the length the
  // count requires does not fit 64 bits.
  static Result<SlotRev, SlotMapError> open(durable::FileSystem& fs,
                                            const std::string& path);

  uint64_t count() const { return count_; }
  // The slot that holds entity int `value`, or nothing.
  std::optional<uint32_t> slot_of(uint64_t value) const {
    if (value >= count_) return std::nullopt;
    const uint32_t entry =
        load_u32(base_ + kSlotMapHeaderSize + value * kReverseEntrySize);
    if (entry == 0) return std::nullopt;
    return entry - 1;
  }

 private:
  SlotRev(std::unique_ptr<durable::MappedRegion> region, uint64_t count)
      : region_(std::move(region)), base_(region_->data()), count_(count) {}

  std::unique_ptr<durable::MappedRegion> region_;
  const std::byte* base_;
  uint64_t count_;
};

}  // namespace tavrin::vector
