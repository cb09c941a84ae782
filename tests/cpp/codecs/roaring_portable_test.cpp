/*
 * Tests the readers of the roaring portable format, in its 32-bit and 64-bit forms, against bytes
 * that CRoaring writes and bytes built by hand. CRoaring's own bitmaps act as the reference: a
 * bitmap is serialised, handed to the codec, and the size, members or maximum that come back are
 * compared with the original. Hand-built containers supply the layouts CRoaring would not write,
 * such as unsorted values, overlapping runs or false cardinalities, which must be refused with a
 * message naming the broken rule. Several tests also put extra bytes after the bitmap, because a
 * reader has to stop where the format ends rather than where the slice does.
 */
#include "codecs/roaring_portable.h"

#include <roaring/roaring64map.hh>
#include <random>
#include <string>
#include <vector>

#include "codecs/portable_bytes.h"
#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace roaring_portable_test {

using testing::append_u32;
using testing::append_u64;
using testing::array_body;
using testing::bitset_body;
using testing::build_portable;
using testing::croaring_bytes;
using testing::RawContainer;
using testing::run_body;

std::vector<uint32_t> values_of(const Roaring& r) {
  // toUint32Array writes through a bare pointer with no bound, so the vector must already hold one
  // slot per member. Values come out in ascending order, which lets callers compare vectors
  // directly.
  std::vector<uint32_t> out(r.cardinality());
  r.toUint32Array(out.data());
  return out;
}

// Array, bitset and run containers over five keys (so the offset table is
// present even with the run cookie).
Roaring mixed_bitmap() {
  Roaring r;
  for (uint32_t v : {1u, 5u, 9u}) r.add(v);                  // key 0: array
  // 5000 even values are over the 4096 an array may hold. They share no neighbours, so as runs
  // they would need about 20000 bytes against 8192 for the bitset, and runOptimize leaves them
  // alone.
  for (uint32_t v = 0; v < 10000; v += 2) r.add(65536 + v);  // key 1: bitset
  r.addRange(2 * 65536 + 100, 2 * 65536 + 2100);             // key 2: run
  r.add(7 * 65536 + 3);                                      // key 7: array
  // addRange excludes its end, so this fills key 9 exactly, 65536 values, without touching key 10.
  // It is the longest run a container can hold.
  r.addRange(9 * 65536, 10 * 65536);                         // key 9: full run
  r.runOptimize();
  return r;
}

TEST(RoaringPortable, AcceptsWhatCRoaringWritesAndMeasuresItExactly) {
  struct Case {
    const char* name;
    Roaring bitmap;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Roaring()});
  {
    Roaring r;
    r.add(0);
    // 4294967295 is the largest 32-bit value: key 65535, low half 65535. With 0 beside it, both
    // ends of the key range are covered.
    r.add(4294967295u);
    cases.push_back({"extreme keys", std::move(r)});
  }
  {
    Roaring r;
    // 4096 is the largest cardinality stored as an array; one more value would make it a bitset.
    // The last value is 4095 * 16 = 65520, so all of them stay under key 0.
    for (uint32_t v = 0; v < 4096; ++v) r.add(v * 16);  // full array
    cases.push_back({"4096-value array", std::move(r)});
  }
  {
    Roaring r;
    r.addRange(10, 20);
    r.addRange(30, 40);
    r.runOptimize();
    cases.push_back({"runs, one container, no offsets", std::move(r)});
  }
  cases.push_back({"mixed", mixed_bitmap()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = croaring_bytes(c.bitmap);
    // Taken before the trailer is added, so that a reader which counts the trailing bytes as part
    // of the bitmap fails the size checks below.
    const size_t exact = bytes.size();
    bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef});  // ignored
    auto size = validate_portable_32(bytes);
    ASSERT_OK(size);
    EXPECT_EQ(*size, exact);
    auto decoded = read_validated_32(bytes);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->size, exact);
    EXPECT_EQ(values_of(decoded->bitmap), values_of(c.bitmap));
  }
}

