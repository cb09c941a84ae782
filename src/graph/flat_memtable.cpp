/*
 * Keeps a set of (key, value) pairs in one append-only entry vector and two open-addressing tables
 * that refer to entries by number. An insert probes the pair table for a duplicate, then the key
 * table to link the new entry in front of that key's chain; point reads follow that chain
 * backwards. Ordered reads do their sorting on demand: sorted_keys() merges keys that arrived
 * since the last call, while rows_into() radix-sorts a copy of every pair. Both tables stay at
 * most half full, which is what lets a probe loop run without a bound.
 */
#include "graph/flat_memtable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <utility>

#include "common/fatal.h"
#include "common/prefetch.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

// The hash only picks where probing starts; insert() compares the real key and value, so a
// collision costs extra steps, not correctness. insert(), grow_pairs() and prefetch_insert() must
// all use the same function, or stored pairs would not be found again.
inline uint64_t pair_hash(uint64_t key, uint64_t value) {
  return mix_id(key * 0x9e3779b97f4a7c15ULL ^ mix_id(value));
}
inline uint64_t pair_hash(uint64_t key, const VerbPair& value) {
  return mix_id(key * 0x9e3779b97f4a7c15ULL ^
                mix_id(value.verb ^ mix_id(value.node)));
}

}  // namespace

// Probes from the home slot until it meets the key or an empty slot. An empty slot proves absence
// because single slots are never freed: only clear() empties the table, all at once.
template <class V>
uint32_t FlatMemtable<V>::find_key(uint64_t key) const {
  // Without this test a table of size 0 would give a mask of all ones and index past its end.
  if (keys_.empty()) return kNone;
  const size_t mask = keys_.size() - 1;
  for (size_t i = mix_id(key) & mask;; i = (i + 1) & mask) {
    const KeySlot& slot = keys_[i];
    if (slot.newest == kNone) return kNone;
    if (slot.key == key) return static_cast<uint32_t>(i);
  }
}

template <class V>
void FlatMemtable<V>::prefetch_key(uint64_t key) const {
  if (!keys_.empty()) prefetch_for_read(&keys_[mix_id(key) & (keys_.size() - 1)]);
}

template <class V>
void FlatMemtable<V>::prefetch_insert(uint64_t key, const V& value) const {
  if (!pairs_.empty())
    prefetch_for_read(&pairs_[pair_hash(key, value) & (pairs_.size() - 1)]);
  prefetch_key(key);
}

// Doubling changes the mask, so each occupied slot is placed afresh from its key. The keys are
// distinct, so the loop looks only for a free slot and compares nothing. Entry numbers in the
// slots stay valid because entries_ is untouched.
template <class V>
void FlatMemtable<V>::grow_keys() {
  Table<KeySlot> old = std::move(keys_);
  keys_.assign(old.empty() ? 1024 : old.size() * 2, KeySlot{0, kNone, 0});
  const size_t mask = keys_.size() - 1;
  for (const KeySlot& slot : old) {
    if (slot.newest == kNone) continue;
    size_t i = mix_id(slot.key) & mask;
    while (keys_[i].newest != kNone) i = (i + 1) & mask;
    keys_[i] = slot;
  }
}

template <class V>
void FlatMemtable<V>::grow_pairs() {
  // The old slots can be dropped at once, since entries_ holds everything needed to rebuild them.
  pairs_.assign(pairs_.empty() ? 2048 : pairs_.size() * 2, 0);
  const size_t mask = pairs_.size() - 1;
  for (uint32_t e = 0; e < entries_.size(); ++e) {
    size_t i = pair_hash(entries_[e].key, entries_[e].value) & mask;
    while (pairs_[i] != 0) i = (i + 1) & mask;
    pairs_[i] = e + 1;
  }
}

template <class V>
bool FlatMemtable<V>::insert(uint64_t key, const V& value) {
  // Growth comes before the probe because it would invalidate p. With 2048 slots, 1024 pairs fit;
  // the next insert computes 2 * 1025 = 2050 and doubles the table first.
  if (2 * (entries_.size() + 1) > pairs_.size()) grow_pairs();
  const size_t pair_mask = pairs_.size() - 1;
  size_t p = pair_hash(key, value) & pair_mask;
  for (; pairs_[p] != 0; p = (p + 1) & pair_mask) {
    const Entry& e = entries_[pairs_[p] - 1];
    if (e.key == key && e.value == value) return false;
  }
  // Keeps entry numbers below kNone, which marks the end of a chain, and lets entry + 1 fit in a
  // pairs_ slot without wrapping to 0, the empty mark.
  TAVRIN_CHECK(entries_.size() < kNone - 1,
               "FlatMemtable: more than 2^32 - 2 pairs in one memtable");
  const uint32_t entry = static_cast<uint32_t>(entries_.size());

  // Growing the key table leaves p valid, as p indexes pairs_ only.
  if (2 * (key_count_ + 1) > keys_.size()) grow_keys();
  const size_t key_mask = keys_.size() - 1;
  size_t k = mix_id(key) & key_mask;
  while (keys_[k].newest != kNone && keys_[k].key != key)
    k = (k + 1) & key_mask;
  KeySlot& slot = keys_[k];
  uint32_t next = kNone;
  if (slot.newest == kNone) {
    slot = KeySlot{key, entry, 1};
    ++key_count_;
    // A key is queued only when it first claims a slot, so pending_keys_ and sorted_keys_ never
    // share a key and the merge needs no duplicate removal.
    pending_keys_.push_back(key);
  } else {
    next = slot.newest;
    slot.newest = entry;
    ++slot.count;
  }
  entries_.push_back(Entry{key, value, next});
  pairs_[p] = entry + 1;
  return true;
}

