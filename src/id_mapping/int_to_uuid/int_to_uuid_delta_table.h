// I2uDeltaTable: the int_to_uuid store's delta map, entity int -> UUID or
// tombstone. Ints are minted in order, so the delta's ints are mostly one
// dense run: those live in a dense run (16 bytes of UUID per int and two
// bits, live and present), indexed by the int's distance from the run's
// first int. Any other int (below the run, or so far beyond it that the run
// would be less than half full) goes to an open-addressing table.
//
// The table: entries are only inserted or replaced, never erased singly (a
// removal is a tombstone value; the whole table is cleared when a compaction
// folds it, and ints the run grows over move into the run), so probing is
// plain linear probing without deletion marks. An entry is 32 bytes, two per
// cache line; the home slot comes from a Fibonacci hash of the int.
//
// Most table lookups are for ints that only the base holds. A presence
// filter of one bit per eighth of a slot (1/32 of the table's memory, small
// enough to stay in cache) answers most of them without touching the table:
// a clear bit means the int is absent; a set bit means "probe".
//
// Not thread-safe: the store's mutex guards it.
#pragma once

#include <bit>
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
  bool present() const { return state != kEmpty; }
};
static_assert(sizeof(I2uDeltaEntry) == 32);

class I2uDeltaTable {
 public:
  I2uDeltaTable() = default;
  I2uDeltaTable(I2uDeltaTable&&) noexcept = default;
  I2uDeltaTable& operator=(I2uDeltaTable&&) noexcept = default;
  I2uDeltaTable(const I2uDeltaTable&) = delete;
  I2uDeltaTable& operator=(const I2uDeltaTable&) = delete;

  size_t size() const { return run_count_ + size_; }
  bool empty() const { return size() == 0; }

  // The entry of `entity_int`; state kEmpty when the delta has none.
  I2uDeltaEntry find(uint64_t entity_int) const {
    I2uDeltaEntry out;
    if (in_run(entity_int)) {
      const size_t k = static_cast<size_t>(entity_int - run_first_);
      if (bit(run_present_, k)) {
        out.entity_int = entity_int;
        out.uuid = run_uuids_[k];
        out.state = bit(run_live_, k) ? I2uDeltaEntry::kLive
                                      : I2uDeltaEntry::kTombstone;
      }
      return out;
    }
    if (size_ == 0) return out;
    const uint64_t h = hash(entity_int);
    const uint64_t b = h >> filter_shift_;
    if ((filter_[b >> 6] >> (b & 63) & 1) == 0) return out;
    for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
      const I2uDeltaEntry& e = slots_[i];
      if (e.state == I2uDeltaEntry::kEmpty) return out;
      if (e.entity_int == entity_int) return e;
    }
  }

  // Hints that find(entity_int) comes soon: loads its run slot, or its
  // filter word and first table slot. Changes nothing.
  void prefetch(uint64_t entity_int) const {
    if (in_run(entity_int)) {
      prefetch_for_read(&run_uuids_[entity_int - run_first_]);
      return;
    }
    if (slots_.empty()) return;
    const uint64_t h = hash(entity_int);
    const uint64_t b = h >> filter_shift_;
    prefetch_for_read(&filter_[b >> 6]);
    prefetch_for_read(&slots_[h >> shift_]);
  }

  // Inserts or replaces the entry of `entity_int`: live with `uuid`, or a
  // tombstone when `live` is false.
  void set(uint64_t entity_int, const durable::UuidBytes& uuid, bool live);
  // Room for about `entries` ints: the dense run a replay of that many
  // records starts takes that size at once (the table grows as it needs).
  void reserve(size_t entries);

  // Calls f(const I2uDeltaEntry&) for every entry: the run's in int order,
  // then the table's in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < run_present_.size(); ++w) {
      for (uint64_t bits = run_present_[w]; bits != 0; bits &= bits - 1) {
        const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        I2uDeltaEntry e;
        e.entity_int = run_first_ + k;
        e.uuid = run_uuids_[k];
        e.state = bit(run_live_, k) ? I2uDeltaEntry::kLive
                                    : I2uDeltaEntry::kTombstone;
        f(static_cast<const I2uDeltaEntry&>(e));
      }
    }
    if (size_ == 0) return;
    for (const I2uDeltaEntry& e : slots_)
      if (e.state != I2uDeltaEntry::kEmpty) f(e);
  }

  // Drops every entry and gives the memory back.
  void clear();

 private:
  static constexpr size_t kMinSlots = 16;
  static constexpr size_t kMinRun = 64;
  // Ints the run may grow over beyond twice its entries: a small store's
  // run is not held to half full.
  static constexpr uint64_t kRunSlack = 4096;

  // Filter bits per slot (a power of two).
  static constexpr unsigned kFilterBitsPerSlotLog2 = 3;

  static uint64_t hash(uint64_t entity_int) {
    return entity_int * 0x9E3779B97F4A7C15ull;
  }
  static bool bit(const std::vector<uint64_t>& words, size_t k) {
    return (words[k >> 6] >> (k & 63)) & 1;
  }
  bool in_run(uint64_t entity_int) const {
    return entity_int - run_first_ < run_uuids_.size();
  }
  void mark(uint64_t h) {
    const uint64_t b = h >> filter_shift_;
    filter_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  // Whether the run may grow to take `entity_int`, and then grows it.
  bool grow_run_to(uint64_t entity_int);
  void set_in_run(size_t k, const durable::UuidBytes& uuid, bool live);
  void set_in_table(uint64_t entity_int, const durable::UuidBytes& uuid,
                    bool live);
  void rehash(size_t slots);

  // The dense run: ints [run_first_, run_first_ + run_uuids_.size()).
  uint64_t run_first_ = 0;
  std::vector<durable::UuidBytes> run_uuids_;  // zero where not live
  std::vector<uint64_t> run_present_;          // one bit per int
  std::vector<uint64_t> run_live_;             // one bit per int
  size_t run_count_ = 0;                       // present ints of the run
  size_t run_hint_ = 0;                        // reserve()'s, for a new run

  // The table of the other ints.
  std::vector<I2uDeltaEntry> slots_;
  std::vector<uint64_t> filter_;  // slots x 8 bits
  size_t size_ = 0;
  uint64_t table_min_ = 0;  // the least and greatest int the table holds
  uint64_t table_max_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;         // 64 - log2(slots)
  unsigned filter_shift_ = 64;  // 64 - log2(filter bits)
};

}  // namespace tavrin::id_mapping
