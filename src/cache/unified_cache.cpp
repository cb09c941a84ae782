/*
 * Keeps size, cost and access totals for cached keys and picks what to evict. An insert takes an
 * old item under the same key out of the totals, calls evict_one until the new size fits, then
 * fills the entry and pushes its candidate. evict_one settles the top of each type's heap and
 * takes the smallest; record_eviction then removes that item and reports it. Removals and accesses
 * change just entries_ and the totals, so a heap top has to pass through settle_top before it is
 * used.
 */
#include "cache/unified_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cache/access_patterns_format.h"
#include "common/fatal.h"
#include "common/saturating.h"

namespace tavrin::cache {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturated(unsigned __int128 v) {
  return v > kU64Max ? kU64Max : static_cast<uint64_t>(v);
}

// Holding at the maximum matters for the heaps: a wrap to 0 would pull a busy key's priority down
// to its bare rebuild_cost, below candidates already queued for it.
uint32_t saturating_increment(uint32_t v) {
  return v == std::numeric_limits<uint32_t>::max() ? v : v + 1;
}

}  // namespace

// ---- Heaps ------------------------------------------------------------------

UnifiedCache::Candidate UnifiedCache::candidate(uint64_t priority,
                                                EntryIndex e) const {
  const std::string_view key = key_of(e);
  uint8_t bytes[16] = {};
  std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 16));
  // On a little-endian host the swap makes the first key byte the most significant, so comparing
  // the integers matches comparing the bytes: "ab" becomes 0x6162000000000000 in the first word.
  uint64_t words[2];
  std::memcpy(words, bytes, 16);
  return Candidate{priority,
                   {__builtin_bswap64(words[0]), __builtin_bswap64(words[1])},
                   e};
}