template <class V>
bool FlatMemtable<V>::append_values(uint64_t key, std::vector<V>* out) const {
  const uint32_t k = find_key(key);
  if (k == kNone) return false;
  // Values already in `out` belong to the caller, so the sort starts after them. It is needed
  // because the chain yields values newest first, not by size.
  const size_t from = out->size();
  for (uint32_t e = keys_[k].newest; e != kNone; e = entries_[e].next)
    out->push_back(entries_[e].value);
  std::sort(out->begin() + static_cast<ptrdiff_t>(from), out->end());
  return true;
}

template <class V>
std::span<const uint64_t> FlatMemtable<V>::sorted_keys() const {
  // The lock makes concurrent readers take turns at merging. Once one has drained the pending
  // list, later calls leave sorted_keys_ alone, so spans already returned stay valid until an
  // insert() or clear().
  MutexLock lock(&sort_mu_);
  if (!pending_keys_.empty()) {
    std::sort(pending_keys_.begin(), pending_keys_.end());
    // std::merge may not write over its inputs, so the result goes to the scratch vector; the swap
    // then keeps both buffers for reuse.
    merge_scratch_.resize(sorted_keys_.size() + pending_keys_.size());
    std::merge(sorted_keys_.begin(), sorted_keys_.end(), pending_keys_.begin(),
               pending_keys_.end(), merge_scratch_.begin());
    sorted_keys_.swap(merge_scratch_);
    pending_keys_.clear();
  }
  return sorted_keys_;
}

namespace {

// A pair as the words it is ordered by, key first, then the value's.
template <class V>
using SortWords =
    std::array<uint64_t, std::is_same_v<V, VerbPair> ? 3 : 2>;

template <class V>
SortWords<V> sort_words(uint64_t key, const V& value) {
  if constexpr (std::is_same_v<V, VerbPair>)
    return {key, value.verb, value.node};
  else
    return {key, value};
}

// Sorts the records ascending (as arrays compare), by stable 11-bit
// digits from the last word's lowest bits up, skipping the bits where every
// record agrees. `spare` is scratch of any size.
template <size_t kWords>
void radix_sort(std::vector<std::array<uint64_t, kWords>>* records,
                std::vector<std::array<uint64_t, kWords>>* spare) {
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  const size_t n = records->size();
  if (n < 2) return;
  std::array<uint64_t, kWords> differ{};
  const auto& first = (*records)[0];
  // Collects, per word, every bit in which some record differs from the first. If the highest such
  // bit is bit 15, the width is 16 and two passes (shifts 0 and 11) suffice; a word equal in all
  // records gets none.
  for (const auto& r : *records)
    for (size_t w = 0; w < kWords; ++w) differ[w] |= r[w] ^ first[w];
  spare->resize(n);
  std::vector<uint32_t> counts(kBuckets);
  for (size_t w = kWords; w-- > 0;) {
    const int bits = std::bit_width(differ[w]);
    for (int shift = 0; shift < bits; shift += kDigitBits) {
      auto digit = [&](const std::array<uint64_t, kWords>& r) {
        return static_cast<size_t>(r[w] >> shift) & (kBuckets - 1);
      };
      std::fill(counts.begin(), counts.end(), 0);
      for (const auto& r : *records) ++counts[digit(r)];
      uint32_t at = 0;
      // Turns counts into start positions: {3, 2, 4} becomes {0, 3, 5}. The next loop places
      // records in their current order, which keeps each pass stable and so preserves the order
      // set by earlier digits.
      for (uint32_t& c : counts) at += std::exchange(c, at);
      for (const auto& r : *records) (*spare)[counts[digit(r)]++] = r;
      records->swap(*spare);
    }
  }
}

}  // namespace

template <class V>
void FlatMemtable<V>::rows_into(FlatRows<V>* out) const {
  // Every pair sorted by key and value at once, instead of a probe per key
  // and a walk of its chain (each step a miss in arrival order).
  thread_local std::vector<SortWords<V>> records;
  // Both buffers are per thread, so concurrent readers do not share them and repeated calls reuse
  // their capacity.
  thread_local std::vector<SortWords<V>> spare;
  records.clear();
  records.reserve(entries_.size());
  for (const Entry& e : entries_) records.push_back(sort_words(e.key, e.value));
  radix_sort(&records, &spare);
  out->clear();
  out->keys.reserve(key_count_);
  out->ends.reserve(key_count_);
  out->values.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // A change of key closes one row and opens the next. Pairs (1,5), (1,7), (3,2) give keys {1,
    // 3}, values {5, 7, 2} and ends {2, 3}; the last end is added after the loop.
    if (i == 0 || r[0] != records[i - 1][0]) {
      if (i != 0) out->ends.push_back(i);  // the previous key's row ends
      out->keys.push_back(r[0]);
    }
    if constexpr (std::is_same_v<V, VerbPair>)
      out->values.push_back(VerbPair{r[1], r[2]});
    else
      out->values.push_back(r[1]);
  }
  if (!records.empty()) out->ends.push_back(records.size());
}

template <class V>
void FlatMemtable<V>::clear() {
  entries_.clear();
  std::fill(keys_.begin(), keys_.end(), KeySlot{0, kNone, 0});
  std::fill(pairs_.begin(), pairs_.end(), 0);
  key_count_ = 0;
  // Only the lists that sorted_keys() changes are under the mutex; the rest relies on the caller's
  // exclusive access.
  MutexLock lock(&sort_mu_);
  pending_keys_.clear();
  sorted_keys_.clear();
}

// The member bodies live in this file, so another value type needs a line here and an extern
// declaration in the header. sort_words() would also need a case for it unless it is a single
// word.
template class FlatMemtable<uint64_t>;
template class FlatMemtable<VerbPair>;

}  // namespace tavrin::graph
