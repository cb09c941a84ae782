/*
 * Holds one side of a key's delta as up to two ascending ints in the object itself, or as an owned
 * posting list; count_ tells which. The mutators work on the inline ints until a third int, or a
 * U64 removal, turns the side into a list through as_list, and later removals do not turn it back.
 * Serializing takes two steps, serialized_size for the room and serialize_into for the bytes, so
 * both must follow one layout.
 */
#include "metadata_index/lsm/memtable_entry.h"

#include <algorithm>

#include "common/coding.h"

namespace tavrin::metadata_index::lsm {

MemtablePostings MemtablePostings::copy() const {
  MemtablePostings out;
  if (listed()) {
    out.list_ = new PostingList(list_->copy());
    // Set only once the list exists: if the allocation throws, count_ is still 0 and the
    // destructor deletes nothing.
    out.count_ = kListed;
  } else {
    std::copy(ints_, ints_ + count_, out.ints_);
    out.count_ = count_;
  }
  return out;
}

bool MemtablePostings::add(uint64_t value, IdSpace space) {
  if (listed()) return list_->add_if_absent(value);
  uint64_t* end = ints_ + count_;
  uint64_t* at = std::lower_bound(ints_, end, value);
  if (at != end && *at == value) return false;
  // A third int has no room: with {3, 9} held, adding 5 makes a list of both and adds 5 there.
  if (count_ < kInline) {
    // Shifts from the back because the ranges overlap: adding 5 to {9} moves 9 to slot 1 and frees
    // slot 0.
    std::move_backward(at, end, end + 1);
    *at = value;
    ++count_;
    return true;
  }
  (void)as_list(space).add(value);
  return true;
}

bool MemtablePostings::remove(uint64_t value, IdSpace space) {
  if (listed()) {
    if (!list_->contains(value)) return false;
    list_->remove(value);
    return true;
  }
  uint64_t* end = ints_ + count_;
  uint64_t* at = std::lower_bound(ints_, end, value);
  // Leaves before the U64 branch, so removing an absent int never turns the side into a list.
  if (at == end || *at != value) return false;
  if (space == IdSpace::kU64) {
    // A U64 list keeps the emptied inner bitmap; so does this side.
    as_list(space).remove(value);
    return true;
  }
  // Closes the gap to keep the ints ascending: {4, 7} without 4 moves 7 to slot 0.
  std::move(at + 1, end, at);
  --count_;
  return true;
}

bool MemtablePostings::contains(uint64_t value) const {
  if (listed()) return list_->contains(value);
  return std::find(ints_, ints_ + count_, value) != ints_ + count_;
}

uint64_t MemtablePostings::len() const {
  return listed() ? list_->len() : count_;
}

std::vector<uint64_t> MemtablePostings::to_vector() const {
  if (listed()) return list_->to_vector();
  return std::vector<uint64_t>(ints_, ints_ + count_);
}

PostingList MemtablePostings::to_list(IdSpace space) const {
  if (listed()) return list_->copy();
  PostingList out(space);
  (void)out.add_many(inline_ints());
  return out;
}

PostingList MemtablePostings::take_list(IdSpace space) {
  PostingList out = listed() ? std::move(*list_) : to_list(space);
  // Frees the moved-from list object and sets count_ to 0, leaving an empty side that can be used
  // again.
  release();
  return out;
}

PostingList& MemtablePostings::as_list(IdSpace space) {
  if (!listed()) {
    // The new pointer waits in a local because list_ shares its storage with ints_, which to_list
    // still reads.
    PostingList* made = new PostingList(to_list(space));
    list_ = made;
    count_ = kListed;
  }
  return *list_;
}

namespace {

// The portable form of a 32-bit bitmap holding `ints` (ascending, below
// 2^32, at most a few): a no-run cookie, the container count, a (key,
// cardinality - 1) pair and an offset per container, then each
// container's low halves as an array.
constexpr uint32_t kNoRunCookie = 12346;

// Needs ascending ints, so that equal high parts are neighbours: {5, 9} gives 1, {5, 70000} gives
// 2.
size_t containers_of(std::span<const uint64_t> ints) {
  size_t n = 0;
  for (size_t i = 0; i < ints.size(); ++i)
    n += i == 0 || (ints[i] >> 16) != (ints[i - 1] >> 16);
  return n;
}

size_t portable32_size(std::span<const uint64_t> ints) {
  // {5, 70000} takes 8 + 8 * 2 + 2 * 2 = 28 bytes; a single int takes 18.
  return 8 + 8 * containers_of(ints) + 2 * ints.size();
}

uint8_t* write_portable32(std::span<const uint64_t> ints, uint8_t* out) {
  const size_t containers = containers_of(ints);
  store_u32(out, kNoRunCookie);
  store_u32(out + 4, static_cast<uint32_t>(containers));
  uint8_t* pairs = out + 8;
  uint8_t* offsets = pairs + 4 * containers;
  uint8_t* data = offsets + 4 * containers;
  size_t i = 0;
  for (size_t c = 0; c < containers; ++c) {
    const uint64_t high = ints[i] >> 16;
    size_t end = i;
    while (end < ints.size() && (ints[end] >> 16) == high) ++end;
    store_u16(pairs + 4 * c, static_cast<uint16_t>(high));
    // A container here has at least one int, so the count less one cannot wrap.
    store_u16(pairs + 4 * c + 2, static_cast<uint16_t>(end - i - 1));
    // Offsets count from this bitmap's own first byte, also inside a U64 list. For {5, 70000} they
    // are 24 and 26, the halves stored there are 5 and 4464, and the end is 28.
    store_u32(offsets + 4 * c, static_cast<uint32_t>(data - out));
    for (; i < end; ++i, data += 2)
      store_u16(data, static_cast<uint16_t>(ints[i]));
  }
  return data;
}

// A U64 list: a u64 count of inner bitmaps, then per high half ascending
// its u32 key and the 32-bit form of its low halves.
template <class Visit>
void for_each_bucket(std::span<const uint64_t> ints, Visit&& visit) {
  // Room for kInline ints only, so `ints` must not be longer. The buffer is reused per bucket: the
  // span is valid only during visit.
  uint64_t lows[MemtablePostings::kInline];
  size_t i = 0;
  while (i < ints.size()) {
    const uint64_t high = ints[i] >> 32;
    size_t n = 0;
    for (; i < ints.size() && (ints[i] >> 32) == high; ++i)
      lows[n++] = ints[i] & 0xFFFFFFFFu;
    visit(static_cast<uint32_t>(high), std::span<const uint64_t>(lows, n));
  }
}

}  // namespace

size_t MemtablePostings::serialized_size(IdSpace space) const {
  if (listed()) return list_->serialized_size();
  if (space == IdSpace::kU32) return portable32_size(inline_ints());
  // 8 bytes for the bucket count; {1, 2^32 + 1} then adds two buckets of 4 + 18, giving 52.
  size_t total = 8;
  for_each_bucket(inline_ints(), [&](uint32_t, std::span<const uint64_t> lows) {
    total += 4 + portable32_size(lows);
  });
  return total;
}

void MemtablePostings::serialize_into(IdSpace space, uint8_t* out) const {
  if (listed()) return list_->serialize_into(out);
  if (space == IdSpace::kU32) {
    write_portable32(inline_ints(), out);
    return;
  }
  // The bucket count comes before the buckets, so a first pass has to find it.
  uint64_t buckets = 0;
  for_each_bucket(inline_ints(),
                  [&](uint32_t, std::span<const uint64_t>) { ++buckets; });
  store_u64(out, buckets);
  out += 8;
  for_each_bucket(inline_ints(), [&](uint32_t key, std::span<const uint64_t> lows) {
    store_u32(out, key);
    // The returned end is where the next bucket's key goes.
    out = write_portable32(lows, out + 4);
  });
}

}  // namespace tavrin::metadata_index::lsm