TEST(RoaringPortable, RefusesHostileBitmaps) {
  std::vector<uint8_t> bad_cookie = croaring_bytes(mixed_bitmap());
  // The low 16 bits of the cookie identify the format. This bitmap has run containers, so they are
  // 12347 (0x303B), and changing the low byte gives 0x3039.
  bad_cookie[0] = 0x39;  // 12345

  std::vector<uint8_t> too_many;
  append_u32(&too_many, 12346);
  // Keys are 16 bits wide, so at most 65536 distinct containers can exist; this is one more.
  append_u32(&too_many, 65537);

  std::vector<uint8_t> count_past_slice;
  append_u32(&count_past_slice, 12346);
  // A thousand containers need 4000 bytes of key and cardinality headers, yet the slice ends right
  // after the count.
  append_u32(&count_past_slice, 1000);

  // One value more than an array may hold. Read as a bitset, its first 8192 bytes are the values 0
  // to 4095, where each of 12 bits is set in half of them: 12 * 2048 = 24576 set bits, not 4097.
  std::vector<uint16_t> ascending(4097);
  for (uint16_t i = 0; i < 4097; ++i) ascending[i] = i;
  // 5000 set bits, so declared cardinalities of 4999 and 5001 each miss the popcount by one while
  // still selecting a bitset.
  std::vector<uint16_t> five_thousand;
  for (uint16_t v = 0; v < 10000; v += 2) five_thousand.push_back(v);

  std::vector<uint8_t> array_past_slice =
      build_portable({{3, 3, false, array_body({1, 2, 3})}}, false);
  array_past_slice.resize(array_past_slice.size() - 1);

  // The cookie for bitmaps without runs requires an offset table even for a single container, so
  // bytes that end after the header are incomplete.
  std::vector<uint8_t> offsets_past_slice =
      build_portable({{3, 1, false, array_body({1})}}, false);
  offsets_past_slice.resize(12);  // cookie, count, one header; no offsets

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // A fragment searched for in the error message. It shows that the bytes were refused for the
    // intended reason and not by some earlier check.
    const char* rule;
  };
  // Each container gives its key, cardinality, whether it is a run, and its body; the last
  // argument of build_portable selects the run cookie. A run is its first value and its length
  // minus one: {10, 4} covers 10 to 14, so {15, 4} touches it and the two should have been one
  // run, while {65530, 10} would end at 65540. The bitset body of 8191 bytes is one short of the
  // fixed 8192.
  const std::vector<Case> cases = {
      {"empty slice", {}, "truncated cookie"},
      {"three bytes", {0x3a, 0x30, 0x00}, "truncated cookie"},
      {"no-run cookie without count",
       {0x3a, 0x30, 0x00, 0x00, 1},
       "truncated container count"},
      {"bad cookie", bad_cookie, "unknown cookie"},
      {"65537 containers", too_many, "too many containers"},
      {"count claims headers past the slice", count_past_slice,
       "truncated container headers"},
      {"offsets past the slice", offsets_past_slice, "truncated offsets"},
      {"array past the slice", array_past_slice, "truncated array"},
      {"unsorted keys",
       build_portable(
           {{5, 1, false, array_body({1})}, {3, 1, false, array_body({1})}},
           false),
       "keys not strictly ascending"},
      {"duplicate keys",
       build_portable(
           {{5, 1, false, array_body({1})}, {5, 1, false, array_body({2})}},
           false),
       "keys not strictly ascending"},
      {"unsorted array",
       build_portable({{0, 3, false, array_body({1, 3, 2})}}, false),
       "array values not strictly ascending"},
      {"duplicate array values",
       build_portable({{0, 3, false, array_body({1, 1, 2})}}, false),
       "array values not strictly ascending"},
      // 4097 values cannot be an array: the reader takes a bitset, whose
      // popcount is not 4097.
      {"array of 4097 values",
       build_portable({{0, 4097, false, array_body(ascending)}}, false),
       "popcount"},
      {"bitset cardinality above its popcount",
       build_portable({{0, 5001, false, bitset_body(five_thousand)}}, false),
       "popcount"},
      {"bitset cardinality below its popcount",
       build_portable({{0, 4999, false, bitset_body(five_thousand)}}, false),
       "popcount"},
      {"bitset past the slice",
       build_portable({{0, 5000, false, std::vector<uint8_t>(8191, 0xff)}},
                      false),
       "truncated bitset"},
      {"overlapping runs",
       build_portable({{0, 9, true, run_body({{10, 5}, {12, 3}})}}, true),
       "run container"},
      {"touching runs",
       build_portable({{0, 10, true, run_body({{10, 4}, {15, 4}})}}, true),
       "run container"},
      {"unsorted runs",
       build_portable({{0, 2, true, run_body({{100, 0}, {50, 0}})}}, true),
       "run container"},
      {"run past 65535",
       build_portable({{0, 11, true, run_body({{65530, 10}})}}, true),
       "run container"},
      {"run container without runs",
       build_portable({{0, 1, true, run_body({})}}, true), "run container"},
      {"runs past the slice",
       [] {
         auto b =
             build_portable({{0, 2, true, run_body({{1, 0}, {5, 0}})}}, true);
         // Removes the length of the second run, so the declared count of two asks for more bytes
         // than remain.
         b.resize(b.size() - 2);
         return b;
       }(),
       "truncated runs"},
      {"run flags past the slice",
       {0x3b, 0x30, 0x00, 0x00},
       "truncated run flags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that ASan sees any read past it.
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto size = validate_portable_32(bytes);
    ASSERT_FALSE(size.is_ok());
    EXPECT_NE(size.error().message().find(c.rule), std::string::npos)
        << size.error().message();
    // The decoding entry point must refuse the same bytes as the measuring one.
    EXPECT_FALSE(read_validated_32(bytes).is_ok());
  }
}