void UnifiedCache::heap_push(Heap& heap, Candidate c) {
  size_t i = heap.size();
  heap.push_back(c);
  // Moves parents down into the gap instead of swapping, and writes c once at the end. A record
  // pushed at index 5 is compared with index 2, then index 0.
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!before(c, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = c;
}

void UnifiedCache::sift_down(Heap& heap, size_t i) {
  const size_t n = heap.size();
  const Candidate c = heap[i];
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    // The second child may not exist: with n = 2 and i = 0, child 1 is the last record, and the
    // bound test keeps heap[2] from being read.
    if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
    if (!before(heap[child], c)) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = c;
}

void UnifiedCache::heap_pop(Heap& heap) {
  TAVRIN_CHECK(!heap.empty(), "UnifiedCache: settled top present");
  heap.front() = heap.back();
  heap.pop_back();
  if (!heap.empty()) sift_down(heap, 0);
}

void UnifiedCache::heap_replace_top(Heap& heap, Candidate c) {
  TAVRIN_CHECK(!heap.empty(), "UnifiedCache: peeked record present");
  heap.front() = c;
  sift_down(heap, 0);
}

size_t UnifiedCache::candidate_count() const {
  size_t n = 0;
  for (const Heap& h : heaps_) n += h.size();
  return n;
}

std::optional<uint64_t> UnifiedCache::settle_top(CacheItemType type) {
  Heap& heap = heaps_[type_index(type)];
  // Each pass either drops a record or makes one current, so the loop ends. An item of cost 10
  // queued at count 2 has priority 20; three later accesses make it 50, and the record sinks to
  // that place.
  while (!heap.empty()) {
    const Candidate top = heap.front();
    const Entry& e = entry(top.entry);
    // An item inserted again under another type leaves its old candidate in the former heap, which
    // is why the type is compared as well as the presence.
    if (!e.present || e.type != type) {
      heap_pop(heap);
      continue;
    }
    const uint64_t current = priority_of(e);
    if (current == top.priority) return current;
    // Stale: counts grew since it was pushed. Re-queue at the current
    // priority (replacing the root is a pop and a push in one sift).
    heap_replace_top(heap, candidate(current, top.entry));
  }
  return std::nullopt;
}

std::optional<UnifiedCache::EntryIndex> UnifiedCache::evict_one() {
  // Removals lower item_count_ without touching the heaps, so the bound is tested here as well as
  // on insertion: 10 items allow 84 candidates, and an 85th triggers a rebuild.
  rebuild_heaps_if_loose();
  std::optional<size_t> chosen;
  for (size_t t = 0; t < kCacheItemTypeCount; ++t) {
    if (!settle_top(static_cast<CacheItemType>(t))) continue;
    // A later type replaces the choice only when its top is strictly
    // smaller, so a complete tie keeps the lower type.
    if (!chosen || before(heaps_[t].front(), heaps_[*chosen].front()))
      chosen = t;
  }
  if (!chosen) return std::nullopt;
  Heap& heap = heaps_[*chosen];
  const EntryIndex victim = heap.front().entry;
  heap_pop(heap);
  return victim;
}

void UnifiedCache::rebuild_heaps() {
  for (Heap& h : heaps_) h.clear();
  // Counts absent entries too, so that i stays equal to the position that index_of and key_of use.
  EntryIndex i = 0;
  for (const auto& [key, e] : entries_) {
    if (e.present)
      heaps_[type_index(e.type)].push_back(candidate(priority_of(e), i));
    ++i;
  }
  for (Heap& h : heaps_) {
    h.shrink_to_fit();
    // Sifts from the last parent back to the root, as leaves are already heaps. For 7 records k
    // runs 2, 1, 0; an empty heap gets no pass.
    for (size_t k = h.size() / 2; k-- > 0;) sift_down(h, k);
  }
}

void UnifiedCache::rebuild_heaps_if_loose() {
  if (candidate_count() > 2 * item_count_ + 64) rebuild_heaps();
}

// ---- Items ------------------------------------------------------------------

void UnifiedCache::take_out(EntryIndex i) {
  Entry& e = entry(i);
  const size_t t = type_index(e.type);
  // Works from the size and type still stored in the entry, so it has to run before insert
  // overwrites them. A second call for the same item would subtract twice.
  total_size_ -= e.size;
  type_sizes_[t] -= e.size;
  type_counts_[t] -= 1;
  item_count_ -= 1;
  e.present = false;
}

void UnifiedCache::record_eviction(EntryIndex i, EvictionReport* report) {
  const uint64_t size = entry(i).size;
  take_out(i);
  report->evicted_keys.emplace_back(key_of(i));
  report->bytes_freed = saturating_add(report->bytes_freed, size);
}

EvictionReport UnifiedCache::insert(std::string_view key, CacheItemType type,
                                    uint64_t size, uint32_t rebuild_cost) {
  auto [it, added] = entries_.try_emplace(key);
  const EntryIndex i = index_of(it);
  // A replaced item leaves first, so it is never its own victim and its old
  // size does not count against the limit.
  if (!added && it->second.present) take_out(i);

  EvictionReport report;
  // The sum is taken in 128 bits and cannot wrap. With a limit of 100, items of 60 and 30 and a
  // new one of 50, 140 is too much; if the 30 goes first, 110 remains, so the 60 goes too.
  while (total_size_ + size > max_size_ && item_count_ > 0) {
    const std::optional<EntryIndex> victim = evict_one();
    if (!victim) break;
    record_eviction(*victim, &report);
  }

  Entry& e = entry(i);
  e.access_count = saturating_increment(e.access_count);
  e.size = size;
  e.rebuild_cost = rebuild_cost;
  e.type = type;
  e.present = true;
  // Pushed even if an old candidate remains, since a lower cost can undercut it: cost 10 at count
  // 3 was queued at 30, while cost 1 at count 4 needs 4. The entry's fields must be set first, as
  // priority_of reads them.
  heap_push(heaps_[type_index(type)], candidate(priority_of(e), i));
  item_count_ += 1;
  rebuild_heaps_if_loose();

  const size_t t = type_index(type);
  total_size_ += size;
  type_sizes_[t] += size;
  type_counts_[t] += 1;
  type_access_counts_[t] = saturating_add(type_access_counts_[t], 1);
  total_access_count_ = saturating_add(total_access_count_, 1);
  return report;
}

uint64_t UnifiedCache::remove(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.present) return 0;
  const uint64_t size = it->second.size;
  take_out(index_of(it));
  return size;
}

std::vector<std::string> UnifiedCache::remove_by_prefix(
    std::string_view prefix) {
  std::vector<std::string> removed;
  EntryIndex i = 0;
  for (const auto& [key, e] : entries_) {
    if (e.present && std::string_view(key).starts_with(prefix)) {
      removed.push_back(key);
      // take_out flips a flag and lowers the totals but erases nothing, so the loop over entries_
      // can go on.
      take_out(i);
    }
    ++i;
  }
  return removed;
}

std::vector<std::string> UnifiedCache::clear() {
  std::vector<std::string> removed;
  removed.reserve(item_count_);
  for (auto& [key, e] : entries_) {
    if (!e.present) continue;
    removed.push_back(key);
    e.present = false;
  }
  for (Heap& h : heaps_) Heap().swap(h);
  item_count_ = 0;
  total_size_ = 0;
  type_sizes_ = {};
  type_counts_ = {};
  return removed;
}

