#include "id_mapping/int_to_uuid/int_to_uuid_delta_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin::id_mapping {

void I2uDeltaTable::set(uint64_t entity_int, const durable::UuidBytes& uuid,
                        bool live) {
  // Keep the load at or below 3/4 counting the entry about to be added.
  if ((size_ + 1) * 4 > slots_.size() * 3)
    rehash(slots_.empty() ? kMinSlots : slots_.size() * 2);
  const uint64_t h = hash(entity_int);
  size_t i = h >> shift_;
  while (slots_[i].state != I2uDeltaEntry::kEmpty &&
         slots_[i].entity_int != entity_int)
    i = (i + 1) & mask_;
  I2uDeltaEntry& e = slots_[i];
  if (e.state == I2uDeltaEntry::kEmpty) {
    ++size_;
    mark(h);
  }
  e.entity_int = entity_int;
  if (live) {
    e.uuid = uuid;
    e.state = I2uDeltaEntry::kLive;
  } else {
    e.uuid = {};
    e.state = I2uDeltaEntry::kTombstone;
  }
}

void I2uDeltaTable::reserve(size_t entries) {
  size_t slots = std::max(slots_.size(), kMinSlots);
  while (entries * 4 > slots * 3) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

void I2uDeltaTable::clear() {
  std::vector<I2uDeltaEntry>().swap(slots_);
  std::vector<uint64_t>().swap(filter_);
  size_ = 0;
  mask_ = 0;
  shift_ = 64;
  filter_shift_ = 64;
}

void I2uDeltaTable::rehash(size_t slots) {
  std::vector<I2uDeltaEntry> old = std::move(slots_);
  slots_.assign(slots, I2uDeltaEntry{});
  mask_ = slots - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  filter_shift_ = shift_ - kFilterBitsPerSlotLog2;
  // slots x 8 bits, in 64-bit words (kMinSlots keeps this whole).
  filter_.assign((slots << kFilterBitsPerSlotLog2) / 64, 0);
  for (const I2uDeltaEntry& e : old) {
    if (e.state == I2uDeltaEntry::kEmpty) continue;
    const uint64_t h = hash(e.entity_int);
    size_t i = h >> shift_;
    while (slots_[i].state != I2uDeltaEntry::kEmpty) i = (i + 1) & mask_;
    slots_[i] = e;
    mark(h);
  }
}

}  // namespace tavrin::id_mapping
