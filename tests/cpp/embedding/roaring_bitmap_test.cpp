// The roaring bitmap classes' state: exact bytes, set algebra, the 64-bit
// map's entries (empty ones, repeated and descending keys) and bad bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "common/coding.h"
#include "embedding/roaring/roaring_bitmap32.h"
#include "embedding/roaring/roaring_bitmap64.h"

namespace tavrin::embedding {
namespace {
namespace roaring_bitmap_test {

using B = std::vector<uint8_t>;
using R32 = RoaringBitmap32;
using R64 = RoaringBitmap64;

const B kOne32 = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0,
                  0,    0,    0x10, 0, 0, 0, 1, 0};  // the set {1}

TEST(RoaringBitmap32, ExactBytesAndEdges) {
  R32 empty;
  EXPECT_EQ(empty.serialize(), (B{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(empty.serialized_size(), 8u);
  EXPECT_FALSE(empty.minimum() || empty.maximum());
  EXPECT_EQ(R32::of(std::vector<uint32_t>{1}).serialize(), kOne32);
  const R32 ends = R32::of(std::vector<uint32_t>{4294967295u, 0, 0});
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(*ends.minimum(), 0u);
  EXPECT_EQ(*ends.maximum(), 4294967295u);
  R32 t;
  EXPECT_TRUE(t.try_add(7));
  EXPECT_FALSE(t.try_add(7));
  t.remove(8);
  EXPECT_EQ(t.to_vector(), std::vector<uint32_t>{7});
}

TEST(RoaringBitmap32, BadBytesGiveAnEmptySet) {
  B tail = kOne32;
  tail.push_back(0xEE);  // after a valid form: ignored
  EXPECT_EQ(R32::deserialize(tail).to_vector(), std::vector<uint32_t>{1});
  for (size_t cut = 0; cut < kOne32.size(); ++cut)
    EXPECT_TRUE(R32::deserialize(std::span(kOne32).first(cut)).is_empty());
  B unsorted = R32::of(std::vector<uint32_t>{1, 2}).serialize();
  std::swap(unsorted[16], unsorted[18]);  // array values 2, 1
  EXPECT_TRUE(R32::deserialize(unsorted).is_empty());
}

// Every set operation of both widths against std::set on random sets, and
// the operands left as they were.
TEST(RoaringBitmaps, SetAlgebraMatchesStdSet) {
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    std::set<uint64_t> a, b;
    for (int i = 0; i < 300; ++i) {
      const uint64_t high = rng() % 3;  // few keys, so entries collide
      a.insert(high << 32 | rng() % 500);
      b.insert((rng() % 3) << 32 | rng() % 500);
    }
    R64 x, y;
    R32 x32, y32;
    for (uint64_t v : a) x.add(v), x32.add(static_cast<uint32_t>(v));
    for (uint64_t v : b) y.add(v), y32.add(static_cast<uint32_t>(v));
    std::vector<uint64_t> u, n, s, d;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                          std::back_inserter(n));
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                  std::back_inserter(s));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(d));
    EXPECT_EQ(R64::union_of(x, y).to_vector(), u);
    EXPECT_EQ(R64::intersection_of(x, y).to_vector(), n);
    EXPECT_EQ(R64::symmetric_difference_of(x, y).to_vector(), s);
    EXPECT_EQ(R64::difference_of(x, y).to_vector(), d);
    const R64* both[] = {&x, &y, &x};
    EXPECT_EQ(R64::union_of_many(both).to_vector(), u);
    EXPECT_EQ(x.to_vector(), std::vector<uint64_t>(a.begin(), a.end()));
    EXPECT_EQ(R64::symmetric_difference_of(x, x).serialize(), B(8, 0));
    EXPECT_TRUE(R64::difference_of(x, x).is_empty());

    std::set<uint32_t> a32, b32;
    for (uint64_t v : a) a32.insert(static_cast<uint32_t>(v));
    for (uint64_t v : b) b32.insert(static_cast<uint32_t>(v));
    std::vector<uint32_t> u32, d32;
    std::set_union(a32.begin(), a32.end(), b32.begin(), b32.end(),
                   std::back_inserter(u32));
    std::set_difference(a32.begin(), a32.end(), b32.begin(), b32.end(),
                        std::back_inserter(d32));
    EXPECT_EQ(R32::union_of(x32, y32).to_vector(), u32);
    EXPECT_EQ(R32::difference_of(x32, y32).to_vector(), d32);
    EXPECT_TRUE(R32::difference_of(x32, x32).is_empty());
    EXPECT_TRUE(R32::symmetric_difference_of(x32, x32).is_empty());
    EXPECT_EQ(R32::intersection_of(x32, x32).to_vector(),
              std::vector<uint32_t>(a32.begin(), a32.end()));
  }
}

B entry(uint32_t key, const B& bitmap) {
  B out(4);
  store_u32(out.data(), key);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

B map_of(std::initializer_list<B> entries) {
  B out(8);
  store_u64(out.data(), entries.size());
  for (const B& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST(RoaringBitmap64, ExactBytesAndEntries) {
  R64 one;
  one.add(1);
  EXPECT_EQ(one.serialize(), map_of({entry(0, kOne32)}));
  EXPECT_EQ(one.serialize().size(), 30u);
  one.add((uint64_t{1} << 32) + 1);
  EXPECT_EQ(one.serialized_size(), 52u);
  // Deleting the last value of an entry drops the entry.
  R64 five;
  five.add(5);
  five.remove(5);
  EXPECT_EQ(five.serialize(), B(8, 0));
  // {5, 2^40}: minimum and maximum across entries.
  R64 two;
  two.add(uint64_t{1} << 40);
  two.add(5);
  EXPECT_EQ(*two.minimum(), 5u);
  EXPECT_EQ(*two.maximum(), uint64_t{1} << 40);
  // and of {1} and {2^32 + 1}: no common entry, nothing left.
  R64 high;
  high.add((uint64_t{1} << 32) + 1);
  R64 low;
  low.add(1);
  EXPECT_EQ(R64::intersection_of(low, high).serialize(), B(8, 0));
}

TEST(RoaringBitmap64, DeserialisingKeysAndBadBytes) {
  const B empty32 = {0x3A, 0x30, 0, 0, 0, 0, 0, 0};
  const B two32 = R32::of(std::vector<uint32_t>{2}).serialize();
  // Descending keys are accepted and written back ascending.
  const R64 down = R64::deserialize(map_of({entry(7, two32), entry(3, kOne32)}));
  EXPECT_EQ(down.to_vector(),
            (std::vector<uint64_t>{(uint64_t{3} << 32) | 1, (uint64_t{7} << 32) | 2}));
  EXPECT_EQ(down.serialize(), map_of({entry(3, kOne32), entry(7, two32)}));
  // A repeated key holds the second entry's values only.
  EXPECT_EQ(R64::deserialize(map_of({entry(0, kOne32), entry(0, two32)}))
                .to_vector(),
            std::vector<uint64_t>{2});
  // An empty entry survives a round trip and holds nothing.
  const B with_empty = map_of({entry(4, empty32)});
  const R64 e = R64::deserialize(with_empty);
  EXPECT_EQ(e.size(), 0u);
  EXPECT_TRUE(e.is_empty());
  EXPECT_FALSE(e.minimum() || e.maximum());
  EXPECT_EQ(e.serialize(), with_empty);
  // The difference keeps left-only entries as they are, empty ones too.
  EXPECT_EQ(R64::difference_of(e, R64()).serialize(), with_empty);
  EXPECT_EQ(R64::union_of(e, R64()).serialize(), B(8, 0));

  // Bad bytes: an empty map, never an error or an over-read.
  const B one_entry_no_body = map_of({});
  B announced = one_entry_no_body;
  announced[0] = 1;
  for (const B& bad : {B(7, 0), announced, map_of({entry(0, B{1, 2, 3})})})
    EXPECT_EQ(R64::deserialize(bad).serialize(), B(8, 0));
  B huge(8, 0xff);  // 2^64 - 1 entries announced
  EXPECT_TRUE(R64::deserialize(huge).map().empty());
}

}  // namespace roaring_bitmap_test
}  // namespace
}  // namespace tavrin::embedding
