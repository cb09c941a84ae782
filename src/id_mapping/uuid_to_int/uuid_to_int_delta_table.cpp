/*
 * Fills, grows and reads a linear-probing table of each key's latest state, with a side map for
 * keys that have history at tags other than 0. Single writes probe from the key's home slot and
 * may grow the array. A long replay sizes the array first, sorts the records by slot range, fills
 * the ranges in parallel and then applies the stragglers one by one. Because nothing is erased, a
 * probe that meets a free slot proves the key absent.
 */
#include "id_mapping/uuid_to_int/uuid_to_int_delta_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <utility>

#include "common/fatal.h"
#include "common/thread_pool.h"

namespace tavrin::id_mapping {
namespace {

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

size_t UuidDeltaTable::KeyHash::operator()(const UuidBytes& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a ^ process_seed()) * 0x9E3779B97F4A7C15ULL ^ b;
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

UuidDeltaTable::UuidDeltaTable() : seed_(process_seed()) {}
UuidDeltaTable::UuidDeltaTable(UuidDeltaTable&&) noexcept = default;
UuidDeltaTable& UuidDeltaTable::operator=(UuidDeltaTable&&) noexcept = default;
UuidDeltaTable::~UuidDeltaTable() = default;

void UuidDeltaTable::apply(const UuidBytes& key, uint64_t tag, DeltaValue v) {
  TAVRIN_CHECK(v.state != DeltaState::kNone,
               "UuidDeltaTable: applying an empty value");
  Entry& e = find_or_insert(key);
  if (tag != 0 && !e.tagged) {
    // The inline tag-0 history moves to the side map with the new tag.
    TagHistory& history = tagged_[key];
    // Must run before e.value is overwritten below. A key just inserted has no tag-0 state, so
    // nothing moves.
    if (e.tag0_state != DeltaState::kNone)
      history.insert_or_assign(0, DeltaValue{e.tag0_state, e.value});
    e.tagged = true;
  }
  // The current entry follows the order of calls, not of tags: after a write at tag 5 and then one
  // at tag 3, it holds the one at tag 3.
  e.state = v.state;
  e.value = v.value;
  if (e.tagged) {
    tagged_[key].insert_or_assign(tag, v);
  } else {
    e.tag0_state = v.state;
  }
}

void UuidDeltaTable::apply(const DeltaRecord& record) {
  apply(record.key, record.generation_tag,
        record.kind == DeltaKind::kPut ? DeltaValue::of(record.value)
                                       : DeltaValue::tombstone());
}

bool UuidDeltaTable::apply_in_range(const DeltaRecord& record, size_t home,
                                    size_t end, size_t* added) {
  const DeltaValue v = record.kind == DeltaKind::kPut
                           ? DeltaValue::of(record.value)
                           : DeltaValue::tombstone();
  for (size_t i = home; i < end; ++i) {
    Entry& e = slots_[i];
    if (e.state == DeltaState::kNone) {
      e.key = record.key;
      e.tagged = false;
      ++*added;
    } else if (e.key != record.key) {
      continue;
    }
    e.state = v.state;
    e.value = v.value;
    e.tag0_state = v.state;
    return true;
  }
  return false;
}

void UuidDeltaTable::apply_replayed(std::span<const DeltaRecord> records,
                                    size_t range_slots) {
  TAVRIN_CHECK(std::has_single_bit(range_slots),
               "UuidDeltaTable: replay range not a power of two");
  constexpr size_t kGrain = 1u << 14;
  const bool tagged =
      !tagged_.empty() ||
      std::any_of(records.begin(), records.end(),
                  [](const DeltaRecord& r) { return r.generation_tag != 0; });
  // Done before any home slot is computed: the parallel ranges need an array that neither moves
  // nor changes capacity. Repeated keys only make the estimate generous.
  reserve(size_ + records.size());
  if (tagged || records.size() < 4 * kGrain || capacity_ < 4 * range_slots ||
      records.size() > UINT32_MAX) {
    for (const DeltaRecord& r : records) apply(r);
    return;
  }

  // A stable sort of the record numbers by the range of their home slot
  // (counted per chunk of records, then placed); homes are computed again
  // where needed rather than kept.
  const unsigned range_shift =
      static_cast<unsigned>(std::countr_zero(range_slots));
  const size_t ranges = capacity_ >> range_shift;
  // Isolated loops throughout: the caller may hold a store's locks.
  const size_t chunks = chunk_count(records.size(), kGrain);
  auto each_chunk = [&](auto&& body) {
    parallel_for_isolated(0, chunks, 1, [&](size_t first, size_t end) {
      for (size_t k = first; k < end; ++k)
        body(k, k * records.size() / chunks, (k + 1) * records.size() / chunks);
    });
  };
  std::vector<uint32_t> counts(chunks * ranges, 0);
  each_chunk([&](size_t k, size_t lo, size_t hi) {
    uint32_t* count = &counts[k * ranges];
    for (size_t i = lo; i < hi; ++i)
      ++count[slot_of(records[i].key.data()) >> range_shift];
  });
  std::vector<size_t> range_start(ranges + 1, 0);
  {
    // counts[k][r] becomes where chunk k's records of range r go.
    size_t at = 0;
    // Going range by range, and chunk by chunk within a range, keeps the sort stable. If chunks 0
    // and 1 hold 2 and 3 records of range 0, and 1 and 4 of range 1, their start positions are 0,
    // 2, 5 and 6.
    for (size_t r = 0; r < ranges; ++r) {
      range_start[r] = at;
      for (size_t k = 0; k < chunks; ++k) {
        const uint32_t n = counts[k * ranges + r];
        counts[k * ranges + r] = static_cast<uint32_t>(at);
        at += n;
      }
    }
    range_start[ranges] = at;
  }
  std::vector<uint32_t> order(records.size());
  each_chunk([&](size_t k, size_t lo, size_t hi) {
    uint32_t* next = &counts[k * ranges];
    for (size_t i = lo; i < hi; ++i)
      order[next[slot_of(records[i].key.data()) >> range_shift]++] =
          static_cast<uint32_t>(i);
  });

  // The ranges in parallel, each with its own leftovers and count.
  std::vector<std::vector<uint32_t>> leftover(ranges);
  std::vector<size_t> added(ranges, 0);
  parallel_for_isolated(0, ranges, 1, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      const size_t end = (r + 1) << range_shift;
      for (size_t j = range_start[r]; j < range_start[r + 1]; ++j) {
        const uint32_t i = order[j];
        if (j + 8 < range_start[r + 1])
          hint_slot(records[order[j + 8]].key.data());
        // A key that misses once keeps missing, because the filled slots up to the range's end
        // never become free. Its later records therefore join it in the leftovers, in order.
        if (!apply_in_range(records[i], slot_of(records[i].key.data()), end,
                            &added[r]))
          leftover[r].push_back(i);
      }
    }
  });
  // Added before the leftovers go in, because find_or_insert judges the load by size_.
  for (size_t n : added) size_ += n;
  for (const std::vector<uint32_t>& left : leftover)
    for (uint32_t i : left) apply(records[i]);
}

