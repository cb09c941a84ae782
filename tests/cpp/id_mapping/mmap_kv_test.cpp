// The MKV1 hash: geometry rules, the layout of a new file, get and put,
// splits, doublings and the two ways a file runs out of room.
#include "id_mapping/mmap_kv/mmap_kv.h"

#include <algorithm>
#include <map>
#include <vector>

#include "id_mapping/mmap_kv_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace mmap_kv_test {

using namespace testing;
using ::tavrin::testing::TempDir;

durable::FileSystem& fs() { return durable::posix_file_system(); }

std::unique_ptr<MmapKv> create(const std::string& path,
                               const MmapKvGeometry& g) {
  auto kv = MmapKv::create(fs(), path, g);
  EXPECT_TRUE(kv.is_ok()) << (kv.is_ok() ? "" : kv.error().message());
  return kv.is_ok() ? std::move(*kv) : nullptr;
}

// A key whose hash starts with the `bits` bits of `prefix`, skipping the
// first `skip` matches.
Key key_with_prefix(uint64_t prefix, uint32_t bits, int skip = 0) {
  for (uint64_t i = 1000000;; ++i) {
    Key k = key_of(i);
    if ((mkv1::key_hash(k) >> (64 - bits)) == prefix && skip-- == 0) return k;
  }
}

TEST(MmapKvHash, MatchesFnv1aWithSplitMixFinaliser) {
  std::vector<uint8_t> k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(mkv1::key_hash(k), 0x4de8e30eabd4a6beULL);
  EXPECT_EQ(mkv1::key_hash({}), 0xf52a15e9a9b5e89bULL);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(mkv1::key_hash(a), 0x2c0bdbf481420f8ULL);
  EXPECT_EQ(mkv1::shard_of(1), 158u);
  EXPECT_EQ(mkv1::shard_of(1000), 8u);
}

