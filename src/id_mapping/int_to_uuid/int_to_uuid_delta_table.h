// I2uDeltaTable: the int_to_uuid store's delta map, entity int -> UUID or
// tombstone, as an open-addressing table. Entries are only inserted or
// replaced, never erased (a removal is a tombstone value; the whole table is
// cleared when a compaction folds it), so probing is plain linear probing
// without deletion marks. An entry is 32 bytes, two per cache line; the
// home slot comes from a Fibonacci hash of the int, which spreads the dense
// ints of a store evenly.
//
// Most lookups are for ints that only the base holds. A presence filter of
// one bit per eighth of a slot (1/32 of the table's memory, small enough to
// stay in cache) answers most of them without touching the table: a clear
// bit means the int is absent; a set bit means "probe".
//
// Not thread-safe: the store's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/prefetch.h"
#include "durable/uuid_text.h"

namespace tavrin::id_mapping {

// One delta entry: the newest write of an int.
struct I2uDeltaEntry {
  uint64_t entity_int = 0;
  durable::UuidBytes uuid{};  // zero for a tombstone
  uint8_t state = 0;          // kEmpty, kTombstone or kLive
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kTombstone = 1;
  static constexpr uint8_t kLive = 2;
  bool live() const { return state == kLive; }
};
static_assert(sizeof(I2uDeltaEntry) == 32);

class I2uDeltaTable {
 public:
  I2uDeltaTable() = default;
  I2uDeltaTable(I2uDeltaTable&&) noexcept = default;
  I2uDeltaTable& operator=(I2uDeltaTable&&) noexcept = default;
  I2uDeltaTable(const I2uDeltaTable&) = delete;
  I2uDeltaTable& operator=(const I2uDeltaTable&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry of `entity_int`, or nullptr. Valid until the next set().
  const I2uDeltaEntry* find(uint64_t entity_int) const {
    if (size_ == 0) return nullptr;
    const uint64_t h = hash(entity_int);
    const uint64_t bit = h >> filter_shift_;
    if ((filter_[bit >> 6] >> (bit & 63) & 1) == 0) return nullptr;
    for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
      const I2uDeltaEntry& e = slots_[i];
      if (e.state == I2uDeltaEntry::kEmpty) return nullptr;
      if (e.entity_int == entity_int) return &e;
    }
  }

  // Hints that find(entity_int) comes soon: loads its filter word and first
  // slot. Changes nothing.
  void prefetch(uint64_t entity_int) const {
    if (slots_.empty()) return;
    const uint64_t h = hash(entity_int);
    const uint64_t bit = h >> filter_shift_;
    prefetch_for_read(&filter_[bit >> 6]);
    prefetch_for_read(&slots_[h >> shift_]);
  }

  // Inserts or replaces the entry of `entity_int`: live with `uuid`, or a
  // tombstone when `live` is false.
  void set(uint64_t entity_int, const durable::UuidBytes& uuid, bool live);
  // Room for `entries` entries without a rehash.
  void reserve(size_t entries);

  // Calls f(const I2uDeltaEntry&) for every entry, in slot order.
  template <class F>
  void for_each(F&& f) const {
    if (size_ == 0) return;
    for (const I2uDeltaEntry& e : slots_)
      if (e.state != I2uDeltaEntry::kEmpty) f(e);
  }

  // Drops every entry and gives the memory back.
  void clear();

 private:
  static constexpr size_t kMinSlots = 16;

  // Filter bits per slot (a power of two).
  static constexpr unsigned kFilterBitsPerSlotLog2 = 3;

  static uint64_t hash(uint64_t entity_int) {
    return entity_int * 0x9E3779B97F4A7C15ull;
  }
  void mark(uint64_t h) {
    const uint64_t bit = h >> filter_shift_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  void rehash(size_t slots);

  std::vector<I2uDeltaEntry> slots_;
  std::vector<uint64_t> filter_;  // slots x 8 bits
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;         // 64 - log2(slots)
  unsigned filter_shift_ = 64;  // 64 - log2(filter bits)
};

}  // namespace tavrin::id_mapping