DeltaValue UuidDeltaTable::as_of(std::span<const uint8_t, 16> key,
                                 uint64_t generation) const {
  const Entry* e = find(key);
  if (e == nullptr) return {};
  if (e->tagged) {
    UuidBytes k;
    std::memcpy(k.data(), key.data(), 16);
    const TagHistory& history = tagged_.at(k);
    // With tags 0, 3 and 7 and generation 5, upper_bound stops at 7 and the entry before it, tag
    // 3, answers. If even the first tag is greater, there is no answer.
    auto it = history.upper_bound(generation);
    if (it != history.begin()) return std::prev(it)->second;
    return {};
  }
  // Tag 0 is at or below every generation, so the inline state answers for all of them.
  return {e->tag0_state, e->value};
}

UuidDeltaTable::Entry& UuidDeltaTable::find_or_insert(const UuidBytes& key) {
  // Keeps at least a quarter of the slots free, which is what ends the probe loop below. At 64
  // slots the 48th key still fits (192 > 192 is false); with 48 keys held, the next call doubles
  // the array, even if its key is already present.
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  const size_t mask = capacity_ - 1;
  for (size_t i = slot_of(key.data());; i = (i + 1) & mask) {
    Entry& e = slots_[i];
    // The state stays kNone for the caller to set; until then the slot still reads as free
    // although size_ counts it.
    if (e.state == DeltaState::kNone) {
      e.key = key;
      e.tag0_state = DeltaState::kNone;
      e.tagged = false;
      ++size_;
      return e;
    }
    if (e.key == key) return e;
  }
}

void UuidDeltaTable::reserve(size_t keys) {
  // Never shrinks. For 100 keys, 64 and 128 slots are too few (400 > 384), so it settles on 256.
  size_t capacity = std::max(capacity_, kInitialCapacity);
  while (keys * 4 > capacity * 3) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

void UuidDeltaTable::rehash(size_t capacity) {
  TAVRIN_CHECK(capacity > capacity_, "UuidDeltaTable: capacity overflow");
  // Every slot starts free (state kNone). A large array is cleared on the
  // shared pool: its pages are first touched, and zeroed, on every core.
  std::vector<Entry, TableAllocator<Entry>> fresh(capacity);
  parallel_for_isolated(0, capacity, size_t{1} << 16,
                        [&](size_t lo, size_t hi) {
                          std::memset(static_cast<void*>(fresh.data() + lo), 0,
                                      (hi - lo) * sizeof(Entry));
                        });
  std::vector<Entry, TableAllocator<Entry>> old =
      std::exchange(slots_, std::move(fresh));
  // slot_of masks with capacity_, so the new value must be in place before any entry is moved.
  const size_t old_capacity = std::exchange(capacity_, capacity);
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < old_capacity; ++j) {
    const Entry& e = old[j];
    if (e.state == DeltaState::kNone) continue;
    // Keys in the old array are distinct, so the first free slot will do without comparing keys.
    // The side map needs no change, being keyed by UUID rather than by slot.
    size_t i = slot_of(e.key.data());
    while (slots_[i].state != DeltaState::kNone) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

}  // namespace tavrin::id_mapping