TEST(MmapKvGeometryRules, ValidateNamesTheFirstFieldOutOfRange) {
  struct Case {
    MmapKvGeometry g;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {{0, 16, 8, 64, 12}, nullptr},
      {{0, 1, 1, 1, 1}, nullptr},
      {{0, 256, 256, 1024, 32}, nullptr},
      {{0, 0, 8, 64, 12}, "invalid file: key_size must be in 1..=256, got 0"},
      {{0, 257, 0, 0, 0}, "invalid file: key_size must be in 1..=256, got 257"},
      {{0, 16, 0, 0, 0}, "invalid file: val_size must be in 1..=256, got 0"},
      {{0, 16, 300, 64, 12},
       "invalid file: val_size must be in 1..=256, got 300"},
      {{0, 16, 8, 0, 0},
       "invalid file: bucket_capacity must be in 1..=1024, got 0"},
      {{0, 16, 8, 1025, 12},
       "invalid file: bucket_capacity must be in 1..=1024, got 1025"},
      {{0, 16, 8, 64, 0},
       "invalid file: max_global_depth must be in 1..=32, got 0"},
      {{0, 16, 8, 64, 33},
       "invalid file: max_global_depth must be in 1..=32, got 33"},
  };
  for (const Case& c : cases) {
    auto r = MmapKv::validate_geometry(c.g);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.is_ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.is_ok()) << c.message;
      EXPECT_EQ(r.error().kind(), MmapKvErrorKind::kInvalidFile);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(MmapKvGeometryRules, PlanGeometry) {
  const MmapKvGeometry t{0, 16, 8, 64, 7};  // slot 32, bucket 2112
  struct Case {
    uint32_t min_depth;
    uint64_t min_size;
    uint64_t entries;
    uint64_t size;
    uint32_t depth;
  };
  const uint64_t kMiB = 1 << 20;
  const Case cases[] = {
      {12, 8 * kMiB, 0, 8 * kMiB, 12},
      // 10M entries: 312501 buckets need depth 19; 4096 + 2 MiB +
      // 2 * 312501 * 2112 = 1322105472 bytes round up to 2 GiB.
      {12, 8 * kMiB, 10000000, uint64_t{1} << 31, 19},
      // The minimum depth and size hold when they exceed the need.
      {22, 0, 10, 32 * kMiB, 22},
      {1, (uint64_t{1} << 30) + 1, 10, uint64_t{1} << 31, 1},
      // Depth is clamped to 1..32.
      {0, 0, 0, 8 * kMiB, 1},
      {40, 0, 0, 32 * 1024 * kMiB, 32},
      // Saturation: no power of two is large enough.
      {1, 0, UINT64_MAX, UINT64_MAX, 32},
  };
  for (const Case& c : cases) {
    MmapKvGeometry g =
        MmapKv::plan_geometry(t, c.min_depth, c.min_size, c.entries);
    EXPECT_EQ(g.sparse_file_size, c.size) << c.entries << " entries";
    EXPECT_EQ(g.max_global_depth, c.depth) << c.entries << " entries";
    EXPECT_EQ(g.key_size, 16u);
    EXPECT_EQ(g.val_size, 8u);
    EXPECT_EQ(g.bucket_capacity, 64u);
  }
  // A capacity of 1 must split every pair of keys apart: 1000 of them need
  // all 32 bits to make that likely.
  MmapKvGeometry one{0, 16, 4, 1, 1};
  EXPECT_EQ(MmapKv::plan_geometry(one, 1, 0, 1000).max_global_depth, 32u);
}

// A bucket holds the keys of one hash prefix as long as it has not split;
// a prefix of the planned depth that more keys share than a bucket holds
// could only be split past the directory, and the build would be refused.
TEST(MmapKvGeometryRules, PlannedDepthSeparatesUniformKeysIntoBuckets) {
  constexpr uint64_t kMost = 1000000;
  std::vector<uint64_t> hashes(kMost);
  for (uint64_t i = 0; i < kMost; ++i) hashes[i] = mkv1::key_hash(key_of(i));
  for (const uint32_t capacity : {16u, 64u}) {
    for (const uint64_t entries : {1000u, 20000u, 200000u, 1000000u}) {
      const MmapKvGeometry g = MmapKv::plan_geometry(
          geometry(capacity, 1, 0, 16, 4), 1, 0, entries);
      const uint32_t depth = g.max_global_depth;
      std::vector<uint32_t> per_prefix(size_t{1} << depth, 0);
      uint32_t fullest = 0;
      for (uint64_t i = 0; i < entries; ++i)
        fullest = std::max(fullest, ++per_prefix[hashes[i] >> (64 - depth)]);
      EXPECT_LE(fullest, capacity)
          << entries << " entries, capacity " << capacity << ", depth "
          << depth;
      // Deeper than the directory the buckets need, but not wastefully.
      EXPECT_LE(uint64_t{1} << depth, 16 * (entries / (capacity / 2) + 1))
          << entries << " entries, capacity " << capacity;
    }
  }
}

TEST(MmapKv, CreateRefusesBadGeometryAndTooSmallSize) {
  TempDir dir;
  auto bad = MmapKv::create(fs(), dir.file("a.mkv"), geometry(0, 3, 1 << 20));
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message(),
            "invalid file: bucket_capacity must be in 1..=1024, got 0");
  // Minimum: (4 << 3) + 2 * 2 * 32 + 4224 = 4384.
  auto small = MmapKv::create(fs(), dir.file("b.mkv"), geometry(2, 3, 4383));
  ASSERT_FALSE(small.is_ok());
  EXPECT_EQ(small.error().message(),
            "invalid file: sparse_file_size 4383 too small (need at least "
            "4384)");
  EXPECT_TRUE(
      MmapKv::create(fs(), dir.file("c.mkv"), geometry(2, 3, 4384)).is_ok());
}