std::vector<std::string> UnifiedCache::clear(CacheItemType type) {
  std::vector<std::string> removed;
  Heap().swap(heaps_[type_index(type)]);
  EntryIndex i = 0;
  for (const auto& [key, e] : entries_) {
    if (e.present && e.type == type) {
      removed.push_back(key);
      take_out(i);
    }
    ++i;
  }
  return removed;
}

EvictionReport UnifiedCache::evict_for_size(uint64_t bytes) {
  EvictionReport report;
  if (bytes == 0) return report;
  // Victims of size 0 free nothing, so more follow. Asked for 50 with sizes 30 and 40 next in
  // order, both go and 70 is reported.
  while (item_count_ > 0 && report.bytes_freed < bytes) {
    const std::optional<EntryIndex> victim = evict_one();
    if (!victim) break;
    record_eviction(*victim, &report);
  }
  return report;
}

// ---- Accesses, fairness and statistics --------------------------------------

void UnifiedCache::record_access(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.present) return;
  Entry& e = it->second;
  e.access_count = saturating_increment(e.access_count);
  const size_t t = type_index(e.type);
  type_access_counts_[t] = saturating_add(type_access_counts_[t], 1);
  total_access_count_ = saturating_add(total_access_count_, 1);
}

EvictionReport UnifiedCache::check_fairness() {
  constexpr double kSizeShareAbove = 0.7;
  constexpr double kAccessShareBelow = 0.15;
  // Judged against the totals before anything is evicted.
  const double size_denominator =
      total_size_ > 0 ? static_cast<double>(total_size_) : 1.0;
  // With no accesses counted, 1.0 gives a share of 0 instead of 0/0, whose NaN would fail the
  // comparison below and spare the type.
  const double access_denominator =
      total_access_count_ > 0 ? static_cast<double>(total_access_count_) : 1.0;
  EvictionReport report;
  for (size_t t = 0; t < kCacheItemTypeCount; ++t) {
    const double size_share =
        static_cast<double>(type_sizes_[t]) / size_denominator;
    if (!(size_share > kSizeShareAbove)) continue;
    const double access_share =
        static_cast<double>(type_access_counts_[t]) / access_denominator;
    if (!(access_share < kAccessShareBelow)) continue;
    // Fixed before the loop, since each eviction lowers type_counts_: 5 items give 2 victims, 1
    // item gives 1.
    const uint32_t victims = std::max<uint32_t>(type_counts_[t] / 2, 1);
    const auto type = static_cast<CacheItemType>(t);
    for (uint32_t k = 0; k < victims; ++k) {
      if (!settle_top(type)) break;
      Heap& heap = heaps_[t];
      const EntryIndex victim = heap.front().entry;
      heap_pop(heap);
      record_eviction(victim, &report);
    }
  }
  return report;
}

CacheStats UnifiedCache::stats() const {
  CacheStats s;
  s.total_size = saturated(total_size_);
  s.max_size = max_size_;
  s.item_count = item_count();
  for (size_t t = 0; t < kCacheItemTypeCount; ++t)
    s.type_sizes[t] = saturated(type_sizes_[t]);
  s.type_counts = type_counts_;
  s.type_access_counts = type_access_counts_;
  s.total_access_count = total_access_count_;
  s.native_memory = native_memory_;
  s.total_managed_memory = s.total_size;
  for (uint64_t m : native_memory_)
    s.total_managed_memory = saturating_add(s.total_managed_memory, m);
  return s;
}

// ---- Access patterns --------------------------------------------------------

std::string UnifiedCache::save_access_patterns() const {
  std::vector<AccessPatternRow> rows;
  rows.reserve(item_count_);
  for (const auto& [key, e] : entries_) {
    if (!e.present) continue;
    rows.push_back(
        AccessPatternRow{e.access_count, key, e.rebuild_cost, e.size, e.type});
  }
  return encode_access_patterns(std::move(rows), type_access_counts_);
}

void UnifiedCache::load_access_patterns(std::string_view text) {
  std::optional<AccessPatternUpdate> update = decode_access_patterns(text);
  if (!update) return;
  // operator[] adds an absent entry for an unknown key, so its count waits there: after a loaded
  // 7, the key's first insert makes it 8.
  for (const auto& [key, count] : update->counts)
    entries_[key].access_count = count;
  if (update->has_type_access_counts) {
    for (size_t t = 0; t < kCacheItemTypeCount; ++t)
      if (update->type_access_counts[t])
        type_access_counts_[t] = *update->type_access_counts[t];
    total_access_count_ = 0;
    for (uint64_t c : type_access_counts_)
      total_access_count_ = saturating_add(total_access_count_, c);
  }
  // Loaded counts may be lower than the candidates' priorities: only fresh
  // heaps keep every item's candidate at or below its priority.
  rebuild_heaps();
}

}  // namespace tavrin::cache
