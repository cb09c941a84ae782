#include "graph/uuid_int_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "common/fatal.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// The tag of a hash: its top 7 bits, with the high bit set so that no tag
// is 0 (the empty slot).
uint8_t tag_of(uint64_t h) { return static_cast<uint8_t>(0x80 | (h >> 57)); }

}  // namespace

uint64_t UuidIntMap::hash(const Key& key) const {
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, key.data(), 8);
  std::memcpy(&hi, key.data() + 8, 8);
  return mix_id(lo ^ process_seed()) ^ mix_id(hi + 0x9e3779b97f4a7c15ULL);
}

size_t UuidIntMap::probe(const Key& key, uint64_t h, bool* found) const {
  const size_t mask = tags_.size() - 1;
  const uint8_t tag = tag_of(h);
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    if (tags_[i] == 0) {
      *found = false;
      return i;
    }
    if (tags_[i] == tag && entry(positions_[i]).key == key) {
      *found = true;
      return i;
    }
  }
}

std::optional<uint64_t> UuidIntMap::find(const Key& key) const {
  if (size_ == 0) return std::nullopt;
  bool found;
  const size_t slot = probe(key, hash(key), &found);
  if (!found) return std::nullopt;
  return entry(positions_[slot]).value;
}

size_t UuidIntMap::free_slot(uint64_t h) const {
  const size_t mask = tags_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  while (tags_[i] != 0) i = (i + 1) & mask;
  return i;
}

void UuidIntMap::grow_index() {
  const size_t capacity = tags_.empty() ? 16 : tags_.size() * 2;
  tags_.assign(capacity, 0);
  positions_.assign(capacity, 0);
  for (size_t n = 0; n < size_; ++n) {
    const uint64_t h = hash(entry(n).key);
    const size_t i = free_slot(h);
    tags_[i] = tag_of(h);
    positions_[i] = static_cast<uint32_t>(n);
  }
}

void UuidIntMap::reserve_entry() {
  if (size_ == UINT32_MAX) fatal("UuidIntMap: more than 2^32 - 1 keys");
  if (size_ == 0) {
    chunks_.push_back(
        std::make_unique_for_overwrite<Entry[]>(kFirstChunkEntries));
  } else if (size_ < kChunkEntries) {
    // The first chunk doubles, from kFirstChunkEntries, until it is a
    // whole one: it is full when size_ is one of its sizes.
    if (size_ < kFirstChunkEntries || !std::has_single_bit(size_)) return;
    auto grown = std::make_unique_for_overwrite<Entry[]>(2 * size_);
    std::copy_n(chunks_[0].get(), size_, grown.get());
    chunks_[0] = std::move(grown);
  } else if (size_ % kChunkEntries == 0) {
    chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(kChunkEntries));
  }
}

void UuidIntMap::insert(const Key& key, uint64_t value) {
  if (8 * (size_ + 1) > 7 * tags_.size()) grow_index();
  reserve_entry();
  const uint64_t h = hash(key);
  const size_t slot = free_slot(h);
  chunks_[size_ / kChunkEntries][size_ % kChunkEntries] = Entry{key, value};
  tags_[slot] = tag_of(h);
  positions_[slot] = static_cast<uint32_t>(size_);
  ++size_;
}

}  // namespace tavrin::graph