TEST(MmapKv, NewFileLayout) {
  TempDir dir;
  const std::string path = dir.file("sub/dir/base-0.mkv");  // parents made
  auto kv = create(path, geometry(4, 5, 1 << 20, 16, 4));
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->global_depth(), 0u);
  EXPECT_EQ(kv->bucket_count(), 1u);
  EXPECT_EQ(kv->len(), 0u);
  EXPECT_EQ(kv->mapped_length(), uint64_t{1} << 20);
  auto absent = kv->get(key_of(1));
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());

  // Header fields as written for other readers: slot (16 + 4 + 8) & ~7 = 24,
  // bucket 64 + 4 * 24 = 160, directory 4 << 5 = 128.
  EXPECT_EQ(read_raw(path, 0, 4), 0x31564B4Du);  // "MKV1"
  EXPECT_EQ(read_raw(path, 4, 4), 1u);
  EXPECT_EQ(read_raw(path, 8, 4), 16u);
  EXPECT_EQ(read_raw(path, 12, 4), 4u);
  EXPECT_EQ(read_raw(path, 16, 4), 4u);
  EXPECT_EQ(read_raw(path, 20, 4), 5u);
  EXPECT_EQ(read_raw(path, 28, 4), 1u);
  EXPECT_EQ(read_raw(path, 32, 8), 128u);
  EXPECT_EQ(read_raw(path, 40, 8), 4096u + 128u);
  EXPECT_EQ(read_raw(path, 48, 4), 160u);
  EXPECT_EQ(read_raw(path, 52, 4), 24u);
  EXPECT_EQ(read_raw(path, 56, 4), 0xFFFFFFFFu);
  EXPECT_EQ(read_raw(path, 60, 4), 0u);
  EXPECT_EQ(read_raw(path, 64, 8), 2u);
  EXPECT_EQ(read_raw(path, 72, 8), 0u);
  EXPECT_EQ(read_raw(path, 4096, 4), 0u);  // directory entry 0
  const uint64_t b0 = 4096 + 128;
  EXPECT_EQ(read_raw(path, b0 + 0, 8), 2u);            // sequence
  EXPECT_EQ(read_raw(path, b0 + 20, 4), 1u);           // Stable
  EXPECT_EQ(read_raw(path, b0 + 24, 4), 0xFFFFFFFFu);  // no next free
}

TEST(MmapKv, PutGetOverwriteAndLengths) {
  TempDir dir;
  auto kv = create(dir.file("kv.mkv"), geometry(4, 8, 1 << 20));
  ASSERT_TRUE(kv);
  auto first = kv->put(key_of(1), value_of(10));
  ASSERT_OK(first);
  EXPECT_FALSE(first->has_value());
  auto second = kv->put(key_of(1), value_of(11));
  ASSERT_OK(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(as_u64(**second), 10u);
  auto same = kv->put(key_of(1), value_of(11));  // equal value: still returned
  ASSERT_OK(same);
  ASSERT_TRUE(same->has_value());
  EXPECT_EQ(as_u64(**same), 11u);
  EXPECT_EQ(kv->len(), 1u);

  std::array<uint8_t, 8> out{};
  auto hit = kv->get(key_of(1), out);
  ASSERT_OK(hit);
  EXPECT_TRUE(*hit);
  EXPECT_EQ(as_u64(out), 11u);

  // A key of another length is absent to get and refused by put.
  const uint8_t short_key[15] = {};
  auto got = kv->get(std::span<const uint8_t>(short_key, 15));
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  auto refused = kv->put(std::span<const uint8_t>(short_key, 15), value_of(1));
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "invalid file: key length 15 doesn't match configured key_size 16");
  const uint8_t wide[9] = {};
  auto wrong_value = kv->put(key_of(2), std::span<const uint8_t>(wide, 9));
  ASSERT_FALSE(wrong_value.is_ok());
  EXPECT_EQ(wrong_value.error().message(),
            "invalid file: val length 9 doesn't match configured val_size 8");
}

TEST(MmapKv, ManyKeysSurviveSplitsDoublingsAndReopen) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  {
    auto kv = create(path, geometry(2, 20, 16 << 20, 16, 4));
    ASSERT_TRUE(kv);
    for (uint32_t i = 0; i < 2000; ++i) {
      std::array<uint8_t, 4> v;
      std::memcpy(v.data(), &i, 4);
      ASSERT_OK(kv->put(key_of(i), v));
    }
    EXPECT_GT(kv->global_depth(), 9u);
    EXPECT_EQ(kv->len(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) {
      auto got = kv->get(key_of(i));
      ASSERT_OK(got);
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ(as_u64(**got), i);
    }
  }
  auto reopened = MmapKv::open(fs(), path);
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->geometry(), geometry(2, 20, 16 << 20, 16, 4));
  std::set<Key> keys = expect_consistent(**reopened);
  std::set<Key> expected;
  for (uint32_t i = 0; i < 2000; ++i) expected.insert(key_of(i));
  EXPECT_EQ(keys, expected);
  auto absent = (*reopened)->get(key_of(5000));
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