TEST(RoaringPortable, RefusesEveryProperPrefix) {
  // The mixed bitmap has run flags, headers, offsets and all three container kinds, so the cuts
  // fall inside every section of the format, starting with the empty prefix.
  const std::vector<uint8_t> whole = croaring_bytes(mixed_bitmap());
  for (size_t len = 0; len < whole.size(); ++len) {
    const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + len);
    ASSERT_FALSE(validate_portable_32(prefix).is_ok()) << "length " << len;
  }
}

// CRoaring never writes the run cookie without a run container, but the
// format allows it; the bytes it occupies are then fewer than the portable
// size of the decoded bitmap, and readers must advance by the former.
TEST(RoaringPortable, RunCookieWithoutRunsReportsTheBytesItOccupies) {
  // With two containers the run cookie carries no offsets: 4 bytes of cookie, 1 of flags, 8 of
  // headers and 6 of values make 19. CRoaring would write the same members with the other cookie,
  // a count and offsets: 4 + 4 + 8 + 8 + 6 = 30.
  const std::vector<uint8_t> bitmap = build_portable(
      {{0, 2, false, array_body({4, 8})}, {1, 1, false, array_body({7})}},
      true);
  auto decoded = read_validated_32(bitmap);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->size, bitmap.size());
  EXPECT_NE(decoded->bitmap.getSizeInBytes(true), bitmap.size());
  EXPECT_EQ(values_of(decoded->bitmap), (std::vector<uint32_t>{4, 8, 65543}));

  // Inside a 64-bit form, the bucket after it is still found.
  std::vector<uint8_t> map;
  append_u64(&map, 2);
  append_u32(&map, 0);
  map.insert(map.end(), bitmap.begin(), bitmap.end());
  // A reader that advanced by the portable size of the first bitmap, 30 instead of 19, would skip
  // this key and land inside the next bitmap.
  append_u32(&map, 1);
  Roaring one;
  one.add(42);
  const auto one_bytes = croaring_bytes(one);
  map.insert(map.end(), one_bytes.begin(), one_bytes.end());
  auto buckets = read_validated_64(map);
  ASSERT_OK(buckets);
  EXPECT_EQ(buckets->size, map.size());
  ASSERT_EQ(buckets->buckets.size(), 2u);
  EXPECT_EQ(values_of(buckets->buckets.at(1)), (std::vector<uint32_t>{42}));
}

