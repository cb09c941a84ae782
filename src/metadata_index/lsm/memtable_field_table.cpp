/*
 * Maps values to entries through rows kept in insertion order and an open-addressed index over
 * them. An index slot packs the upper half of the value's hash with the row number plus one, so 0
 * marks a free slot and ends a probe. The row keys are views into an arena of chunks that stay put
 * as the table grows; copy therefore writes the texts into an arena of its own.
 */
#include "metadata_index/lsm/memtable_field_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tavrin::metadata_index::lsm {

namespace {

constexpr size_t kFirstSlots = 8;
constexpr size_t kLargestChunk = 64 * 1024;

// The cast drops the tag. A free slot (0) would wrap to a huge row, so callers test for it first.
uint32_t row_of(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// Slots for `rows` keys at a load of at most 3/4.
size_t slots_for(size_t rows) {
  // Doubling keeps the count a power of two, as masking needs, and the load limit leaves a free
  // slot to end each probe. 6 rows fit 8 slots (24 <= 24); 7 need 16.
  size_t slots = kFirstSlots;
  while (rows * 4 > slots * 3) slots *= 2;
  return slots;
}

}  // namespace

uint64_t MemtableFieldTable::hash_of(std::string_view value) {
  return std::hash<std::string_view>{}(value);
}

MemtableFieldTable MemtableFieldTable::copy() const {
  MemtableFieldTable out;
  if (rows_.empty()) return out;
  size_t bytes = 0;
  for (const Row& row : rows_) bytes += row.first.size();
  // At least one byte, since the only value may be the empty string.
  out.chunks_.push_back(std::make_unique<char[]>(std::max<size_t>(bytes, 1)));
  out.chunk_bytes_ = std::max<size_t>(bytes, 1);
  out.chunk_at_ = out.chunks_.back().get();
  // Exactly the total of the texts, so the keep calls below open no further chunk.
  out.chunk_left_ = bytes;
  out.rows_.reserve(rows_.size());
  for (const Row& row : rows_)
    out.rows_.push_back({out.keep(row.first), row.second.copy()});
  // Same rows in the same order: the index carries over as it is.
  out.mask_ = mask_;
  out.index_ = std::make_unique<Slot[]>(mask_ + 1);
  // Slots hold row numbers, not addresses, so their bytes stay valid in the copy.
  std::memcpy(out.index_.get(), index_.get(), (mask_ + 1) * sizeof(Slot));
  return out;
}

uint64_t MemtableFieldTable::heap_bytes() const {
  // Each allocation also pays the allocator's header.
  constexpr uint64_t kHeader = 16;
  // Counts capacity and whole chunks, used or not; the heap memory of posting lists held by the
  // entries is not included.
  return rows_.capacity() * sizeof(Row) + (index_ ? (mask_ + 1) * sizeof(Slot) : 0) +
         chunk_bytes_ + chunks_.capacity() * sizeof(chunks_[0]) +
         kHeader * (chunks_.size() + 3);
}

MemtableFieldTable::const_iterator MemtableFieldTable::find(
    std::string_view value) const {
  // A table without rows may have no index to probe.
  if (rows_.empty()) return rows_.end();
  const uint64_t h = hash_of(value);
  size_t i = h & mask_;
  const uint32_t tag = tag_of(h);
  for (;;) {
    const Slot s = index_[i];
    if (s == 0) return rows_.end();
    // The tag spares most text comparisons, but different values can share one, so the text
    // decides.
    if ((s >> 32) == tag && rows_[row_of(s)].first == value)
      return rows_.begin() + row_of(s);
    i = (i + 1) & mask_;
  }
}

LsmEntry& MemtableFieldTable::upsert(std::string_view value, bool* created) {
  // Must come before the probe, because a rebuild moves slots. With 6 rows in 8 slots it grows to
  // 16 even if the value turns out to be present.
  if (!index_ || (rows_.size() + 1) * 4 > (mask_ + 1) * 3)
    rebuild_index(slots_for(rows_.size() + 1));
  const uint64_t h = hash_of(value);
  const uint32_t tag = tag_of(h);
  size_t i = h & mask_;
  for (;;) {
    const Slot s = index_[i];
    if (s == 0) break;
    if ((s >> 32) == tag && rows_[row_of(s)].first == value) {
      *created = false;
      return rows_[row_of(s)].second;
    }
    i = (i + 1) & mask_;
  }
  rows_.push_back({keep(value), LsmEntry()});
  // The row is already pushed, so size() is its number plus one. Slot i is the free one where the
  // probe ended.
  index_[i] = (static_cast<uint64_t>(tag) << 32) | rows_.size();
  *created = true;
  // The reference holds only until rows_ next reallocates.
  return rows_.back().second;
}

void MemtableFieldTable::reserve_more(size_t n, size_t bytes) {
  if (rows_.empty() && bytes > chunk_left_) {
    // A fresh table (an entity's reverse entries) gets one chunk of the
    // run's size. A table with rows may already hold the run's values, so
    // its arena grows only as values come.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    chunk_bytes_ += bytes;
    chunk_at_ = chunks_.back().get();
    chunk_left_ = bytes;
  }
  const size_t want = rows_.size() + n;
  // Growth stays geometric when small batches reserve in a large table.
  if (want > rows_.capacity())
    rows_.reserve(std::max(want, 2 * rows_.capacity()));
  const size_t slots = slots_for(want);
  // Only grows the index; a smaller want keeps the present one.
  if (!index_ || slots > mask_ + 1) rebuild_index(slots);
}

// `slots` must be a power of two above the row count, or the probe below could run forever. Rows
// are distinct, so no texts are compared.
void MemtableFieldTable::rebuild_index(size_t slots) {
  index_ = std::make_unique<Slot[]>(slots);  // zeroed: every slot free
  mask_ = slots - 1;
  for (size_t r = 0; r < rows_.size(); ++r) {
    const uint64_t h = hash_of(rows_[r].first);
    size_t i = h & mask_;
    while (index_[i] != 0) i = (i + 1) & mask_;
    index_[i] = (static_cast<uint64_t>(tag_of(h)) << 32) | (r + 1);
  }
}

std::string_view MemtableFieldTable::keep(std::string_view value) {
  if (value.size() > chunk_left_) {
    // A value longer than the next chunk size gets a chunk of its own length. The rest of the old
    // chunk stays unused, and earlier views remain valid.
    const size_t size = std::max(next_chunk_, value.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunk_bytes_ += size;
    chunk_at_ = chunks_.back().get();
    chunk_left_ = size;
    next_chunk_ = std::min(next_chunk_ * 2, kLargestChunk);
  }
  // Skips memcpy for an empty value, when chunk_at_ may not point at a chunk yet.
  if (!value.empty()) std::memcpy(chunk_at_, value.data(), value.size());
  const std::string_view kept(chunk_at_, value.size());
  chunk_at_ += value.size();
  chunk_left_ -= value.size();
  return kept;
}

}  // namespace tavrin::metadata_index::lsm