// A file that is no longer written routes through its directory copied
// into memory: every key still answers, a missing key stays missing, and
// damage the copied directory leads to is still refused, not served.
TEST(MmapKv, FrozenDirectoryAnswersAndRefusesAsTheMappedOne) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  const MmapKvGeometry g = geometry(2, 20, 16 << 20);
  {
    auto kv = create(path, g);
    ASSERT_TRUE(kv);
    for (uint32_t i = 0; i < 2000; ++i)
      ASSERT_OK(kv->put(key_of(i), value_of(i)));
  }
  const mkv1::Layout layout = mkv1::Layout::of(g);
  auto entry_of = [&](const MmapKv& kv, const Key& key) {
    return mkv1::kHeaderSize +
           4 * mkv1::directory_index(mkv1::key_hash(key), kv.global_depth());
  };
  {
    auto kv = MmapKv::open(fs(), path);
    ASSERT_OK(kv);
    (*kv)->freeze_directory();
    for (uint32_t i = 0; i < 2000; ++i) {
      (*kv)->prefetch_bucket(key_of(i));
      auto got = (*kv)->get(key_of(i));
      ASSERT_OK(got);
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ(as_u64(**got), i);
    }
    for (uint32_t i = 2000; i < 2100; ++i) {
      auto got = (*kv)->get(key_of(i));
      ASSERT_OK(got);
      EXPECT_FALSE(got->has_value()) << i;
    }
  }
  // The open checks where every entry points; a bucket's contents are
  // checked as a lookup reads it, frozen or not.
  const Key victim = key_of(7);
  uint32_t bucket = 0;
  {
    auto kv = MmapKv::open(fs(), path);
    ASSERT_OK(kv);
    bucket = static_cast<uint32_t>(read_raw(path, entry_of(**kv, victim), 4));
  }
  patch_u64(path,
            layout.bucket_region_offset + uint64_t{bucket} * layout.bucket_size +
                mkv1::kBucketSeq,
            0);
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  (*kv)->freeze_directory();
  auto got = (*kv)->get(victim);
  ASSERT_FALSE(got.is_ok());
  EXPECT_EQ(got.error().kind(), MmapKvErrorKind::kStoreUnreadable);
  EXPECT_NE(got.error().message().find("bucket seq is 0"), std::string::npos)
      << got.error().message();
}

TEST(MmapKv, SplitBelowGlobalDepthDoesNotDouble) {
  TempDir dir;
  auto kv = create(dir.file("kv.mkv"), geometry(1, 3, 1 << 20));
  ASSERT_TRUE(kv);
  const Key a = key_with_prefix(0b00, 2), b = key_with_prefix(0b10, 2),
            c = key_with_prefix(0b01, 2), d = key_with_prefix(0b11, 2);
  ASSERT_OK(kv->put(a, value_of(1)));
  ASSERT_OK(kv->put(b, value_of(2)));  // doubles to depth 1, splits
  EXPECT_EQ(kv->global_depth(), 1u);
  EXPECT_EQ(kv->bucket_count(), 2u);
  ASSERT_OK(kv->put(c, value_of(3)));  // doubles to depth 2, splits a's bucket
  EXPECT_EQ(kv->global_depth(), 2u);
  EXPECT_EQ(kv->bucket_count(), 3u);
  ASSERT_OK(kv->put(d, value_of(4)));  // b's bucket has depth 1 < 2
  EXPECT_EQ(kv->global_depth(), 2u);
  EXPECT_EQ(kv->bucket_count(), 4u);
  uint64_t expected = 1;
  for (const Key& k : {a, b, c, d}) {
    auto got = kv->get(k);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(as_u64(**got), expected++);
  }
  expect_consistent(*kv);
}