// Writes a 64-bit form by hand: a 64-bit bucket count, then a 32-bit key and a bitmap for each
// bucket. Pairs are written in the order given with repeated keys kept, which an ordered map could
// not express.
std::vector<uint8_t> map_bytes(
    const std::vector<std::pair<uint32_t, Roaring>>& buckets) {
  std::vector<uint8_t> out;
  append_u64(&out, buckets.size());
  for (const auto& [key, bitmap] : buckets) {
    append_u32(&out, key);
    const auto b = croaring_bytes(bitmap);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(RoaringPortable, Reads64BitFormAsCRoaringWritesIt) {
  Roaring64Map map;
  // The high 32 bits choose the bucket and the low 32 bits are the member: (5 << 32) + 1 is member
  // 1 of bucket 5. These four values fall into buckets 0, 1 and 5.
  for (uint64_t v : {7ull, 1ull << 32, (1ull << 32) + 9, (5ull << 32) + 1})
    map.add(v);
  std::vector<uint8_t> bytes(map.getSizeInBytes());
  map.write(reinterpret_cast<char*>(bytes.data()));
  const size_t exact = bytes.size();
  bytes.push_back(0xff);  // ignored

  ASSERT_OK(validate_portable_64(bytes));
  EXPECT_EQ(*validate_portable_64(bytes), exact);
  auto decoded = read_validated_64(bytes);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->size, exact);
  ASSERT_EQ(decoded->buckets.size(), 3u);
  EXPECT_EQ(values_of(decoded->buckets.at(0)), (std::vector<uint32_t>{7}));
  EXPECT_EQ(values_of(decoded->buckets.at(1)), (std::vector<uint32_t>{0, 9}));
  EXPECT_EQ(values_of(decoded->buckets.at(5)), (std::vector<uint32_t>{1}));
}

TEST(RoaringPortable, KeysInAnyOrderAndTheLastOfARepeatedKeyWins) {
  Roaring a, b, c, empty;
  a.add(1);
  b.add(2);
  c.add(3);
  std::vector<std::pair<uint32_t, Roaring>> buckets;
  buckets.emplace_back(9, a);
  buckets.emplace_back(2, b);
  buckets.emplace_back(9, c);
  buckets.emplace_back(4, empty);
  auto decoded = read_validated_64(map_bytes(buckets));
  ASSERT_OK(decoded);
  // Four buckets were written, but key 9 occurs twice and the later bitmap replaces the earlier
  // one instead of being merged with it.
  ASSERT_EQ(decoded->buckets.size(), 3u);
  EXPECT_EQ(values_of(decoded->buckets.at(9)), (std::vector<uint32_t>{3}));
  EXPECT_EQ(values_of(decoded->buckets.at(2)), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(decoded->buckets.at(4).isEmpty());  // kept, though empty
}

TEST(RoaringPortable, RefusesHostile64BitForms) {
  Roaring one;
  one.add(1);
  const std::vector<uint8_t> good = map_bytes({{0, one}, {1, one}});

  std::vector<uint8_t> huge_count = good;
  // Overwrites the count in the first eight bytes. Multiplying 2^62 by any multiple of four wraps
  // to 0 in 64 bits, so a size check done by plain multiplication would let this through.
  store_u64(huge_count.data(), uint64_t{1} << 62);

  std::vector<uint8_t> one_short = map_bytes({{0, one}});
  store_u64(one_short.data(), 2);
  // The six zero bytes read as a complete key of 0 followed by only two bytes of a cookie, so the
  // failure arises inside the second bucket.
  one_short.resize(one_short.size() + 6, 0);  // room for the count check

  std::vector<uint8_t> truncated_key = map_bytes({{0, one}});
  store_u64(truncated_key.data(), 2);
  truncated_key.insert(truncated_key.end(), {1, 0, 0});

  const size_t one_size = croaring_bytes(one).size();
  // Count, first key, first bitmap. A bitmap of one value takes 18 bytes (cookie, count, header
  // and offset of 4 each, value of 2), which puts the second key at byte 30.
  const size_t second_key_at = 8 + 4 + one_size;
  std::vector<uint8_t> bad_inner = good;
  bad_inner[second_key_at + 4] = 0x39;  // the second bitmap's cookie
  // The outer position is where the bucket's key starts, and the inner one is relative to its
  // bitmap. The table below keeps only a pointer into this string, so it must outlive the cases.
  const std::string bad_inner_rule =
      "bucket 1 at byte " + std::to_string(second_key_at) +
      ": roaring portable bitmap: unknown cookie at byte 0";

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {"seven bytes", std::vector<uint8_t>(7, 0), "truncated bucket count"},
      {"count far larger than the slice", huge_count,
       "larger than the bytes can hold"},
      {"count of two, one bitmap", one_short, "bucket 1"},
      {"count of two, a truncated second key", truncated_key,
       "truncated bucket key"},
      {"bad second bitmap", bad_inner, bad_inner_rule.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto size = validate_portable_64(bytes);
    ASSERT_FALSE(size.is_ok());
    EXPECT_NE(size.error().message().find(c.rule), std::string::npos)
        << size.error().message();
    EXPECT_FALSE(read_validated_64(bytes).is_ok());
  }
  // One of these cuts falls exactly between the two buckets. What is left is a whole bucket, but
  // the count still says two, so it must be refused as well.
  for (size_t len = 0; len < good.size(); ++len) {
    const std::vector<uint8_t> prefix(good.begin(), good.begin() + len);
    ASSERT_FALSE(read_validated_64(prefix).is_ok()) << "length " << len;
  }
}

// The in-place view answers as the bitmap it was written from: arrays,
// bitsets and runs, with and without the run cookie.
TEST(RoaringPortable, ViewReadsInPlaceAsTheBitmapDoes) {
  // A fixed seed makes the same bitmaps come up on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    Roaring r;
    const uint32_t keys = 1 + rng() % 5;
    for (uint32_t k = 0; k < keys; ++k) {
      // A key may be drawn twice, in which case both fills land in one container and mix their
      // shapes.
      const uint32_t high = (rng() % 40) << 16;
      switch (rng() % 3) {
        case 0:  // sparse: an array
          for (int i = 0; i < 50; ++i) r.add(high | (rng() & 0xFFFF));
          break;
        case 1:  // dense: a bitset
          // Draws may repeat, but about 8400 distinct values are expected from 9000, well above
          // the array limit of 4096.
          for (int i = 0; i < 9000; ++i) r.add(high | (rng() & 0xFFFF));
          break;
        default:  // ranges
          r.addRange(high + 100, high + 5000);
          // The end is excluded, so this adds the single value 7000, a run of length one after a
          // long one.
          r.addRange(high + 7000, high + 7001);
      }
    }
    // Odd rounds turn containers into runs where that is smaller; even rounds leave them as they
    // were built.
    if (round % 2 == 1) r.runOptimize();
    std::vector<uint8_t> bytes = testing::croaring_bytes(r);
    bytes.push_back(0x77);  // a byte past the bitmap
    auto view = view_validated_32(bytes);
    ASSERT_OK(view);
    EXPECT_EQ(view->size(), bytes.size() - 1);
    EXPECT_EQ(view->cardinality(), r.cardinality());
    EXPECT_EQ(view->maximum(), r.maximum());
    std::vector<uint64_t> words(view->bitset_words(), 0);
    view->fill_bitset(words.data());
    // Random steps of 1 to 29 sample members and gaps alike without testing every value, and reach
    // past the maximum to the end of the last word.
    for (uint32_t v = 0; v < words.size() * 64; v += 1 + rng() % 29) {
      const bool member = r.contains(v);
      ASSERT_EQ(view->contains(v), member) << v;
      // Bit v of the filled bitset is bit v & 63 of word v >> 6, counted from value 0: v = 130 is
      // bit 2 of word 2.
      ASSERT_EQ(((words[v >> 6] >> (v & 63)) & 1) != 0, member) << v;
    }
    // The first value past the last word must be answered as absent, with no container to look in.
    EXPECT_FALSE(view->contains(static_cast<uint32_t>(words.size() * 64)));
  }
  auto empty = view_validated_32(testing::croaring_bytes(Roaring()));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->bitset_words(), 0u);
  EXPECT_FALSE(view_validated_32({}).is_ok());
}

