// UuidDeltaTable: the in-memory delta of the uuid_to_int store, keyed by the
// 16 UUID bytes. For each key written since the base's generation it holds
//  - the delta map's entry: the latest value or a tombstone, and
//  - the key's history: generation tag -> value or tombstone, which as-of
//    reads consult.
// Put and remove write tag 0, so the history normally holds one entry per
// key, equal to the current one and kept as a state beside it; a key with
// records at other tags (a replayed log may carry them) keeps its whole
// history, tag 0 included, in a side map that is empty otherwise.
//
// Storage is one flat open-addressing array (linear probing, at most 3/4
// full) of 32-byte entries, two per cache line: a lookup is one hash and,
// typically, one cache line. Keys are never erased; a maintenance swap builds a
// new table. The hash is seeded per process so that chosen UUIDs cannot force
// long probe chains.
//
// Not thread-safe: the owning store guards it (readers shared, writers
// exclusive). Lookups do not allocate; apply() may rehash, which moves every
// entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/large_allocator.h"
#include "common/prefetch.h"
#include "id_mapping/uuid_to_int/uuid_to_int_delta_format.h"

namespace tavrin::id_mapping {

enum class DeltaState : uint8_t { kNone = 0, kValue = 1, kTombstone = 2 };

// A value (state kValue), a tombstone, or nothing (kNone).
struct DeltaValue {
  DeltaState state = DeltaState::kNone;
  uint64_t value = 0;  // the value bytes as a little-endian number

  static DeltaValue of(uint64_t v) { return {DeltaState::kValue, v}; }
  static DeltaValue tombstone() { return {DeltaState::kTombstone, 0}; }
  bool operator==(const DeltaValue&) const = default;
};

class UuidDeltaTable {
 public:
  UuidDeltaTable();
  UuidDeltaTable(UuidDeltaTable&&) noexcept;
  UuidDeltaTable& operator=(UuidDeltaTable&&) noexcept;
  UuidDeltaTable(const UuidDeltaTable&) = delete;
  UuidDeltaTable& operator=(const UuidDeltaTable&) = delete;
  ~UuidDeltaTable();

  // The delta map takes `v` for the key and its history takes `v` at `tag`.
  // REQUIRES: v.state != kNone.
  void apply(const UuidBytes& key, uint64_t tag, DeltaValue v);
  // A record: a put's value or a tombstone, at the record's tag.
  void apply(const DeltaRecord& record);
  // apply() of each record in turn, the state included, on the shared pool
  // when the list is long: the slot array is cut into ranges, each range
  // takes the records whose key starts its probe there, in list order, and
  // a record whose probe would leave its range is applied after all ranges,
  // in list order (a key starts every probe in one range, so its records
  // keep their order). Lists with a tag other than 0 go one by one.
  // `range_slots`: the slots of a range, a power of two.
  void apply_replayed(std::span<const DeltaRecord> records,
                      size_t range_slots = kReplayRangeSlots);
  static constexpr size_t kReplayRangeSlots = size_t{1} << 15;
  // Room for `keys` keys without a rehash (a replay of that many records).
  void reserve(size_t keys);

  // The delta map's entry (kNone when the key was not written).
  // Hints that a lookup of `key` comes soon: loads its first slot. Changes
  // nothing.
  void prefetch(std::span<const uint8_t, 16> key) const {
    hint_slot(key.data());
  }
  // Hints that apply(record) comes soon. Changes nothing.
  void prefetch_record(const DeltaRecord& record) const {
    hint_slot(record.key.data());
  }
  DeltaValue current(std::span<const uint8_t, 16> key) const {
    const Entry* e = find(key);
    return e ? DeltaValue{e->state, e->value} : DeltaValue{};
  }
  // The history entry with the greatest tag <= `generation` (kNone when the
  // key has none).
  DeltaValue as_of(std::span<const uint8_t, 16> key, uint64_t generation) const;

  // Keys in the delta map, tombstones included.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls visit(const UuidBytes& key, DeltaValue current) for every key, in
  // table order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for_each_in_slots(0, capacity_, visit);
  }
  // for_each over the table slots [first, end) only; slot_count() slots in
  // all. Disjoint ranges may be visited on several threads at once.
  template <class Visit>
  void for_each_in_slots(size_t first, size_t end, Visit&& visit) const {
    end = end < capacity_ ? end : capacity_;
    for (size_t i = first; i < end; ++i)
      if (slots_[i].state != DeltaState::kNone)
        visit(slots_[i].key, DeltaValue{slots_[i].state, slots_[i].value});
  }
  size_t slot_count() const { return capacity_; }

 private:
  struct Entry {
    UuidBytes key;
    uint64_t value;
    DeltaState state;  // kNone marks a free slot
    // History at tag 0 while `tagged` is false: this state, with `value`
    // (the last write was at tag 0). Once true, the whole history is in
    // tagged_.
    DeltaState tag0_state;
    bool tagged;
  };
  static_assert(sizeof(Entry) == 32);
  using TagHistory = std::map<uint64_t, DeltaValue>;
  struct KeyHash {
    size_t operator()(const UuidBytes& k) const;
  };

  // A full 64-bit finaliser (SplitMix64's): every input bit reaches the
  // low bits that the mask keeps.
  static uint64_t mix(uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
  }
  // Both halves of the key are mixed whole, so that keys which differ only
  // in a few bytes anywhere (a counter in the last bytes, as sequential ids
  // have) still spread over the table.
  size_t slot_of(const uint8_t* key) const {
    uint64_t a, b;
    std::memcpy(&a, key, 8);
    std::memcpy(&b, key + 8, 8);
    return static_cast<size_t>(mix(mix(a ^ seed_) ^ b)) & (capacity_ - 1);
  }
  // Prefetches the home slot of `key`.
  void hint_slot(const uint8_t* key) const {
    if (capacity_ != 0) prefetch_for_read(slots_.data() + slot_of(key));
  }
  const Entry* find(std::span<const uint8_t, 16> key) const {
    if (size_ == 0) return nullptr;
    const size_t mask = capacity_ - 1;
    for (size_t i = slot_of(key.data());; i = (i + 1) & mask) {
      const Entry& e = slots_[i];
      if (e.state == DeltaState::kNone) return nullptr;
      if (std::memcmp(e.key.data(), key.data(), 16) == 0) return &e;
    }
  }
  Entry& find_or_insert(const UuidBytes& key);
  void grow() { rehash(capacity_ == 0 ? kInitialCapacity : capacity_ * 2); }
  // Moves every entry into a new array of `capacity` slots.
  void rehash(size_t capacity);
  // Applies `record` (tag 0) if its probe from `home` meets its key or a
  // free slot before `end`; false when it would reach `end`. Counts a new
  // key in *added.
  bool apply_in_range(const DeltaRecord& record, size_t home, size_t end,
                      size_t* added);

  static constexpr size_t kInitialCapacity = 64;

  uint64_t seed_;
  // Huge pages where the array is large: a lookup far from the last one
  // then seldom misses the TLB, and filling the array faults once per 2 MiB.
  std::vector<Entry, TableAllocator<Entry>> slots_;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t size_ = 0;
  std::unordered_map<UuidBytes, TagHistory, KeyHash> tagged_;
};

}  // namespace tavrin::id_mapping