TEST(MmapKv, DirectoryFullLeavesEverythingInPlace) {
  TempDir dir;
  auto kv = create(dir.file("kv.mkv"), geometry(1, 3, 1 << 20));
  ASSERT_TRUE(kv);
  // Two keys that share their first three hash bits cannot be told apart by
  // a directory of depth 3 with one slot per bucket.
  const Key a = key_with_prefix(0b101, 3, 0), b = key_with_prefix(0b101, 3, 1);
  const Key other = key_with_prefix(0b010, 3);
  ASSERT_OK(kv->put(a, value_of(1)));
  ASSERT_OK(kv->put(other, value_of(2)));
  auto full = kv->put(b, value_of(3));
  ASSERT_FALSE(full.is_ok());
  EXPECT_EQ(full.error().kind(), MmapKvErrorKind::kDirectoryFull);
  EXPECT_EQ(full.error().message(),
            "directory full: global_depth reached configured max (3)");
  EXPECT_EQ(kv->global_depth(), 3u);
  const uint32_t buckets = kv->bucket_count();

  // Again, now that the full bucket's depth equals the maximum: nothing moves.
  auto again = kv->put(b, value_of(3));
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.error().kind(), MmapKvErrorKind::kDirectoryFull);
  EXPECT_EQ(kv->bucket_count(), buckets);
  EXPECT_EQ(kv->len(), 2u);
  auto got_b = kv->get(b);
  ASSERT_OK(got_b);
  EXPECT_FALSE(got_b->has_value());
  for (const auto& [k, v] : std::map<Key, uint64_t>{{a, 1}, {other, 2}}) {
    auto got = kv->get(k);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(as_u64(**got), v);
  }
  expect_consistent(*kv);
}

TEST(MmapKv, DimensionOverflowWhenTheBucketRegionIsExhausted) {
  TempDir dir;
  // Room for exactly two buckets of 64 + 2 * 32 bytes after a 32-byte
  // directory: 4096 + 32 + 256 = 4384.
  const std::string path = dir.file("kv.mkv");
  auto kv = create(path, geometry(2, 3, 4384));
  ASSERT_TRUE(kv);
  std::vector<uint64_t> stored;
  MmapKvError error = MmapKvError::invalid_file("none");
  for (uint64_t i = 0;; ++i) {
    auto r = kv->put(key_of(i), value_of(i));
    if (!r.is_ok()) {
      error = r.error();
      break;
    }
    stored.push_back(i);
  }
  EXPECT_EQ(error.kind(), MmapKvErrorKind::kDimensionOverflow);
  EXPECT_EQ(error.message(),
            "dimension overflow: bucket region exhausted: new bucket would "
            "reach offset 4512, file size 4384");
  EXPECT_EQ(kv->bucket_count(), 2u);
  EXPECT_EQ(kv->len(), stored.size());
  for (uint64_t i : stored) {
    auto got = kv->get(key_of(i));
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value()) << i;
  }
  kv.reset();
  auto reopened = MmapKv::open(fs(), path);
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->len(), stored.size());
}

TEST(MmapKv, DeletedSlotIsSkippedAndReusedFirst) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  const mkv1::Layout l = mkv1::Layout::of(geometry(2, 4, 1 << 20));
  const uint64_t b0 = l.bucket_region_offset;
  {
    auto kv = create(path, geometry(2, 4, 1 << 20));
    ASSERT_OK(kv->put(key_of(1), value_of(1)));
  }
  // Mark slot 0 deleted, as a writer of deletes would.
  uint8_t deleted = 2;
  patch(path, b0 + 64, &deleted, 1);
  patch_u32(path, b0 + 16, 0);  // live 0, used stays 1
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  auto gone = (*kv)->get(key_of(1));
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  ASSERT_OK((*kv)->put(key_of(2), value_of(2)));
  EXPECT_EQ(read_raw(path, b0 + 64, 1), 1u);  // slot 0 occupied again
  Key k2 = key_of(2);
  EXPECT_EQ(read_raw(path, b0 + 65, 8), as_u64(std::span(k2.data(), 8)));
  EXPECT_EQ(read_raw(path, b0 + 12, 4), 1u);  // used unchanged
  EXPECT_EQ(read_raw(path, b0 + 16, 4), 1u);  // live
  EXPECT_EQ((*kv)->len(), 1u);
}

