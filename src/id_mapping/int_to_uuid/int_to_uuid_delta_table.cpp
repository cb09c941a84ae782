/*
 * Holds the newest value of each int in one of two places: a dense run of arrays indexed by int -
 * run_first_, or an open-addressed hash table for ints outside it. A write goes to the run if the
 * run covers the int or can grow to it, and otherwise to the table. When the run grows over ints
 * held in the table, they move, so no int is in both.
 */
#include "id_mapping/int_to_uuid/int_to_uuid_delta_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin::id_mapping {

void I2uDeltaTable::set(uint64_t entity_int, const durable::UuidBytes& uuid,
                        bool live) {
  if (in_run(entity_int) || grow_run_to(entity_int)) {
    set_in_run(static_cast<size_t>(entity_int - run_first_), uuid, live);
    return;
  }
  set_in_table(entity_int, uuid, live);
}

void I2uDeltaTable::set_in_run(size_t k, const durable::UuidBytes& uuid,
                               bool live) {
  const uint64_t b = uint64_t{1} << (k & 63);
  // Counts an int once, tombstones included, since run_count_ decides how far the run may grow.
  // For k = 130 the bit is number 2 of word 2.
  if ((run_present_[k >> 6] & b) == 0) {
    run_present_[k >> 6] |= b;
    ++run_count_;
  }
  if (live) {
    run_uuids_[k] = uuid;
    run_live_[k >> 6] |= b;
  } else {
    run_uuids_[k] = {};
    run_live_[k >> 6] &= ~b;
  }
}

// True means the run now covers `entity_int`. The first int ever set fixes run_first_, so lower
// ints go to the table until clear().
bool I2uDeltaTable::grow_run_to(uint64_t entity_int) {
  const size_t old_size = run_uuids_.size();
  uint64_t size;
  if (old_size == 0) {
    run_first_ = entity_int;
    run_count_ = 0;
    size = std::max<uint64_t>(run_hint_, kMinRun);
  } else {
    // Only upwards, and only while the run stays at least half full.
    if (entity_int < run_first_) return false;
    const uint64_t distance = entity_int - run_first_;
    if (distance >= 2 * (uint64_t{run_count_} + 1) + kRunSlack) return false;
    // Growing by half keeps repeated appends cheap: from 1000 entries, a distance of 1200 gives
    // max(1500, 1201) = 1500.
    size = std::max<uint64_t>(old_size + old_size / 2, distance + 1);
  }
  // The run's last int is at most UINT64_MAX.
  if (run_first_ != 0) size = std::min(size, UINT64_MAX - run_first_ + 1);
  run_uuids_.resize(static_cast<size_t>(size));
  run_present_.resize(static_cast<size_t>((size + 63) / 64));
  run_live_.resize(run_present_.size());

  // Ints of the table that the run now covers move into it.
  if (size_ != 0 && table_max_ >= run_first_ + old_size &&
      table_min_ <= run_first_ + (size - 1)) {
    // The table is rebuilt rather than emptied slot by slot, because a hole in a probe chain would
    // hide the entries behind it.
    std::vector<I2uDeltaEntry> kept;
    std::vector<I2uDeltaEntry> moved;
    for (const I2uDeltaEntry& e : slots_) {
      if (e.state == I2uDeltaEntry::kEmpty) continue;
      (in_run(e.entity_int) ? moved : kept).push_back(e);
    }
    if (!moved.empty()) {
      for (const I2uDeltaEntry& e : moved)
        set_in_run(static_cast<size_t>(e.entity_int - run_first_), e.uuid,
                   e.live());
      const size_t slots = slots_.size();
      // Emptied first so that rehash() carries nothing over; size_ = 0 also makes the next insert
      // restart table_min_ and table_max_.
      std::vector<I2uDeltaEntry>().swap(slots_);
      size_ = 0;
      rehash(slots);
      for (const I2uDeltaEntry& e : kept)
        set_in_table(e.entity_int, e.uuid, e.live());
    }
  }
  return true;
}

void I2uDeltaTable::set_in_table(uint64_t entity_int,
                                 const durable::UuidBytes& uuid, bool live) {
  // Keep the load at or below 3/4 counting the entry about to be added.
  if ((size_ + 1) * 4 > slots_.size() * 3)
    rehash(slots_.empty() ? kMinSlots : slots_.size() * 2);
  const uint64_t h = hash(entity_int);
  size_t i = h >> shift_;
  // Ends because the load limit leaves empty slots: with 64 slots, the 49th entry (196 > 192)
  // doubles the table first.
  while (slots_[i].state != I2uDeltaEntry::kEmpty &&
         slots_[i].entity_int != entity_int)
    i = (i + 1) & mask_;
  I2uDeltaEntry& e = slots_[i];
  if (e.state == I2uDeltaEntry::kEmpty) {
    if (size_ == 0) {
      table_min_ = entity_int;
      table_max_ = entity_int;
    }
    table_min_ = std::min(table_min_, entity_int);
    table_max_ = std::max(table_max_, entity_int);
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

// Allocates nothing: the hint sizes the run when its first int arrives, so a call after that has
// no effect on the run.
void I2uDeltaTable::reserve(size_t entries) {
  run_hint_ = std::max(run_hint_, entries);
}

// Swapping with empty vectors releases their memory, which vector::clear() would keep.
void I2uDeltaTable::clear() {
  run_first_ = 0;
  std::vector<durable::UuidBytes>().swap(run_uuids_);
  std::vector<uint64_t>().swap(run_present_);
  std::vector<uint64_t>().swap(run_live_);
  run_count_ = 0;
  run_hint_ = 0;
  std::vector<I2uDeltaEntry>().swap(slots_);
  std::vector<uint64_t>().swap(filter_);
  size_ = 0;
  mask_ = 0;
  shift_ = 64;
  filter_shift_ = 64;
}

// REQUIRES: `slots` is a power of two, for the mask and the shift. With 64 slots the shift is 58,
// so the top 6 hash bits choose the slot, and the filter has 512 bits in 8 words.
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
    // The ints are distinct, so the first empty slot will do without comparing keys.
    size_t i = h >> shift_;
    while (slots_[i].state != I2uDeltaEntry::kEmpty) i = (i + 1) & mask_;
    slots_[i] = e;
    mark(h);
  }
}

}  // namespace tavrin::id_mapping
