/*
 * Carries out the set operations by calling the CRoaring C functions on the struct inside the C++
 * `Roaring` wrapper. The binary operations each get a freshly allocated bitmap from C and hand it
 * to one helper, which checks it and takes ownership. Reading and writing vectors or bytes sizes
 * the buffer first and then lets the library fill it.
 */
#include "embedding/roaring/roaring_bitmap32.h"

#include "codecs/roaring_portable.h"
#include "common/fatal.h"

namespace tavrin::embedding {
namespace {

// Takes over `bitmap`, which the caller must not use or free afterwards. The null check comes
// first because the `Roaring` constructor reads through the pointer.
RoaringBitmap32 made(roaring_bitmap_t* bitmap) {
  TAVRIN_CHECK(bitmap != nullptr, "NativeRoaringBitmap32: out of memory");
  return RoaringBitmap32(Roaring(bitmap));
}

}  // namespace

RoaringBitmap32 RoaringBitmap32::of(std::span<const uint32_t> values) {
  RoaringBitmap32 out;
  roaring_bitmap_add_many(&out.bitmap_.roaring, values.size(), values.data());
  return out;
}

std::optional<uint32_t> RoaringBitmap32::minimum() const {
  // For an empty bitmap CRoaring returns a number that could also be a real member, so emptiness
  // is tested first.
  if (is_empty()) return std::nullopt;
  return roaring_bitmap_minimum(&bitmap_.roaring);
}

std::optional<uint32_t> RoaringBitmap32::maximum() const {
  if (is_empty()) return std::nullopt;
  return roaring_bitmap_maximum(&bitmap_.roaring);
}

std::vector<uint32_t> RoaringBitmap32::to_vector() const {
  // The library writes without knowing the buffer's length, so the size must be the exact count.
  std::vector<uint32_t> out(size());
  roaring_bitmap_to_uint32_array(&bitmap_.roaring, out.data());
  return out;
}

std::vector<uint8_t> RoaringBitmap32::serialize() const {
  std::vector<uint8_t> out(serialized_size());
  roaring_bitmap_portable_serialize(&bitmap_.roaring,
                                    reinterpret_cast<char*>(out.data()));
  return out;
}

RoaringBitmap32 RoaringBitmap32::deserialize(std::span<const uint8_t> bytes) {
  auto decoded = codecs::read_validated_32(bytes);
  // The caller can't tell refused bytes from a valid empty bitmap.
  if (!decoded) return RoaringBitmap32();
  return RoaringBitmap32(std::move(decoded->bitmap));
}

RoaringBitmap32 RoaringBitmap32::union_of(const RoaringBitmap32& a,
                                          const RoaringBitmap32& b) {
  return made(roaring_bitmap_or(&a.bitmap_.roaring, &b.bitmap_.roaring));
}

RoaringBitmap32 RoaringBitmap32::intersection_of(const RoaringBitmap32& a,
                                                 const RoaringBitmap32& b) {
  return made(roaring_bitmap_and(&a.bitmap_.roaring, &b.bitmap_.roaring));
}

RoaringBitmap32 RoaringBitmap32::symmetric_difference_of(
    const RoaringBitmap32& a, const RoaringBitmap32& b) {
  return made(roaring_bitmap_xor(&a.bitmap_.roaring, &b.bitmap_.roaring));
}

RoaringBitmap32 RoaringBitmap32::difference_of(const RoaringBitmap32& a,
                                               const RoaringBitmap32& b) {
  // Order matters here: {1, 2, 3} and {2, 5} give {1, 3}.
  return made(roaring_bitmap_andnot(&a.bitmap_.roaring, &b.bitmap_.roaring));
}

RoaringBitmap32 RoaringBitmap32::union_of_many(
    std::span<const RoaringBitmap32* const> bitmaps) {
  RoaringBitmap32 out;
  // Each step builds a new bitmap and moves it into `out`; the pointers must not be null.
  for (const RoaringBitmap32* b : bitmaps) out = union_of(out, *b);
  return out;
}

}  // namespace tavrin::embedding
