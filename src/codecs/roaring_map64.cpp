#include "codecs/roaring_map64.h"

#include <utility>

#include "common/coding.h"
#include "common/fatal.h"

namespace tavrin::codecs {
namespace {

// Walks the keys of both maps in ascending order: both(key, x, y) for keys
// in both, left(key, x) and right(key, y) for keys in one.
template <class Both, class Left, class Right>
void merge_keys(const Buckets64& a, const Buckets64& b, Both both, Left left,
                Right right) {
  auto x = a.begin(), y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && x->first < y->first)) {
      left(x->first, x->second);
      ++x;
    } else if (x == a.end() || y->first < x->first) {
      right(y->first, y->second);
      ++y;
    } else {
      both(x->first, x->second, y->second);
      ++x;
      ++y;
    }
  }
}

// Appends `bitmap` under `key` unless it is empty. Keys come in ascending
// order, so each insertion goes at the end.
void put_nonempty(Buckets64& out, uint32_t key, Roaring bitmap) {
  if (!roaring_bitmap_is_empty(&bitmap.roaring))
    out.emplace_hint(out.end(), key, std::move(bitmap));
}

void put_copy_nonempty(Buckets64& out, uint32_t key, const Roaring& bitmap) {
  if (!roaring_bitmap_is_empty(&bitmap.roaring))
    out.emplace_hint(out.end(), key, bitmap);
}

// A new bitmap made by CRoaring's `op` (or, and, xor, andnot).
Roaring combine(roaring_bitmap_t* (*op)(const roaring_bitmap_t*,
                                        const roaring_bitmap_t*),
                const Roaring& x, const Roaring& y) {
  roaring_bitmap_t* made = op(&x.roaring, &y.roaring);
  TAVRIN_CHECK(made != nullptr, "roaring map: out of memory");
  return Roaring(made);
}

}  // namespace

size_t portable_size_64(const Buckets64& map) {
  size_t total = 8 + 4 * map.size();
  for (const auto& [key, bitmap] : map)
    total += roaring_bitmap_portable_size_in_bytes(&bitmap.roaring);
  return total;
}

void write_portable_64(const Buckets64& map, uint8_t* out) {
  store_u64(out, map.size());
  out += 8;
  for (const auto& [key, bitmap] : map) {
    store_u32(out, key);
    out += 4;
    out += roaring_bitmap_portable_serialize(&bitmap.roaring,
                                             reinterpret_cast<char*>(out));
  }
}

namespace {

// Keys in both: op of the two bitmaps; keys in one: a copy (when
// `keep_one_sided`). Empty results left out.
Buckets64 combine_maps(const Buckets64& a, const Buckets64& b,
                       roaring_bitmap_t* (*op)(const roaring_bitmap_t*,
                                               const roaring_bitmap_t*),
                       bool keep_one_sided) {
  Buckets64 out;
  auto one_sided = [&](uint32_t k, const Roaring& x) {
    if (keep_one_sided) put_copy_nonempty(out, k, x);
  };
  merge_keys(
      a, b,
      [&](uint32_t k, const Roaring& x, const Roaring& y) {
        put_nonempty(out, k, combine(op, x, y));
      },
      one_sided, one_sided);
  return out;
}

}  // namespace

Buckets64 union_64(const Buckets64& a, const Buckets64& b) {
  return combine_maps(a, b, roaring_bitmap_or, true);
}

Buckets64 intersection_64(const Buckets64& a, const Buckets64& b) {
  return combine_maps(a, b, roaring_bitmap_and, false);
}

Buckets64 symmetric_difference_64(const Buckets64& a, const Buckets64& b) {
  return combine_maps(a, b, roaring_bitmap_xor, true);
}

Buckets64 difference_64(const Buckets64& a, const Buckets64& b) {
  Buckets64 out;
  merge_keys(
      a, b,
      [&](uint32_t k, const Roaring& x, const Roaring& y) {
        put_nonempty(out, k, combine(roaring_bitmap_andnot, x, y));
      },
      [&](uint32_t k, const Roaring& x) { out.emplace_hint(out.end(), k, x); },
      [](uint32_t, const Roaring&) {});
  return out;
}

}  // namespace tavrin::codecs
