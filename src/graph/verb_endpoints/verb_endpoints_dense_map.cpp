/*
 * Keeps each entry in one place, its array slot or the hash map, and keeps slot marks and size_ in
 * step with that. A write goes to the array when the verb is in range or grow_to_cover can extend
 * it, and to the hash map otherwise. Lookups trust the slot first, so each change to a slot must
 * also settle the hash map's copy.
 */
#include "graph/verb_endpoints/verb_endpoints_dense_map.h"

#include <algorithm>

#include "common/prefetch.h"

namespace tavrin::graph {

DenseVerbEndpointsMap::Slot& DenseVerbEndpointsMap::slot_for_write(
    uint64_t verb_int) {
  std::unique_ptr<Slot[]>& chunk = chunks_[verb_int >> kChunkShift];
  if (!chunk) chunk = std::make_unique<Slot[]>(kChunkSlots);
  return chunk[verb_int & (kChunkSlots - 1)];
}

bool DenseVerbEndpointsMap::grow_to_cover(uint64_t verb_int) {
  const uint64_t old_count = slot_count_;
  // At most two slots per present entry (the new one included), so a dense
  // array costs memory in proportion to the entries it holds; doubling then
  // at most doubles that.
  const uint64_t budget = std::max<uint64_t>(kMinSlots, 2 * (size_ + 1));
  // With no entries the budget is 4096, so verb 4095 grows the array and verb 4096 goes to the
  // hash map. With 3000 entries it is 6002, so verb 5000 is accepted.
  if (verb_int >= budget) return false;
  uint64_t new_count = std::max<uint64_t>(
      verb_int + 1, std::max<uint64_t>(kMinSlots, 2 * old_count));
  // Rounds up to whole chunks: 9001 slots become 12288. The resize below adds only null chunk
  // pointers.
  new_count = (new_count + kChunkSlots - 1) & ~(kChunkSlots - 1);
  chunks_.resize(new_count >> kChunkShift);
  slot_count_ = new_count;
  // Entries of the hash map now in range move to the array, or mark their
  // slots when they do not fit one.
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    if (it->first < new_count && Slot::fits(it->second)) {
      slot_for_write(it->first) = Slot::of(it->second);
      it = sparse_.erase(it);
    } else {
      if (it->first < new_count)
        slot_for_write(it->first) = Slot{Slot::kElsewhere, 0};
      ++it;
    }
  }
  return true;
}

bool DenseVerbEndpointsMap::place(uint64_t verb_int,
                                  const VerbEndpoints& endpoints) {
  Slot& slot = slot_for_write(verb_int);
  // Must be read before the slot is overwritten, since callers count new entries by it.
  const bool absent = !slot.present() && !slot.elsewhere();
  if (Slot::fits(endpoints)) {
    // Without this the old oversized value would stay in the hash map beside the slot's new one.
    if (slot.elsewhere()) sparse_.erase(verb_int);
    slot = Slot::of(endpoints);
  } else {
    sparse_.insert_or_assign(verb_int, endpoints);
    slot = Slot{Slot::kElsewhere, 0};
  }
  return absent;
}

void DenseVerbEndpointsMap::find_many(
    std::span<const uint64_t> verbs,
    std::vector<std::optional<VerbEndpoints>>* out) const {
  constexpr size_t kAhead = 16;
  out->resize(verbs.size());
  const size_t n = verbs.size();
  auto prefetch = [&](size_t i) {
    if (verbs[i] < slot_count_)
      if (const Slot* slot = slot_if_allocated(verbs[i]))
        prefetch_for_read(slot);
  };
  for (size_t i = 0; i < std::min(n, kAhead); ++i) prefetch(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) prefetch(i + kAhead);
    (*out)[i] = find(verbs[i]);
  }
}

void DenseVerbEndpointsMap::insert_or_assign(uint64_t verb_int,
                                             const VerbEndpoints& endpoints) {
  if (verb_int < slot_count_ || grow_to_cover(verb_int)) {
    if (place(verb_int, endpoints)) ++size_;
    return;
  }
  if (sparse_.insert_or_assign(verb_int, endpoints).second) ++size_;
}

bool DenseVerbEndpointsMap::erase(uint64_t verb_int) {
  if (verb_int < slot_count_) {
    // Checked first because slot_for_write would allocate a whole chunk just to find nothing to
    // remove.
    if (slot_if_allocated(verb_int) == nullptr) return false;
    Slot& slot = slot_for_write(verb_int);
    if (!slot.present() && !slot.elsewhere()) return false;
    if (slot.elsewhere()) sparse_.erase(verb_int);
    slot = Slot{};
    --size_;
    return true;
  }
  if (sparse_.erase(verb_int) == 0) return false;
  --size_;
  return true;
}

}  // namespace tavrin::graph
