/*
 * Holds a set of 64-bit integers as an ordered map from the high 32 bits to a 32-bit bitmap of the
 * low halves. Single-value calls split the value and work on one bucket, while whole-set reads
 * walk the buckets in key order, which makes their results ascending. Set algebra and the byte
 * form are passed to the codecs with the whole map. Removal drops a bucket it empties, yet the
 * readers also cope with empty ones.
 */
#include "embedding/roaring/roaring_bitmap64.h"

#include "codecs/roaring_map64.h"

namespace tavrin::embedding {
namespace {

// 0x500000007 splits into key 5 and low half 7.
inline uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void RoaringBitmap64::add(uint64_t value) {
  // The subscript creates the bucket when this is the first value with its high half.
  roaring_bitmap_add(&map_[high(value)].roaring, low(value));
}

bool RoaringBitmap64::try_add(uint64_t value) {
  return roaring_bitmap_add_checked(&map_[high(value)].roaring, low(value));
}

void RoaringBitmap64::remove(uint64_t value) {
  // Uses `find`, not the subscript, so that removing an absent value doesn't leave a new empty
  // bucket behind.
  auto it = map_.find(high(value));
  if (it == map_.end()) return;
  roaring_bitmap_remove(&it->second.roaring, low(value));
  // Erasing invalidates `it`, so this has to be the last step.
  if (roaring_bitmap_is_empty(&it->second.roaring)) map_.erase(it);
}

bool RoaringBitmap64::contains(uint64_t value) const {
  auto it = map_.find(high(value));
  // The end test must come first, as it keeps the second operand from dereferencing `end()`.
  return it != map_.end() &&
         roaring_bitmap_contains(&it->second.roaring, low(value));
}

uint64_t RoaringBitmap64::size() const {
  // One full bucket already counts 2^32 values, so the total needs 64 bits.
  uint64_t total = 0;
  for (const auto& [key, bitmap] : map_)
    total += roaring_bitmap_get_cardinality(&bitmap.roaring);
  return total;
}

bool RoaringBitmap64::is_empty() const {
  // Looks inside the buckets, since a map with entries may still hold no value.
  for (const auto& [key, bitmap] : map_)
    if (!roaring_bitmap_is_empty(&bitmap.roaring)) return false;
  return true;
}

std::optional<uint64_t> RoaringBitmap64::minimum() const {
  // Keys ascend, so the first bucket with a value holds the minimum. The key is widened before the
  // shift, because shifting a 32-bit number by 32 is undefined.
  for (const auto& [key, bitmap] : map_) {
    if (!roaring_bitmap_is_empty(&bitmap.roaring))
      return (uint64_t{key} << 32) | roaring_bitmap_minimum(&bitmap.roaring);
  }
  return std::nullopt;
}

std::optional<uint64_t> RoaringBitmap64::maximum() const {
  // The mirror of minimum(): from the highest key down.
  for (auto it = map_.rbegin(); it != map_.rend(); ++it) {
    if (!roaring_bitmap_is_empty(&it->second.roaring))
      return (uint64_t{it->first} << 32) |
             roaring_bitmap_maximum(&it->second.roaring);
  }
  return std::nullopt;
}

std::vector<uint64_t> RoaringBitmap64::to_vector() const {
  std::vector<uint64_t> out(size());
  // Moves on across all buckets without a bounds check, relying on size() having counted the same
  // values.
  uint64_t* w = out.data();
  uint32_t batch[1024];
  for (const auto& [key, bitmap] : map_) {
    const uint64_t top = uint64_t{key} << 32;
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&bitmap.roaring, &it);
    for (;;) {
      const uint32_t got = roaring_read_uint32_iterator(&it, batch, 1024);
      for (uint32_t i = 0; i < got; ++i) *w++ = top | batch[i];
      // A short read means the bucket is used up. A bucket of exactly 1024 values takes a second
      // read, which returns 0 and ends the loop.
      if (got < 1024) break;
    }
  }
  return out;
}

size_t RoaringBitmap64::serialized_size() const {
  return codecs::portable_size_64(map_);
}

std::vector<uint8_t> RoaringBitmap64::serialize() const {
  std::vector<uint8_t> out(serialized_size());
  codecs::write_portable_64(map_, out.data());
  return out;
}

RoaringBitmap64 RoaringBitmap64::deserialize(std::span<const uint8_t> bytes) {
  auto decoded = codecs::read_validated_64(bytes);
  // As in the 32-bit class, refused bytes look the same as an empty set.
  if (!decoded) return RoaringBitmap64();
  return RoaringBitmap64(std::move(decoded->buckets));
}

RoaringBitmap64 RoaringBitmap64::union_of(const RoaringBitmap64& a,
                                          const RoaringBitmap64& b) {
  return RoaringBitmap64(codecs::union_64(a.map_, b.map_));
}

RoaringBitmap64 RoaringBitmap64::intersection_of(const RoaringBitmap64& a,
                                                 const RoaringBitmap64& b) {
  return RoaringBitmap64(codecs::intersection_64(a.map_, b.map_));
}

RoaringBitmap64 RoaringBitmap64::symmetric_difference_of(
    const RoaringBitmap64& a, const RoaringBitmap64& b) {
  return RoaringBitmap64(codecs::symmetric_difference_64(a.map_, b.map_));
}

RoaringBitmap64 RoaringBitmap64::difference_of(const RoaringBitmap64& a,
                                               const RoaringBitmap64& b) {
  // Keeps what is in `a` but not in `b`, so the operands can't be swapped.
  return RoaringBitmap64(codecs::difference_64(a.map_, b.map_));
}

RoaringBitmap64 RoaringBitmap64::union_of_many(
    std::span<const RoaringBitmap64* const> maps) {
  RoaringBitmap64 out;
  // Every step makes a new map from the union so far, so earlier values are processed again for
  // each further operand.
  for (const RoaringBitmap64* m : maps) out = union_of(out, *m);
  return out;
}

}  // namespace tavrin::embedding
