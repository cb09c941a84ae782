// DenseVerbEndpointsMap: the in-memory backing's map from verb int to
// endpoints. The verb-id namespace mints verb ints densely from 0, so they
// live in a slot array indexed by verb int (one memory access per lookup);
// an int far beyond the array's range goes to a hash map instead, so that a
// few sparse ints never cost memory proportional to their value.
//
// Invariant: an int below slot_count() lives only in the array, any other
// int only in the hash map. The array grows by doubling when a put lands
// past its end and the grown array stays within a few slots per present
// entry (kMinSlots at least); growing moves the hash map's entries that fall
// in the new range into the array. It never shrinks.
//
// Not thread-safe: the backing holds its mutex around every call.
#pragma once

#include <cstdint>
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
    if (verb_int < slots_.size()) {
      const Slot& slot = slots_[verb_int];
      if (!slot.present) return std::nullopt;
      return VerbEndpoints{slot.source_int, slot.target_int, slot.verb_type};
    }
    if (sparse_.empty()) return std::nullopt;
    auto it = sparse_.find(verb_int);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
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
  uint64_t slot_count() const { return slots_.size(); }

 private:
  // VerbEndpoints with its presence in what would be padding: 24 bytes.
  struct Slot {
    uint64_t source_int = 0;
    uint64_t target_int = 0;
    uint8_t verb_type = 0;
    bool present = false;
  };
  static_assert(sizeof(Slot) == 24);

  // Grows the array to cover `verb_int` when that keeps it dense enough;
  // whether `verb_int` is now below slot_count().
  bool grow_to_cover(uint64_t verb_int);

  std::vector<Slot> slots_;
  std::unordered_map<uint64_t, VerbEndpoints> sparse_;
  uint64_t size_ = 0;
};

}  // namespace tavrin::graph
