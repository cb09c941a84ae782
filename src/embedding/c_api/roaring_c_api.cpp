// The C roaring handles over the bitmap classes' state.
#include "embedding/c_api/tavrin.h"
#include "embedding/roaring/roaring_bitmap32.h"
#include "embedding/roaring/roaring_bitmap64.h"

// Completes the type that the C header only declares, so callers hold a pointer whose layout they
// never see. The set is a direct member and is destroyed with its handle.
struct tavrin_roaring32 {
  tavrin::embedding::RoaringBitmap32 set;
};
// A struct of its own, so the compiler tells a 64-bit handle from a 32-bit one.
struct tavrin_roaring64 {
  tavrin::embedding::RoaringBitmap64 set;
};

extern "C" {

tavrin_roaring32* tavrin_roaring_create(void) { return new tavrin_roaring32(); }

void tavrin_roaring_add(tavrin_roaring32* bitmap, uint32_t value) {
  if (bitmap != nullptr) bitmap->set.add(value);
}

void tavrin_roaring_remove(tavrin_roaring32* bitmap, uint32_t value) {
  if (bitmap != nullptr) bitmap->set.remove(value);
}

bool tavrin_roaring_contains(const tavrin_roaring32* bitmap, uint32_t value) {
  // The null test short-circuits, so a null handle answers like an empty set and is not
  // dereferenced.
  return bitmap != nullptr && bitmap->set.contains(value);
}

uint64_t tavrin_roaring_cardinality(const tavrin_roaring32* bitmap) {
  return bitmap == nullptr ? 0 : bitmap->set.size();
}

// Deleting null does nothing in C++, so this needs no test of its own.
void tavrin_roaring_free(tavrin_roaring32* bitmap) { delete bitmap; }

tavrin_roaring64* tavrin_roaring64_create(void) {
  return new tavrin_roaring64();
}

void tavrin_roaring64_add(tavrin_roaring64* bitmap, uint64_t value) {
  if (bitmap != nullptr) bitmap->set.add(value);
}

void tavrin_roaring64_remove(tavrin_roaring64* bitmap, uint64_t value) {
  if (bitmap != nullptr) bitmap->set.remove(value);
}

bool tavrin_roaring64_contains(const tavrin_roaring64* bitmap,
                               uint64_t value) {
  // As in the 32-bit form, the order of the two operands keeps null from being dereferenced.
  return bitmap != nullptr && bitmap->set.contains(value);
}

uint64_t tavrin_roaring64_cardinality(const tavrin_roaring64* bitmap) {
  return bitmap == nullptr ? 0 : bitmap->set.size();
}

void tavrin_roaring64_free(tavrin_roaring64* bitmap) { delete bitmap; }

}  // extern "C"
