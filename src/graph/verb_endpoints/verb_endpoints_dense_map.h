// DenseVerbEndpointsMap: the in-memory backing's map from verb int to
// endpoints. The verb-id namespace mints verb ints densely from 0, so they
// live in a slot array indexed by verb int (one memory access per lookup);
// an int far beyond the array's range goes to a hash map instead, so that a
// few sparse ints never cost memory proportional to their value.
//
// A slot holds one verb's endpoints in 16 bytes, so that a lookup touches
// one cache line; endpoints whose ints are too large for it (a source int of
// 2^56 or more, a target int of 2^63 or more) live in the hash map, and
// their slot says so.
//
// Invariant: an int below slot_count() lives in the array, or, when its
// endpoints do not fit a slot, in the hash map with its slot marked; any
// other int lives only in the hash map. The array's range grows by doubling
// when a put lands past its end and the grown range stays within a few
// slots per present entry (kMinSlots at least); growing moves the hash
// map's entries that fall in the new range into the array (or marks their
// slots). It never shrinks.
//
// The array is kept in chunks of kMinSlots slots, each allocated when a
// slot of it is first written: the range doubles, but the memory grows by
// one chunk at a time, and a growth copies nothing.
//
// Not thread-safe: the backing holds its mutex around every call.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::graph {

class DenseVerbEndpointsMap {
 public:
  // The array never needs to be refused below this many slots.
  static constexpr uint64_t kMinSlots = 4096;

  // The endpoints of `verb_int`, or nothing.
  std::optional<VerbEndpoints> find(uint64_t verb_int) const {
    if (verb_int < slot_count_) {
      const Slot* slot = slot_if_allocated(verb_int);
      if (slot == nullptr) return std::nullopt;
      if (slot->present()) return slot->endpoints();
      if (!slot->elsewhere()) return std::nullopt;
    }
    return find_sparse(verb_int);
  }

  // find of each of `verbs`, in order, into `out` (replaced). The array's
  // slots are prefetched a few verbs ahead: a batch's verbs are scattered
  // over the array, so each lookup is otherwise a serial cache miss.
  void find_many(std::span<const uint64_t> verbs,
                 std::vector<std::optional<VerbEndpoints>>* out) const;
  // Inserts or replaces the endpoints of `verb_int`.
  void insert_or_assign(uint64_t verb_int, const VerbEndpoints& endpoints);
  // Removes `verb_int`; whether it was present.
  bool erase(uint64_t verb_int);
  // Present entries.
  uint64_t size() const { return size_; }
  // Ints below this live in the array.
  uint64_t slot_count() const { return slot_count_; }

 private:
  // `low` = source int | verb type << 56; `high` = target int | 1 << 63
  // (present). An empty slot is all zero; a slot whose endpoints live in the
  // hash map has `high` zero and `low` kElsewhere. 16-byte aligned: a slot
  // never straddles two cache lines.
  struct alignas(16) Slot {
    static constexpr uint64_t kPresent = uint64_t{1} << 63;
    static constexpr uint64_t kSourceLimit = uint64_t{1} << 56;
    static constexpr uint64_t kElsewhere = 1;

    uint64_t low = 0;
    uint64_t high = 0;

    static bool fits(const VerbEndpoints& e) {
      return e.source_int < kSourceLimit && e.target_int < kPresent;
    }
    // REQUIRES: fits(e).
    static Slot of(const VerbEndpoints& e) {
      return Slot{e.source_int | uint64_t{e.verb_type} << 56,
                  e.target_int | kPresent};
    }
    bool present() const { return (high & kPresent) != 0; }
    bool elsewhere() const { return high == 0 && low == kElsewhere; }
    // REQUIRES: present().
    VerbEndpoints endpoints() const {
      return VerbEndpoints{low & (kSourceLimit - 1), high & ~kPresent,
                           static_cast<uint8_t>(low >> 56)};
    }
  };
  static_assert(sizeof(Slot) == 16);

  static constexpr uint64_t kChunkSlots = kMinSlots;
  static_assert((kChunkSlots & (kChunkSlots - 1)) == 0);
  static constexpr unsigned kChunkShift = std::countr_zero(kChunkSlots);

  // The slot of `verb_int` (< slot_count()), or null while its chunk was
  // never written (every slot of it empty).
  const Slot* slot_if_allocated(uint64_t verb_int) const {
    const Slot* chunk = chunks_[verb_int >> kChunkShift].get();
    return chunk ? chunk + (verb_int & (kChunkSlots - 1)) : nullptr;
  }
  // The slot of `verb_int` (< slot_count()), its chunk allocated (empty
  // slots) when missing.
  Slot& slot_for_write(uint64_t verb_int);

  std::optional<VerbEndpoints> find_sparse(uint64_t verb_int) const {
    if (sparse_.empty()) return std::nullopt;
    auto it = sparse_.find(verb_int);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
  }
  // Puts `endpoints` in the array slot of `verb_int` (< slot_count()), or
  // in the hash map with the slot marked when they do not fit; whether the
  // int was absent before.
  bool place(uint64_t verb_int, const VerbEndpoints& endpoints);

  // Grows the array to cover `verb_int` when that keeps it dense enough;
  // whether `verb_int` is now below slot_count().
  bool grow_to_cover(uint64_t verb_int);

  std::vector<std::unique_ptr<Slot[]>> chunks_;  // slot_count_ / kChunkSlots
  uint64_t slot_count_ = 0;
  std::unordered_map<uint64_t, VerbEndpoints> sparse_;
  uint64_t size_ = 0;
};

}  // namespace tavrin::graph
