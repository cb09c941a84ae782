/*
 * Follows a Bloom filter from hash to stored bytes: the Murmur3 hash, the sizing, the positions
 * derived from two hashes, the bit order, and then probes of built, hand-made and file-mapped
 * bits. BloomFilter is sized first and then takes keys; BloomFilterView probes bytes held
 * elsewhere, so those bytes must outlive it. A false answer from may_contain is definite, while
 * true means only that the key may be present. Filters that can rule nothing out, such as a null
 * one or one with no bits, therefore answer true.
 */
#include "durable/bloom_filter.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "durable/file_system.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace bloom_filter_test {

using namespace std::string_view_literals;

// Published MurmurHash3 x86_32 vectors, over every tail length and several
// seeds.
TEST(BloomFilter, Murmur3MatchesReferenceVectors) {
  struct Case {
    std::string_view key;
    uint32_t seed;
    uint32_t hash;
  };
  // The sv suffix keeps the length of keys that contain NUL bytes: "\0\0"sv is two bytes, where
  // conversion from a plain char pointer would give an empty key.
  const Case cases[] = {
      {""sv, 0, 0},
      {""sv, 1, 0x514E28B7},
      {""sv, 0xffffffff, 0x81F16F39},
      {"\xff\xff\xff\xff"sv, 0, 0x76293B50},
      {"\x21\x43\x65\x87"sv, 0, 0xF55B516B},
      {"\x21\x43\x65\x87"sv, 0x5082EDEE, 0x2362F9DE},
      {"\x21\x43\x65"sv, 0, 0x7E4A8634},
      {"\x21\x43"sv, 0, 0xA0F7B07A},
      {"\x21"sv, 0, 0x72661CF4},
      {"\0\0\0\0"sv, 0, 0x2362F9DE},
      {"\0\0\0"sv, 0, 0x85F0B427},
      {"\0\0"sv, 0, 0x30F4C306},
      {"\0"sv, 0, 0x514E28B7},
      {"aaaa"sv, 0x9747b28c, 0x5A97808A},
      {"aaa"sv, 0x9747b28c, 0x283E0130},
      {"aa"sv, 0x9747b28c, 0x5D211726},
      {"a"sv, 0x9747b28c, 0x7FA09EA6},
      {"abcd"sv, 0x9747b28c, 0xF0478627},
      {"abc"sv, 0x9747b28c, 0xC84A62DD},
      {"ab"sv, 0x9747b28c, 0x74875592},
      {"Hello, world!"sv, 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog"sv, 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murmur3_x86_32(c.key, c.seed), c.hash)
        << "key of " << c.key.size() << " bytes, seed " << c.seed;
  }
}

TEST(BloomFilter, SizesForBitsPerElement) {
  struct Case {
    uint64_t entries;
    uint32_t bits_per_element;
    uint32_t bits, hashes;
    size_t bytes;
  };
  // The expected hash counts equal bits / entries * ln 2, rounded up, with zero entries taken as
  // one: 10000 / 1000 * 0.693 = 6.93 gives 7, and 31 / 3 * 0.693 = 7.16 gives 8. Bytes are bits /
  // 8 rounded up, so 100 bits take 13. The smallest size shown is 8 bits, for one entry at 0 bits
  // per element.
  const Case cases[] = {
      {1000, 10, 10000, 7, 1250},
      {10, 10, 100, 7, 13},
      {0, 10, 10, 7, 2},        // no entries count as one
      {3, 10, 31, 8, 4},        // the rounding gives 31, not 30
      {1000, 0, 1443, 2, 181},  // b = 0 counts as 1; p clamped to 0.5
      {1, 0, 8, 6, 1},
      {1'000'000'000'000, 10, UINT32_MAX, 1, 536870912},  // saturates
  };
  for (const Case& c : cases) {
    BloomGeometry g =
        bloom_geometry_for_bits_per_element(c.entries, c.bits_per_element);
    EXPECT_EQ(g.num_bits, c.bits) << c.entries << " x " << c.bits_per_element;
    EXPECT_EQ(g.num_hashes, c.hashes)
        << c.entries << " x " << c.bits_per_element;
    EXPECT_EQ(g.byte_size(), c.bytes) << c.entries;
  }
}

TEST(BloomFilter, SizesForOnePercentFalsePositives) {
  struct Case {
    uint32_t keys;
    uint32_t bits, hashes;
    size_t bytes;
  };
  // One percent needs about 9.585 bits per key, rounded up over the whole filter: 9586 for 1000
  // keys and 96 for 10. The largest key count would need more bits than a uint32_t holds, so the
  // bit count saturates and the hash count falls to 1.
  const Case cases[] = {
      {1000, 9586, 7, 1199},
      {10, 96, 7, 12},
      {0, 10, 7, 2},
      {1, 10, 7, 2},
      {UINT32_MAX, UINT32_MAX, 1, 536870912},
  };
  for (const Case& c : cases) {
    BloomGeometry g = bloom_geometry_for_keys(c.keys);
    EXPECT_EQ(g.num_bits, c.bits) << c.keys;
    EXPECT_EQ(g.num_hashes, c.hashes) << c.keys;
    EXPECT_EQ(g.byte_size(), c.bytes) << c.keys;
  }
}

TEST(BloomFilter, PositionsAreDoubleHashesWrappingAt32Bits) {
  for (std::string_view key :
       {"a"sv, "field\x1fvalue"sv, "\0\0\0\0\0\0\0\0"sv}) {
    const uint32_t h1 = murmur3_x86_32(key, 0);
    // The second hash is seeded with the first, so both depend on the key alone.
    const uint32_t h2 = murmur3_x86_32(key, h1);
    for (uint32_t m : {1u, 8u, 9586u, 4294967295u}) {
      auto positions = bloom_positions(key, 30, m);
      ASSERT_EQ(positions.size(), 30u);
      for (uint64_t i = 0; i < 30; ++i) {
        // The sum is formed in 64 bits and cut to 32 before the reduction by m; the order matters.
        // With h1 = 0, h2 = 2^31 and i = 2 the sum wraps to 0 and gives position 0, whereas
        // reducing 2^32 directly by 9586 would give 7926.
        EXPECT_EQ(positions[i], ((h1 + i * h2) % (uint64_t{1} << 32)) % m);
      }
    }
    // Position 0 has no h2 term, so a single-hash filter uses h1 alone.
    EXPECT_EQ(bloom_positions(key, 1, 1000), std::vector<uint32_t>{h1 % 1000});
    EXPECT_TRUE(bloom_positions(key, 0, 1000).empty());
  }
}

// Bit p is bit (p mod 8), least significant first, of byte p / 8.
TEST(BloomFilter, BitOrderIsLeastSignificantFirst) {
  std::string key;
  for (int i = 0;; ++i) {  // a key whose single position over 16 bits is 13
    key = "k" + std::to_string(i);
    if (bloom_positions(key, 1, 16)[0] == 13) break;
  }
  // Position 13 falls in byte 13 / 8 = 1 at bit 13 % 8 = 5, whose value is 1 << 5 = 32. The
  // hand-made arrays below hold that bit alone (0x20) and every bit except it (0xDF), so the probe
  // is tested without relying on add().
  BloomFilter built(BloomGeometry{16, 1});
  built.add(key);
  EXPECT_EQ(built.bits()[0], 0);
  EXPECT_EQ(built.bits()[1], 32);

  const uint8_t only13[2] = {0x00, 0x20};
  const uint8_t all_but13[2] = {0xFF, 0xDF};
  EXPECT_TRUE(BloomFilterView::over(only13, 16, 1)->may_contain(key));
  EXPECT_FALSE(BloomFilterView::over(all_but13, 16, 1)->may_contain(key));
}

// Clearing any one of a key's positions must make the probe answer "absent",
// for hash counts within one probe block and across several.
TEST(BloomFilter, ProbeTestsEveryPosition) {
  const std::string key = "some key";
  for (uint32_t k : {1u, 7u, 8u, 9u, 17u, 30u}) {
    BloomFilter filter(BloomGeometry{4099, k});
    filter.add(key);
    std::vector<uint8_t> bits(filter.bits().begin(), filter.bits().end());
    for (uint32_t p : bloom_positions(key, k, 4099)) {
      // Each round starts from a fresh copy, so exactly one bit is missing and a probe that skips
      // that position would wrongly answer true.
      std::vector<uint8_t> cleared = bits;
      cleared[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      EXPECT_FALSE(BloomFilterView::over(cleared, 4099, k)->may_contain(key))
          << "k " << k << ", position " << p;
    }
    EXPECT_TRUE(BloomFilterView::over(bits, 4099, k)->may_contain(key));
  }
}

// A filter read from disk may declare any u32 hash count: a probe tests a
// bounded prefix of the positions, so a declared 2^32 - 1 answers at once.
TEST(BloomFilter, HugeDeclaredHashCountsProbeABoundedPrefix) {
  const std::string key = "some key";
  constexpr uint32_t kBits = 4099;
  constexpr uint32_t kHuge = 0xFFFFFFFFu;
  const std::vector<uint32_t> positions = bloom_positions(key, 600, kBits);
  // A later position can repeat an earlier one. Clearing such a bit would also change the prefix,
  // so the search below takes the first position after the 255 that is not among them.
  const std::set<uint32_t> prefix(positions.begin(), positions.begin() + 255);
  const auto beyond =
      std::find_if(positions.begin() + 255, positions.end(),
                   [&](uint32_t p) { return !prefix.contains(p); });
  ASSERT_NE(beyond, positions.end());

  // With every bit set, no position can end the probe early, so this is the case where an
  // unbounded loop would run for the full declared count.
  std::vector<uint8_t> all((kBits + 7) / 8, 0xFF);
  EXPECT_TRUE(BloomFilterView::over(all, kBits, kHuge)->may_contain(key));
  std::vector<uint8_t> early = all;  // a clear bit within the prefix
  early[positions[100] / 8] &=
      static_cast<uint8_t>(~(1u << (positions[100] % 8)));
  EXPECT_FALSE(BloomFilterView::over(early, kBits, kHuge)->may_contain(key));
  std::vector<uint8_t> late = all;  // clear only past the prefix: may contain
  late[*beyond / 8] &= static_cast<uint8_t>(~(1u << (*beyond % 8)));
  EXPECT_TRUE(BloomFilterView::over(late, kBits, kHuge)->may_contain(key));
}

TEST(BloomFilter, AddedKeysAreAlwaysFoundAndFewOthersAre) {
  constexpr uint32_t kKeys = 20000;
  BloomFilter filter(bloom_geometry_for_keys(kKeys));
  for (uint64_t i = 0; i < kKeys; ++i) {
    char key[8];
    std::memcpy(key, &i, 8);  // u64 keys as 8 little-endian bytes
    filter.add(std::string_view(key, 8));
  }
  // Bits past num_bits stay zero.
  const uint32_t spare = filter.bits().size() * 8 - filter.num_bits();
  // The unused bits are the top ones of the last byte: with 2 spare, the shift by 6 leaves just
  // those. With none spare, the shift by 8 gives 0 and the check still holds.
  EXPECT_EQ(filter.bits().back() >> (8 - spare), 0);

  BloomFilterView view = filter.view();
  uint32_t false_positives = 0;
  // The first half of the range was added and must always be found; the second half was not, so
  // each hit there is a false positive.
  for (uint64_t i = 0; i < 2 * kKeys; ++i) {
    char key[8];
    std::memcpy(key, &i, 8);
    bool maybe = view.may_contain(std::string_view(key, 8));
    if (i < kKeys) {
      ASSERT_TRUE(maybe) << i;
    } else {
      false_positives += maybe;
    }
  }
  // The limit is 400 of 20000, or 2%, twice the rate the filter is sized for, which leaves room
  // for chance.
  EXPECT_LT(false_positives, kKeys / 50);  // sized for 1%
}

TEST(BloomFilter, FieldValueProbeUsesTheSeparatedKey) {
  BloomFilter filter(bloom_geometry_for_bits_per_element(4, 10));
  filter.add_field_value("name", "bob");
  const std::string long_value(2000, 'v');  // longer than the stack buffer
  filter.add_field_value("blob", long_value);
  BloomFilterView view = filter.view();

  EXPECT_TRUE(may_contain_field_value(&view, "name", "bob"));
  // The stored key is the field, the byte 0x1F and the value. The literal is split because b would
  // otherwise be read as part of the hex escape.
  EXPECT_TRUE(
      view.may_contain("name\x1f"
                       "bob"));
  EXPECT_TRUE(may_contain_field_value(&view, "blob", long_value));
  EXPECT_TRUE(view.may_contain("blob\x1f" + long_value));
  // With both parts empty, the separator alone is hashed.
  EXPECT_EQ(bloom_hashes_field_value("", "").h1, murmur3_x86_32("\x1f", 0));
  EXPECT_TRUE(may_contain_field_value(nullptr, "any", "thing"));
}

TEST(BloomFilter, ViewProbesMappedBytesInPlace) {
  testing::TempDir dir;
  BloomFilter filter(bloom_geometry_for_keys(100));
  for (int i = 0; i < 100; ++i) filter.add("key-" + std::to_string(i));

  FileSystem& fs = posix_file_system();
  auto file = fs.open(dir.file("bloom"), OpenMode::kCreateOrOpen);
  ASSERT_OK(file);
  // The bits are written before mapping, so that the mapped range is backed by file contents.
  ASSERT_OK((*file)->write_at(0, std::as_bytes(filter.bits())));
  auto region = (*file)->map(0, filter.bits().size(), false);
  ASSERT_OK(region);
  std::span<const uint8_t> mapped(
      reinterpret_cast<const uint8_t*>((*region)->data()), (*region)->size());

  auto view =
      BloomFilterView::over(mapped, filter.num_bits(), filter.num_hashes());
  ASSERT_OK(view);
  EXPECT_EQ(view->bits().data(), mapped.data());  // no copy
  for (int i = 0; i < 300; ++i) {
    std::string key = "key-" + std::to_string(i);
    // Keys 100 to 299 were never added, yet the mapped view must agree with the in-memory one on
    // them too, false positives included.
    EXPECT_EQ(view->may_contain(key), filter.view().may_contain(key)) << key;
  }
}

TEST(BloomFilter, ViewChecksItsBytesAndDegenerateFiltersMatchAll) {
  const uint8_t zeros[2] = {0, 0};
  // Nine bits need (9 + 7) / 8 = 2 bytes, and the span offers one, so the view is refused with an
  // error rather than reading past the end.
  auto short_view = BloomFilterView::over(std::span(zeros, 1), 9, 3);
  ASSERT_FALSE(short_view.is_ok());
  EXPECT_EQ(short_view.error().message(),
            "bloom filter: 9 bits need 2 bytes, have 1");

  auto no_bits = BloomFilterView::over({}, 0, 7);
  ASSERT_OK(no_bits);
  EXPECT_TRUE(no_bits->may_contain("anything"));
  auto no_hashes = BloomFilterView::over(zeros, 16, 0);
  ASSERT_OK(no_hashes);
  EXPECT_TRUE(no_hashes->may_contain("anything"));
  // One hash is enough to make the same zero bytes rule the key out, which shows that the true
  // answer above comes from having no positions to test.
  EXPECT_FALSE(BloomFilterView::over(zeros, 16, 1)->may_contain("anything"));
}

}  // namespace bloom_filter_test
}  // namespace
}  // namespace tavrin::durable
