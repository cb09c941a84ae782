// RoaringBitmap32: one set of unsigned 32-bit integers as a roaring bitmap,
// the state behind NativeRoaringBitmap32 and the C handles. Its byte form
// is the 32-bit portable roaring format (docs/formats/roaring_portable.md),
// written with the containers as they are (no run optimisation) and read
// through the validating reader. Not synchronised: the owner serialises
// calls. Running out of memory ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

namespace tavrin::embedding {

class RoaringBitmap32 {
 public:
  RoaringBitmap32() = default;
  explicit RoaringBitmap32(Roaring bitmap) : bitmap_(std::move(bitmap)) {}
  // The values added in order (repeats collapse).
  static RoaringBitmap32 of(std::span<const uint32_t> values);

  void add(uint32_t value) { roaring_bitmap_add(&bitmap_.roaring, value); }
  // Adds the value; whether it was absent.
  bool try_add(uint32_t value) {
    return roaring_bitmap_add_checked(&bitmap_.roaring, value);
  }
  void remove(uint32_t value) { roaring_bitmap_remove(&bitmap_.roaring, value); }
  bool contains(uint32_t value) const {
    return roaring_bitmap_contains(&bitmap_.roaring, value);
  }
  // The count: up to 2^32 for the full set.
  uint64_t size() const {
    return roaring_bitmap_get_cardinality(&bitmap_.roaring);
  }
  bool is_empty() const { return roaring_bitmap_is_empty(&bitmap_.roaring); }
  std::optional<uint32_t> minimum() const;
  std::optional<uint32_t> maximum() const;
  // Every value, ascending.
  std::vector<uint32_t> to_vector() const;

  size_t serialized_size() const {
    return roaring_bitmap_portable_size_in_bytes(&bitmap_.roaring);
  }
  std::vector<uint8_t> serialize() const;
  // The bitmap the bytes begin with; bytes that are no valid portable
  // bitmap give an empty one. Never reads past `bytes`.
  static RoaringBitmap32 deserialize(std::span<const uint8_t> bytes);

  // New bitmaps; the operands are unchanged and may be the same object.
  static RoaringBitmap32 union_of(const RoaringBitmap32& a,
                                  const RoaringBitmap32& b);
  static RoaringBitmap32 intersection_of(const RoaringBitmap32& a,
                                         const RoaringBitmap32& b);
  static RoaringBitmap32 symmetric_difference_of(const RoaringBitmap32& a,
                                                 const RoaringBitmap32& b);
  static RoaringBitmap32 difference_of(const RoaringBitmap32& a,
                                       const RoaringBitmap32& b);
  // The union of all, united one after another in order (empty for none).
  static RoaringBitmap32 union_of_many(
      std::span<const RoaringBitmap32* const> bitmaps);

  const Roaring& bitmap() const { return bitmap_; }

 private:
  Roaring bitmap_;
};

}  // namespace tavrin::embedding
