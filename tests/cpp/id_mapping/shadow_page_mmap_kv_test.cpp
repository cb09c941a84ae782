// The uuid_to_int store's operation path: writes through the delta, replay
// at reopen, as-of reads, pins, durability controls and failed appends.
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "durable/rotating_log.h"
#include "durable/shadow_store/store_files.h"
#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_mmap_kv_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;

TEST(ShadowPageMmapKv, PutGetRemoveAnswerThroughTheDelta) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);

  auto first = store->put(uuid(1), value32(10));
  ASSERT_OK(first);
  EXPECT_FALSE(first->has_value());
  auto second = store->put(uuid(1), value32(11));
  ASSERT_OK(second);
  EXPECT_EQ(*second, std::optional<Bytes>(value32(10)));
  EXPECT_EQ(lookup(*store, 1), 11);
  EXPECT_EQ(lookup(*store, 2), -1);

  auto removed = store->remove(uuid(1));
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, std::optional<Bytes>(value32(11)));
  EXPECT_EQ(lookup(*store, 1), -1);

  // Removing what is absent answers absent and logs nothing.
  const uint64_t bytes = store->delta_bytes();
  const uint64_t sequence = store->last_sequence();
  for (uint64_t n : {1, 2}) {
    auto again = store->remove(uuid(n));
    ASSERT_OK(again);
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_EQ(store->delta_bytes(), bytes);
  EXPECT_EQ(store->last_sequence(), sequence);
  EXPECT_EQ(bytes, 4096u + 3 * 52);  // two puts and one tombstone
}

TEST(ShadowPageMmapKv, WrongLengthsAreRefusedOrAbsent) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto put = store->put(uuid(1), Bytes{1, 2, 3});
  ASSERT_FALSE(put.is_ok());
  EXPECT_EQ(put.error().message(),
            "shadow_page_mmap_kv invariant: val.len() = 3 expected 4");
  EXPECT_EQ(store->delta_bytes(), 4096u);
  EXPECT_EQ(lookup(*store, 1), -1);

  const Bytes short_key(15, 0);
  auto got = store->get(short_key);
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  auto as_of = store->get_at_generation(short_key, 0);
  ASSERT_OK(as_of);
  EXPECT_FALSE(as_of->has_value());
}

TEST(ShadowPageMmapKv, ReopenReplaysTheDeltaLog) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint32_t n = 0; n < 50; ++n)
      ASSERT_OK(store->put(uuid(n), value32(n + 100)));
    for (uint32_t n = 0; n < 50; n += 3) ASSERT_OK(store->remove(uuid(n)));
    ASSERT_OK(store->put(uuid(3), value32(7)));  // removed, then back
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  for (uint32_t n = 0; n < 50; ++n) {
    const int64_t want = n == 3 ? 7 : (n % 3 == 0 ? -1 : int64_t{n} + 100);
    EXPECT_EQ(lookup(*store, n), want) << n;
  }
  EXPECT_EQ(store->delta_entry_count(), 50u);
  EXPECT_EQ(store->last_sequence(), 50u + 17 + 1);
  EXPECT_EQ(store->delta_bytes(), 4096u + 68 * 52);
  // New writes continue the numbering.
  ASSERT_OK(store->put(uuid(99), value32(1)));
  EXPECT_EQ(store->last_sequence(), 69u);
}

TEST(ShadowPageMmapKv, RecordsAtOrBelowTheCommittedPointAreNotReplayed) {
  TempDir dir;
  write_store(dir.path(), 1, {}, {put_record(1, 1, 10), put_record(2, 2, 20)});
  {
    auto log = durable::RotatingLog::open_fixed_log(
        real_fs(), dir.file("delta-2.log"), durable::LogUse::kUuidToInt);
    ASSERT_OK(log);
    ASSERT_OK(log->log.commit_through(1));
  }
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(lookup(*store, 1), -1);  // folded: the base answers
    EXPECT_EQ(lookup(*store, 2), 20);
  }
  // Committed through everything: no record is left above the committed
  // point, yet new writes must be numbered above it or the next open would
  // skip them as folded.
  {
    auto log = durable::RotatingLog::open_fixed_log(
        real_fs(), dir.file("delta-2.log"), durable::LogUse::kUuidToInt);
    ASSERT_OK(log);
    ASSERT_OK(log->log.commit_through(2));
  }
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->last_sequence(), 2u);
    ASSERT_OK(store->put(uuid(3), value32(30)));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 3), 30);
}

TEST(ShadowPageMmapKv, ACutLastFrameIsDroppedAndOverwritten) {
  TempDir dir;
  write_store(
      dir.path(), 1, {},
      {put_record(1, 1, 10), put_record(2, 2, 20), put_record(3, 3, 30)});
  {
    // Cut the third frame short: its last 20 bytes never reached the file.
    std::fstream f(dir.file("delta-2.log"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 2 * 52 + 32);
    f.write(std::string(20, '\0').data(), 20);
  }
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(lookup(*store, 1), 10);
    EXPECT_EQ(lookup(*store, 2), 20);
    EXPECT_EQ(lookup(*store, 3), -1);
    EXPECT_EQ(store->delta_bytes(), 4096u + 2 * 52);
    EXPECT_EQ(store->delta_log_report().torn_tail_bytes, 52u);
    ASSERT_OK(store->put(uuid(4), value32(40)));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 3), -1);
  EXPECT_EQ(lookup(*store, 4), 40);
  EXPECT_EQ(store->delta_bytes(), 4096u + 3 * 52);
}