// A put into a damaged bucket fails as corruption and writes nothing. A
// sequence near 2^64 would wrap to 0 under the put's writes and hide the put
// from every read.
TEST(MmapKv, PutRefusesADamagedBucket) {
  struct Case {
    const char* name;
    uint64_t offset;  // from bucket 0
    uint64_t bytes;   // written there, little-endian
    size_t size;
    const char* message;  // nullptr: not checked
  };
  const Case cases[] = {
      {"unknown state of slot 1", 64 + 32, 7, 1,
       "crash recovery surfaced corruption: unknown slot state 7 in bucket 0 "
       "slot 1"},
      {"sequence no write leaves", 0, ~uint64_t{0} - 1, 8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("kv.mkv");
    const uint64_t at =
        mkv1::Layout::of(geometry(2, 4, 1 << 20)).bucket_region_offset +
        c.offset;
    auto kv = create(path, geometry(2, 4, 1 << 20));
    ASSERT_OK(kv->put(key_of(1), value_of(1)));
    patch(path, at, &c.bytes, c.size);
    auto r = kv->put(key_of(2), value_of(2));
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().kind(), MmapKvErrorKind::kRecoveryCorruption);
    if (c.message) EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(read_raw(path, at, c.size), c.bytes);  // nothing written
  }
}

TEST(MmapKv, IterationYieldsEachLiveEntryOnceWithItsValue) {
  TempDir dir;
  auto kv = create(dir.file("kv.mkv"), geometry(3, 16, 4 << 20));
  ASSERT_TRUE(kv);
  std::map<Key, uint64_t> expected;
  for (uint64_t i = 0; i < 500; ++i) {
    ASSERT_OK(kv->put(key_of(i), value_of(i)));
    expected[key_of(i)] = i;
  }
  for (uint64_t i = 0; i < 500; i += 7) {
    ASSERT_OK(kv->put(key_of(i), value_of(i + 1000)));
    expected[key_of(i)] = i + 1000;
  }
  std::map<Key, uint64_t> seen;
  auto it = kv->iter();
  while (it.next()) {
    Key k;
    std::memcpy(k.data(), it.key().data(), 16);
    EXPECT_TRUE(seen.emplace(k, as_u64(it.value())).second);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(kv->len(), 500u);
}

TEST(MmapKv, OddKeyAndValueSizes) {
  TempDir dir;
  // Keys shorter than a word and values that straddle words.
  for (uint32_t key_size : {1u, 5u, 7u, 8u, 13u, 256u}) {
    const std::string path = dir.file("kv-" + std::to_string(key_size));
    auto kv = create(path, geometry(2, 16, 4 << 20, key_size, 3));
    ASSERT_TRUE(kv);
    const uint32_t n = key_size == 1 ? 256 : 300;
    std::vector<uint8_t> key(key_size);
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t b = 0; b < key_size; ++b)
        key[b] = static_cast<uint8_t>(mix(i * 977 + b));
      if (key_size == 1) key[0] = static_cast<uint8_t>(i);
      const uint8_t v[3] = {static_cast<uint8_t>(i),
                            static_cast<uint8_t>(i >> 8), 0x5A};
      ASSERT_OK(kv->put(key, v));
    }
    EXPECT_EQ(kv->len(), n) << key_size;
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t b = 0; b < key_size; ++b)
        key[b] = static_cast<uint8_t>(mix(i * 977 + b));
      if (key_size == 1) key[0] = static_cast<uint8_t>(i);
      auto got = kv->get(key);
      ASSERT_OK(got);
      ASSERT_TRUE(got->has_value()) << key_size << " " << i;
      EXPECT_EQ((**got)[0], static_cast<uint8_t>(i));
      EXPECT_EQ((**got)[1], static_cast<uint8_t>(i >> 8));
      EXPECT_EQ((**got)[2], 0x5A);
    }
  }
}

}  // namespace mmap_kv_test
}  // namespace
}  // namespace tavrin::id_mapping
