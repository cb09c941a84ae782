// An open-addressing table of entry numbers. Each slot holds the number of an
// entry stored elsewhere (EntityEntryArena) and the low 32 bits of its key's
// hash; linear probing, backward-shift deletion (no tombstones under
// remove/assign churn). A probe compares the stored hash bits and calls the
// caller's key test only on a match, and growth and deletion use the stored
// bits alone, so the table never reads the entries on those paths. A slot is
// 8 bytes: a lookup usually reads one cache line of slots and one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/fatal.h"

namespace tavrin::id_mapping {

// Not thread-safe. Entry numbers must be below kNone.
class EntryIndexTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  EntryIndexTable() = default;
  EntryIndexTable(EntryIndexTable&&) noexcept = default;
  EntryIndexTable& operator=(EntryIndexTable&&) noexcept = default;
  EntryIndexTable(const EntryIndexTable&) = delete;
  EntryIndexTable& operator=(const EntryIndexTable&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

  // Grows the table so that `n` entries fit without a rehash.
  void reserve(size_t n) {
    size_t want = kMinCapacity;
    while (want - want / 4 < n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // Empties the table and keeps its room.
  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s = Slot{};
    size_ = 0;
  }

  // The entry whose stored hash bits match `hash` and for which
  // is_key(entry) holds, or kNone.
  template <class IsKey>
  uint32_t find(uint64_t hash, IsKey&& is_key) const {
    const size_t i = locate(hash, is_key);
    return i == kNoSlot ? kNone : slots_[i].entry;
  }

  // REQUIRES: no entry with this key is in the table.
  void insert(uint64_t hash, uint32_t entry) {
    if (size_ + 1 > slots_.size() - slots_.size() / 4)
      rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2);
    place(static_cast<uint32_t>(hash), entry);
    ++size_;
  }

  // Puts `entry` under its key: replaces and returns the entry that held the
  // key, or inserts and returns kNone.
  template <class IsKey>
  uint32_t insert_or_replace(uint64_t hash, uint32_t entry, IsKey&& is_key) {
    const size_t i = locate(hash, is_key);
    if (i == kNoSlot) {
      insert(hash, entry);
      return kNone;
    }
    const uint32_t previous = slots_[i].entry;
    slots_[i].entry = entry;
    return previous;
  }

  // Removes the key's entry from the table and returns it, or kNone.
  template <class IsKey>
  uint32_t erase(uint64_t hash, IsKey&& is_key) {
    size_t i = locate(hash, is_key);
    if (i == kNoSlot) return kNone;
    const uint32_t removed = slots_[i].entry;
    const size_t mask = slots_.size() - 1;
    // Pull later slots of the run into the hole while their home lies at or
    // before it.
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (slots_[j].entry == kNone) break;
      const size_t home = slots_[j].hash32 & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return removed;
  }

  // Calls fn(entry) for every entry, in table order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& s : slots_)
      if (s.entry != kNone) fn(s.entry);
  }

  // Hints the CPU to fetch the slots where a probe for `hash` starts.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty())
      __builtin_prefetch(
          &slots_[static_cast<uint32_t>(hash) & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    uint32_t entry = kNone;
    uint32_t hash32 = 0;
  };
  static constexpr size_t kMinCapacity = 16;
  static constexpr size_t kMaxCapacity = size_t{1} << 32;  // hash32 homes
  static constexpr size_t kNoSlot = ~size_t{0};

  template <class IsKey>
  size_t locate(uint64_t hash, IsKey& is_key) const {
    if (size_ == 0) return kNoSlot;
    const auto h = static_cast<uint32_t>(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == kNone) return kNoSlot;
      if (s.hash32 == h && is_key(s.entry)) return i;
    }
  }

  void place(uint32_t hash32, uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash32 & mask;
    while (slots_[i].entry != kNone) i = (i + 1) & mask;
    slots_[i] = Slot{entry, hash32};
  }

  void rehash(size_t capacity) {
    TAVRIN_CHECK(capacity <= kMaxCapacity, "EntryIndexTable: too many entries");
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old)
      if (s.entry != kNone) place(s.hash32, s.entry);
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tavrin::id_mapping
