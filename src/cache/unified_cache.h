// UnifiedCache: the bookkeeping ledger of the JavaScript side's caches. It
// holds no payloads: per key only a size, a type and a rebuild cost, and
// beside the items an access count per key. When an insertion would take
// the total size past the limit it picks the victims, forgets them and
// names them; the caller drops those entries from its own caches.
//
// Priority. An item's priority is rebuild_cost * max(1, access count of its
// key); the lowest priority goes first, equal priorities by the bytewise
// smaller key (a proper prefix first).
//
// Access history. Every key that was ever inserted, or given a count by a
// loaded access-pattern document, keeps its count for the ledger's life:
// removal, eviction and clear() leave it, so a key inserted again continues
// its old count. A key that was never inserted counts 0 (as 1 in priorities).
//
// Eviction machinery. Four binary min-heaps of candidates (priority, key),
// one per item type, maintained lazily: removals and accesses do not touch
// them. A candidate is current when its key names an item of the heap's
// type at that priority; stale ones are dropped or re-pushed at the item's
// current priority when they reach the top. Every item keeps a candidate at
// or below its current priority (counts only grow between rebuilds), so a
// settled top is the true minimum of its type. The heaps are rebuilt from
// the items when they hold more than 2 * items + 64 candidates, which keeps
// memory proportional to the items.
//
// Sizes are summed exactly and reported saturated at 2^64 - 1, so a huge
// size never wraps a total into a small number; access counts saturate too.
//
// Not thread-safe: one owner, one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_item.h"
#include "common/flat_text_map.h"

namespace tavrin::cache {

class UnifiedCache {
 public:
  explicit UnifiedCache(uint64_t max_size) : max_size_(max_size) {}
  UnifiedCache(const UnifiedCache&) = delete;
  UnifiedCache& operator=(const UnifiedCache&) = delete;

  // Whether `key` names an item. Counts no access.
  bool has(std::string_view key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.present;
  }

  // Stores the item (replacing one under the same key), first evicting the
  // lowest-priority items while the total would exceed the limit; counts
  // one access of the key and of the type. An item larger than the limit is
  // stored after the table is emptied. Returns what was evicted.
  EvictionReport insert(std::string_view key, CacheItemType type,
                        uint64_t size, uint32_t rebuild_cost);

  // Removes the item; its size, or 0 when there is none.
  uint64_t remove(std::string_view key);
  // Removes every item whose key starts with `prefix` ("" matches all);
  // the removed keys, in no particular order.
  std::vector<std::string> remove_by_prefix(std::string_view prefix);
  // Removes every item, or every item of `type`; the removed keys, in no
  // particular order. Access counts, the limit and native memory stay.
  std::vector<std::string> clear();
  std::vector<std::string> clear(CacheItemType type);

  // Number of items, modulo 2^32.
  uint32_t item_count() const { return static_cast<uint32_t>(item_count_); }

  // Evicts items in priority order until at least `bytes` are freed or the
  // table is empty (the last victim may free more). 0 evicts nothing.
  EvictionReport evict_for_size(uint64_t bytes);

  // Evicts half (rounded down, at least one) of the items of each type that
  // holds more than 70% of the total size but received less than 15% of
  // the accesses, lowest priority first; shares are judged against the
  // totals before the call. Types in order 0..3.
  EvictionReport check_fairness();

  // Counts one access of the key's item (its count, its type's counter and
  // the total). A key that names no item changes nothing.
  void record_access(std::string_view key);

  CacheStats stats() const;

  // Replaces the three figures of memory held outside the ledger (only
  // reported in stats()).
  void report_native_memory(uint64_t a, uint64_t b, uint64_t c) {
    native_memory_ = {a, b, c};
  }

  // The access-pattern document of the items (see access_patterns_format.h).
  std::string save_access_patterns() const;
  // Merges the counts of an access-pattern document into the access history
  // and the type counters, then rebuilds the heaps. Text that is not valid
  // JSON changes nothing; members of the wrong kind are skipped.
  void load_access_patterns(std::string_view text);

  // Candidates held by the four heaps (for tests of the rebuild bound).
  size_t candidate_count() const;

 private:
  // One key of the access history; `present` when it is also an item.
  // Entries are never erased, so an entry's index is stable and candidates
  // name their key by it.
  struct Entry {
    uint64_t size = 0;
    uint32_t rebuild_cost = 0;
    uint32_t access_count = 0;
    CacheItemType type = CacheItemType::kOther;
    bool present = false;
  };
  // A candidate carries the first 16 bytes of its key (big-endian, zero
  // padded), so that equal priorities are mostly told apart inside the heap
  // without reaching the key.
  struct Candidate {
    uint64_t priority;
    std::array<uint64_t, 2> key_prefix;
    uint32_t entry;
  };
  using EntryIndex = uint32_t;
  using Heap = std::vector<Candidate>;

  static uint64_t priority_of(const Entry& e) {
    return uint64_t{e.rebuild_cost} * std::max<uint32_t>(e.access_count, 1);
  }
  std::string_view key_of(EntryIndex e) const {
    return (entries_.begin() + e)->first;
  }
  Entry& entry(EntryIndex e) { return (entries_.begin() + e)->second; }
  EntryIndex index_of(FlatTextMap<Entry>::const_iterator it) const {
    return static_cast<EntryIndex>(it - entries_.begin());
  }

  Candidate candidate(uint64_t priority, EntryIndex e) const;
  // a goes before b: lower priority, then the bytewise smaller key (equal
  // padded prefixes leave the order to the whole keys).
  bool before(const Candidate& a, const Candidate& b) const {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.key_prefix != b.key_prefix) return a.key_prefix < b.key_prefix;
    return key_of(a.entry) < key_of(b.entry);
  }
  void heap_push(Heap& heap, Candidate c);
  void heap_pop(Heap& heap);
  void heap_replace_top(Heap& heap, Candidate c);
  void sift_down(Heap& heap, size_t i);

  // Makes the top of `type`'s heap current; its priority, or nullopt when
  // the heap is empty.
  std::optional<uint64_t> settle_top(CacheItemType type);
  // Pops the lowest-priority current candidate of all heaps; its entry, or
  // nullopt when every heap is empty. The item stays in the table.
  std::optional<EntryIndex> evict_one();
  // Replaces the heaps with one current candidate per item.
  void rebuild_heaps();
  void rebuild_heaps_if_loose();

  // Takes the item of entry `e` out of the table and the totals.
  // REQUIRES: entry(e).present.
  void take_out(EntryIndex e);
  // take_out() of an evicted entry, recorded in `report`.
  void record_eviction(EntryIndex e, EvictionReport* report);

  uint64_t max_size_;
  FlatTextMap<Entry> entries_;
  std::array<Heap, kCacheItemTypeCount> heaps_;
  uint64_t item_count_ = 0;
  // Exact sums (they cannot overflow 128 bits); reported saturated.
  unsigned __int128 total_size_ = 0;
  std::array<unsigned __int128, kCacheItemTypeCount> type_sizes_{};
  std::array<uint32_t, kCacheItemTypeCount> type_counts_{};
  std::array<uint64_t, kCacheItemTypeCount> type_access_counts_{};
  uint64_t total_access_count_ = 0;
  std::array<uint64_t, 3> native_memory_{};
};

}  // namespace tavrin::cache
