/*
 * Checks FlatSnapshot, a record array of fixed capacity, with records keyed by UUID and by int.
 * Each test creates a snapshot for a known number of records, and the lookups come after pushing
 * and sorting, since find is exercised on sorted records. The edge cases are a snapshot with no
 * records and a push beyond the capacity.
 */
#include "durable/shadow_store/flat_snapshot.h"
#include "id_mapping/id_stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_flat_snapshot_test {

using durable::UuidBytes;

// With the highest byte first, comparing keys byte by byte gives the same order as comparing the
// numbers. The last byte is derived from n, so a key with another last byte belongs to no number.
UuidBytes key_of(uint64_t n) {
  UuidBytes k{};
  for (int i = 0; i < 8; ++i) k[i] = uint8_t(n >> (56 - 8 * i));  // big-endian
  k[15] = uint8_t(n * 31);
  return k;
}

TEST(FlatSnapshot, UuidRecordsSortByKeyBytesAndAreFoundByKey) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(rng());
  keys.push_back(0);
  keys.push_back(UINT64_MAX);
  auto snapshot = FlatSnapshot::create(keys.size());
  ASSERT_OK(snapshot);
  // Value and presence flag are computed from the key, so the lookups below can check both without
  // a second table.
  for (uint64_t k : keys)
    snapshot->push(uuid_to_int_snapshot_record(key_of(k), k ^ 5, k % 3 != 0));
  snapshot->sort();

  // The first 16 bytes are the key. The strict comparison would also fail on two equal keys.
  for (uint64_t i = 1; i < snapshot->size(); ++i)
    ASSERT_LT(std::memcmp(snapshot->record(i - 1), snapshot->record(i), 16), 0);
  for (uint64_t k : keys) {
    const UuidBytes key = key_of(k);
    const uint8_t* r = snapshot->find(key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(snapshot_uuid_value(r), k ^ 5);
    EXPECT_EQ(snapshot_present(r), k % 3 != 0);
  }
  // Flipping one bit of the derived last byte gives a key that differs from a stored one only at
  // its very end, so find must compare all 16 bytes.
  UuidBytes missing = key_of(keys[0]);
  missing[15] ^= 1;
  EXPECT_EQ(snapshot->find(missing), nullptr);
}

TEST(FlatSnapshot, IntRecordsSortNumericallyAcrossByteBoundaries) {
  // Compared bytewise with the lowest byte first, 256 (00 01) would sort before 1 (01 00); these
  // values expose such an ordering.
  const uint64_t ints[] = {256, 1, 0x100000000ull, 255, 0, 65536, UINT64_MAX};
  auto snapshot = FlatSnapshot::create(std::size(ints));
  ASSERT_OK(snapshot);
  for (uint64_t i : ints)
    snapshot->push(int_to_uuid_snapshot_record(i, key_of(i), true));
  snapshot->sort();
  std::vector<uint64_t> sorted(std::begin(ints), std::end(ints));
  std::sort(sorted.begin(), sorted.end());
  for (uint64_t j = 0; j < sorted.size(); ++j)
    EXPECT_EQ(snapshot_int(snapshot->record(j)), sorted[j]);
  // find takes the int as big-endian bytes: on a little-endian machine the swap stores 65536 as 00
  // 00 00 00 00 01 00 00.
  uint8_t big[8];
  const uint64_t want = __builtin_bswap64(65536);
  std::memcpy(big, &want, 8);
  const uint8_t* r = snapshot->find(std::span<const uint8_t>(big, 8));
  ASSERT_NE(r, nullptr);
  // The UUID follows the 8-byte int key in the record.
  EXPECT_EQ(std::memcmp(r + 8, key_of(65536).data(), 16), 0);
}

TEST(FlatSnapshot, EmptyDeltaMapsNothing) {
  auto snapshot = FlatSnapshot::create(0);
  ASSERT_OK(snapshot);
  snapshot->sort();
  EXPECT_EQ(snapshot->size(), 0u);
  EXPECT_EQ(snapshot->find(key_of(1)), nullptr);
}

TEST(FlatSnapshotDeathTest, PushPastTheCapacityEndsTheProcess) {
  auto snapshot = FlatSnapshot::create(1);
  ASSERT_OK(snapshot);
  snapshot->push(uuid_to_int_snapshot_record(key_of(1), 1, true));
  // The first push filled the only slot. The second runs in a child process, which must end with
  // this message on stderr.
  EXPECT_DEATH(snapshot->push(uuid_to_int_snapshot_record(key_of(2), 2, true)),
               "FlatSnapshot overflow: capacity 1 records, push #2");
}

}  // namespace id_store_flat_snapshot_test
}  // namespace
}  // namespace tavrin::id_mapping
