// FlatSnapshot: a copy of an id store's delta taken at the start of a
// maintenance pass, so that the new base can be built without the store's
// lock. A fixed number of 32-byte records in an anonymous private memory
// mapping (not the heap: a delta of millions of entries is one mapping,
// returned whole to the system at the end of the pass).
//
// Record layout, chosen so that comparing records byte by byte orders them
// by key:
//   uuid_to_int:  key[16] | value u64 LE | present u8 | zero[7]
//   int_to_uuid:  int u64 BE | uuid[16]  | present u8 | zero[7]
// present is 1 for a value and 0 for a tombstone. A store whose key and value
// need more than 24 bytes puts present later (snapshot_present's `at`).
//
// A pass maps it before taking the store's lock with some room to spare
// (maintenance_pass.h, snapshot_room) and fills it under the lock.
//
// Ownership: move-only; destruction unmaps. Not thread-safe: one pass fills,
// sorts and reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/status.h"
#include "durable/uuid_text.h"

namespace tavrin::durable::shadow_store {

inline constexpr size_t kSnapshotRecordSize = 32;
inline constexpr size_t kSnapshotPresentAt = 24;

using SnapshotRecord = std::array<uint8_t, kSnapshotRecordSize>;

// Whether a record is a value (1 at `at`, the store's present byte) or a
// tombstone.
inline bool snapshot_present(const uint8_t* record,
                             size_t at = kSnapshotPresentAt) {
  return record[at] == 1;
}

class FlatSnapshot {
 public:
  // Maps room for `capacity` records; no mapping for 0. With `prefault`,
  // the pages are faulted in by the mapping call itself (a caller about to
  // fill the snapshot under a lock maps it before taking the lock). An
  // io_error when the size overflows or the mapping is refused.
  static Result<FlatSnapshot> create(uint64_t capacity, bool prefault = false);

  FlatSnapshot() = default;
  FlatSnapshot(FlatSnapshot&& other) noexcept;
  FlatSnapshot& operator=(FlatSnapshot&& other) noexcept;
  FlatSnapshot(const FlatSnapshot&) = delete;
  FlatSnapshot& operator=(const FlatSnapshot&) = delete;
  ~FlatSnapshot();

  // Appends a record. Past the capacity the process ends ("FlatSnapshot
  // overflow: capacity <c> records, push #<n>"): the capacity is the delta's
  // entry count under the same lock, so an overflow is an engine bug.
  void push(const SnapshotRecord& record);

  // Sorts the records ascending by all 32 bytes (keys are unique, so this is
  // key order).
  void sort();

  // The record whose first key.size() bytes equal `key` (16 bytes for
  // uuid_to_int, the 8 big-endian int bytes for int_to_uuid), or nullptr.
  // REQUIRES: sort() was called; key.size() is 8 or 16.
  const uint8_t* find(std::span<const uint8_t> key) const;

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  // REQUIRES: i < size().
  const uint8_t* record(uint64_t i) const {
    return data_ + i * kSnapshotRecordSize;
  }

 private:
  void release();

  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tavrin::durable::shadow_store