TEST(RoaringPortable, AppendsMembersInOrderUpToTheLimit) {
  Roaring sparse;
  for (uint32_t v : {3u, 70000u, 4000000000u}) sparse.add(v);
  Roaring runs_unoptimized;
  runs_unoptimized.addRange(10, 20);
  Roaring one_container;  // one array container, not the first key
  // All three values have key 1, which spans 65536 to 131071, so the last one is also the greatest
  // value of that container.
  for (uint32_t v : {70000u, 70002u, 131071u}) one_container.add(v);
  const struct {
    const char* name;
    Roaring bitmap;
    uint64_t limit;
  } cases[] = {
      {"array, bitset and run containers", mixed_bitmap(), 1u << 20},
      {"over the limit: nothing appended", mixed_bitmap(), 100},
      {"exactly at the limit", sparse, 3},
      {"one over the limit", sparse, 2},
      {"a range without run optimisation", runs_unoptimized, 10},
      {"one array container", one_container, 3},
      {"one array container, one over the limit", one_container, 2},
      {"empty", Roaring(), 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint32_t> members = values_of(c.bitmap);
    std::vector<uint8_t> bytes = croaring_bytes(c.bitmap);
    bytes.push_back(0x55);  // a byte past the bitmap is not read
    std::vector<uint64_t> out = {42};  // appended after what is there
    auto n = append_validated_32(bytes, c.limit, &out);
    ASSERT_OK(n);
    // The full member count is returned even when it exceeds the limit and nothing was appended,
    // so a caller detects that case by comparing the result with its limit.
    EXPECT_EQ(*n, members.size()) << c.name;
    std::vector<uint64_t> expected = {42};
    if (members.size() <= c.limit)
      expected.insert(expected.end(), members.begin(), members.end());
    EXPECT_EQ(out, expected) << c.name;
  }
  // Refused bytes append nothing.
  std::vector<uint8_t> unsorted =
      build_portable({{3, 3, false, array_body({5, 4, 6})}}, false);
  // Shared by the three refusals below. In the unsorted array the 5 is valid on its own and the 4
  // breaks the order, so appending while still checking would leave a value behind.
  std::vector<uint64_t> out;
  EXPECT_FALSE(append_validated_32(unsorted, 100, &out).is_ok());
  EXPECT_FALSE(append_validated_32({}, 100, &out).is_ok());
  std::vector<uint8_t> truncated = croaring_bytes(one_container);
  truncated.pop_back();  // the last value's second byte
  EXPECT_FALSE(append_validated_32(truncated, 100, &out).is_ok());
  EXPECT_TRUE(out.empty());
}

// The union's count and greatest member equal CRoaring's union of the same
// bitmaps: containers of one key held by one bitmap or by several, each of
// every kind, and bitmaps repeated whole.
TEST(RoaringPortable, UnionCountMatchesTheUnitedBitmap) {
  std::mt19937 rng(23);
  // One bitmap over keys 0-5: per key an array, a bitset or runs, or none.
  auto random_bitmap = [&] {
    Roaring r;
    for (uint32_t key = 0; key < 6; ++key) {
      const uint32_t high = key << 16;
      switch (rng() % 4) {
        case 0:
          for (int i = 0; i < 300; ++i) r.add(high | (rng() & 0xFFFF));
          break;
        case 1:
          for (int i = 0; i < 9000; ++i) r.add(high | (rng() & 0xFFFF));
          break;
        case 2: {
          // The start is at most 32767 and the length at most 20000, so the range ends by 52767
          // and never spills into the next key.
          const uint32_t from = rng() & 0x7FFF;
          r.addRange(high + from, high + from + 1 + rng() % 20000);
          break;
        }
        default:
          break;
      }
    }
    if (rng() % 2) r.runOptimize();
    return r;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<uint8_t>> images;
    Roaring all;
    // Round 0 adds no bitmap and checks the empty union. Later rounds add one to five: round 1
    // gives two, round 5 gives one.
    const int n = round == 0 ? 0 : 1 + round % 5;
    for (int b = 0; b < n; ++b) {
      const Roaring r = random_bitmap();
      all |= r;
      images.push_back(croaring_bytes(r));
      // The first bitmap is repeated only among the encoded images. The reference union needs no
      // change, since a repeated bitmap adds no members.
      if (b == 1) images.push_back(images.front());  // a bitmap twice
    }
    UnionCount32 count;
    for (const auto& image : images) ASSERT_OK(count.add(image));
    EXPECT_EQ(count.cardinality(), all.cardinality()) << "round " << round;
    // An empty union has no greatest member, which must be told apart from a maximum of 0.
    if (all.isEmpty())
      EXPECT_FALSE(count.maximum().has_value()) << "round " << round;
    else
      EXPECT_EQ(count.maximum(), all.maximum()) << "round " << round;
  }
  // A refused bitmap adds nothing to the count.
  Roaring one;
  one.add(7);
  UnionCount32 count;
  ASSERT_OK(count.add(croaring_bytes(one)));
  // All values here are above 7, so counting even the valid leading 9 before the refusal would
  // change both the cardinality and the maximum checked below.
  EXPECT_FALSE(
      count.add(build_portable({{0, 3, false, array_body({9, 8, 10})}}, false))
          .is_ok());
  EXPECT_FALSE(count.add({}).is_ok());
  EXPECT_EQ(count.cardinality(), 1u);
  EXPECT_EQ(count.maximum(), 7u);
}

}  // namespace roaring_portable_test
}  // namespace
}  // namespace tavrin::codecs