TEST(ShadowPageMmapKv, ExhaustedSequenceNumbersRefuseWritesInsteadOfWrapping) {
  TempDir dir;
  write_store(dir.path(), 1, {}, {put_record(UINT64_MAX, 1, 10)});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 1), 10);
  auto put = store->put(uuid(2), value32(20));
  ASSERT_FALSE(put.is_ok());
  EXPECT_EQ(put.error().kind(), ShadowPageKvError::Kind::kInvariant);
  EXPECT_EQ(lookup(*store, 2), -1);
  EXPECT_EQ(store->delta_bytes(), 4096u + 52);
}

TEST(ShadowPageMmapKv, ReplayToleratesRecordsAlreadyApplied) {
  TempDir dir;
  // The base already holds what records 1 to 3 did (a fold whose rotation
  // was cut short), and a crash between the two renames of a rotation left
  // the whole log under its archive name.
  write_store(dir.path(), 1, {{1, 5}, {3, 9}},
              {put_record(1, 1, 5), put_record(2, 2, 6), tombstone_record(3, 2),
               put_record(4, 3, 9), put_record(5, 1, 8)});
  std::filesystem::rename(dir.file("delta-2.log"),
                          dir.file("delta-2.log.5.archive"));
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(lookup(*store, 1), 8);
    EXPECT_EQ(lookup(*store, 2), -1);
    EXPECT_EQ(lookup(*store, 3), 9);
    EXPECT_EQ(store->last_sequence(), 5u);
    ASSERT_OK(store->put(uuid(4), value32(40)));
  }
  // Reopened again: the recovered records and the new one, each once.
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 1), 8);
  EXPECT_EQ(lookup(*store, 2), -1);
  EXPECT_EQ(lookup(*store, 4), 40);
  EXPECT_EQ(store->last_sequence(), 6u);
}

TEST(ShadowPageMmapKv, AsOfReadsFollowTheHistoryThenTheBase) {
  TempDir dir;
  // Key 1 has history at tags 0, 2 and 5; key 2 lives in the base only.
  write_store(dir.path(), 6, {{1, 50}, {2, 60}},
              {put_record(1, 1, 10), put_record(2, 1, 12, 2),
               tombstone_record(3, 1, 5)});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 1), -1);  // the latest record is the tombstone
  const struct {
    uint64_t generation;
    int64_t want;
  } cases[] = {{0, 10}, {1, 10}, {2, 12}, {4, 12}, {5, -1}, {UINT64_MAX, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(lookup_at(*store, 1, c.generation), c.want) << c.generation;
  EXPECT_EQ(lookup_at(*store, 2, 0), 60);
  EXPECT_EQ(lookup_at(*store, 3, 0), -1);

  // Writes carry tag 0: for a key with no other history an as-of read of
  // any generation answers what a current read does.
  ASSERT_OK(store->put(uuid(2), value32(61)));
  ASSERT_OK(store->put(uuid(3), value32(70)));
  ASSERT_OK(store->remove(uuid(3)));
  for (uint64_t g : {0, 3, 6}) {
    EXPECT_EQ(lookup_at(*store, 2, g), 61) << g;
    EXPECT_EQ(lookup_at(*store, 3, g), -1) << g;
  }
  // Key 1's remove lands at tag 0; its entries at tags 2 and 5 stay.
  ASSERT_OK(store->remove(uuid(1)));
  EXPECT_EQ(lookup_at(*store, 1, 0), -1);
  EXPECT_EQ(lookup_at(*store, 1, 3), 12);
}

TEST(ShadowPageMmapKv, LiveContentsAndCountsMergeBaseAndDelta) {
  TempDir dir;
  write_store(dir.path(), 1, {{1, 10}, {2, 20}, {3, 30}}, {});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(uuid(4), value32(40)));
  ASSERT_OK(store->remove(uuid(2)));
  ASSERT_OK(store->put(uuid(1), value32(11)));

  std::map<UuidBytes, uint64_t> seen;
  store->for_each_live(
      [&](ShadowPageMmapKv::Key key, std::span<const uint8_t> value) {
        UuidBytes k;
        std::copy(key.begin(), key.end(), k.begin());
        EXPECT_TRUE(seen.emplace(k, decode_int_value(false, value)).second);
      });
  const std::map<UuidBytes, uint64_t> want = {
      {uuid(1), 11}, {uuid(3), 30}, {uuid(4), 40}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(store->base_entry_count(), 3u);
  EXPECT_EQ(store->delta_entry_count(), 3u);
  EXPECT_EQ(store->approx_len(), 6u);
  EXPECT_EQ(store->delta_state(uuid(2)), DeltaState::kTombstone);
  EXPECT_EQ(store->delta_state(uuid(4)), DeltaState::kValue);
  EXPECT_EQ(store->delta_state(uuid(3)), DeltaState::kNone);
}

TEST(ShadowPageMmapKv, PinsAtOrBelowTheCurrentGeneration) {
  TempDir dir;
  write_store(dir.path(), 2, {}, {});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto refused = store->pin(3);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "shadow_page_mmap_kv invariant: pin: requested generation 3 > "
            "current generation 2 (no such state exists in this store)");
  {
    auto pin = store->pin(2);
    ASSERT_OK(pin);
    EXPECT_EQ(store->pin_tracker()->min_pinned(), std::optional<uint64_t>(2));
  }
  EXPECT_EQ(store->pin_tracker()->min_pinned(), std::nullopt);
}

}  // namespace shadow_page_mmap_kv_test
}  // namespace
}  // namespace tavrin::id_mapping
