// The int_to_uuid store's operations: a new store's files, get/put/remove
// (get_many too) and the live count, replay of the delta log (next_int, live
// count, idempotence),
// the watermark's ceiling, as-of reads, torn log tails, durability controls,
// debt narration and pins. Threads: shadow_page_i2u_concurrency_test.cpp.
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "id_mapping/mapper/id_store_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "id_mapping/i2u_store_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_i2u_store_test {

using namespace i2u_testing;
using ::tavrin::testing::TempDir;

TEST(ShadowPageI2uStore, NewStoreFilesAndFacts) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    TempDir dir;
    const std::string store_dir = dir.file("i2u/nested");
    auto store = open_store(store_dir, space, 8388608);
    ASSERT_TRUE(store);
    EXPECT_EQ(read_text(store_dir + "/head"),
              head_text("base-0.bin", "delta-1.log", "0"));
    EXPECT_EQ(file_size(store_dir + "/base-0.bin"), 8388608u);
    EXPECT_EQ(file_size(store_dir + "/delta-1.log"), 1048576u);
    EXPECT_FALSE(exists(store_dir + "/base-0.bin.tmp"));
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(store->next_int_value(), 0u);
    EXPECT_EQ(store->current_generation(), 0u);
    EXPECT_EQ(store->id_space(), space);
    EXPECT_EQ(store->reserved_bytes_value(), 8388608u);
    EXPECT_EQ(store->delta_bytes(), 4096u);
    EXPECT_EQ(store->durability(), durable::LogDurability::kAtAck);
    EXPECT_FALSE(store->future_logs_deferred());
    EXPECT_EQ(store->get(0), std::nullopt);
    EXPECT_EQ(store->get(349353), std::nullopt);  // the last slot
    EXPECT_EQ(store->get(UINT64_MAX), std::nullopt);

    auto base = IuidBase::open(fs(), store_dir + "/base-0.bin");
    ASSERT_OK(base);
    EXPECT_EQ((*base)->capacity_slots(), 349354u);
    EXPECT_EQ((*base)->version(), space == IdSpace::kU64 ? 2u : 1u);
  }
}

TEST(ShadowPageI2uStore, SmallConfiguredSizeStillHoldsTheHeader) {
  TempDir dir;
  auto store = open_store(dir.path(), IdSpace::kU64, 100);
  ASSERT_TRUE(store);
  EXPECT_EQ(file_size(dir.file("base-0.bin")), 4096u);
  ASSERT_OK(store->put(3, uuid_of(3)));  // lives in the delta only
  EXPECT_EQ(store->get(3), uuid_of(3));
}

TEST(ShadowPageI2uStore, PutGetRemoveAndLiveCount) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(5, uuid_of(5)));
  EXPECT_EQ(store->get(5), uuid_of(5));
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->next_int_value(), 6u);  // raised above a put int

  ASSERT_OK(store->put(5, uuid_of(50)));  // replaces, still one live int
  EXPECT_EQ(store->get(5), uuid_of(50));
  EXPECT_EQ(store->len(), 1u);

  ASSERT_OK(store->remove(5));
  EXPECT_EQ(store->get(5), std::nullopt);
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->delta_entry(5), std::optional<I2uValue>(I2uValue()));
  EXPECT_EQ(store->delta_entry(6), std::nullopt);

  // A remove of an int that was never live is still logged.
  const uint64_t before = store->delta_bytes();
  ASSERT_OK(store->remove(9));
  EXPECT_EQ(store->delta_bytes(), before + 52);
  EXPECT_EQ(store->len(), 0u);
  // So is a put of the value a slot already holds.
  ASSERT_OK(store->put(7, uuid_of(7)));
  ASSERT_OK(store->put(7, uuid_of(7)));
  EXPECT_EQ(store->delta_bytes(), before + 3 * 52);
  EXPECT_EQ(store->len(), 1u);

  EXPECT_EQ(store->dense_live_end(), std::nullopt);  // 0..6 not all live

  // Ints beyond the base's capacity live in the delta.
  ASSERT_OK(store->put(1000000, uuid_of(1000000)));
  EXPECT_EQ(store->get(1000000), uuid_of(1000000));
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->delta_entry_count(), 4u);
}

// dense_live_end names next_int exactly while every int below it is live.
TEST(ShadowPageI2uStore, DenseLiveEndOnlyWithoutGaps) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dense_live_end(), 0u);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  EXPECT_EQ(store->dense_live_end(), 3u);
  ASSERT_OK(store->remove(1));
  EXPECT_EQ(store->dense_live_end(), std::nullopt);
  ASSERT_OK(store->put(1, uuid_of(1)));
  EXPECT_EQ(store->dense_live_end(), 3u);
  ASSERT_TRUE(store->allocate_int());  // minted, never put
  EXPECT_EQ(store->dense_live_end(), std::nullopt);
  ASSERT_OK(store->put(3, uuid_of(3)));
  EXPECT_EQ(store->dense_live_end(), 4u);
  ASSERT_OK(store->put(9, uuid_of(9)));  // a gap below it
  EXPECT_EQ(store->dense_live_end(), std::nullopt);
}

// A staged batch counts each int live once, whatever order its ints come
// in: rising, falling back below the batch's largest, or repeated.
TEST(ShadowPageI2uStore, StagedBatchCountsRepeatedIntsOnce) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(3, uuid_of(3)));  // live before the batch
  auto staged = store->stage_put(8, uuid_of(8));
  ASSERT_TRUE(staged.is_ok());
  for (uint64_t i : {9, 3, 8, 4, 9, 100})
    ASSERT_OK(store->stage_more(*staged, i, uuid_of(i + 1000)));
  ASSERT_OK(store->sync_staged(*staged));
  store->apply_staged(std::move(*staged));
  EXPECT_EQ(store->len(), 5u);  // 3, 4, 8, 9 and 100
  EXPECT_EQ(store->get(9), uuid_of(1009));  // the later record wins
  EXPECT_EQ(store->get(8), uuid_of(1008));
  EXPECT_EQ(store->next_int_value(), 101u);
  ASSERT_OK(store->remove(9));
  EXPECT_EQ(store->len(), 4u);
}

TEST(ShadowPageI2uStore, ReopenReplaysTheDeltaLog) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
    ASSERT_OK(store->remove(3));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto base = IuidBase::open(fs(), dir.file("base-0.bin"));
  ASSERT_OK(base);
  EXPECT_EQ((*base)->header_next_int(), 0u);  // the base is untouched
  EXPECT_EQ(store->next_int_value(), 10u);
  EXPECT_EQ(store->len(), 9u);
  for (uint64_t i = 0; i < 10; ++i)
    EXPECT_EQ(store->get(i),
              i == 3 ? std::nullopt : std::optional<UuidBytes>(uuid_of(i)));
  // Sequence numbers go on from the replayed ones.
  ASSERT_OK(store->put(20, uuid_of(20)));
  store.reset();
  const auto records = read_records(dir.file("delta-1.log"));
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records.back().sequence, 12u);
}

TEST(ShadowPageI2uStore, ReplayRaisesNextIntForPutsAndTombstones) {
  TempDir dir;
  open_store(dir.path()).reset();
  append_records(
      dir.file("delta-1.log"),
      {put_record(1, 7), tombstone_record(2, 7), tombstone_record(3, 40)});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->next_int_value(), 41u);
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->get(7), std::nullopt);
}

// A base that already holds live slots: the live count is the header's plus
// what the delta changes, also when records repeat what the base holds.
TEST(ShadowPageI2uStore, LiveCountAgainstABaseThroughReplay) {
  TempDir dir;
  open_store(dir.path()).reset();
  write_base(dir.file("base-0.bin"), IdSpace::kU32, 64, {0, 1, 2, 3, 4}, 5);
  append_records(dir.file("delta-1.log"),
                 {put_record(1, 1),        // already in the base: no change
                  put_record(2, 5),        // new: +1
                  tombstone_record(3, 2),  // base-live: -1
                  tombstone_record(4, 9),  // never live: 0
                  put_record(5, 3),        // base-live, rewritten: 0
                  put_record(6, 100)});    // beyond the capacity: +1
  uint64_t expected = 5 + 1 - 1 + 1;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), expected);
    EXPECT_EQ(store->next_int_value(), 101u);
    EXPECT_EQ(store->get(0), uuid_of(0));  // from the base
    EXPECT_EQ(store->get(2), std::nullopt);
    // Many at once: the base, the delta's values and tombstones, slots
    // never written, and ints beyond the capacity.
    const uint64_t ints[] = {0, 1, 2, 3, 4, 5, 9, 63, 64, 100, 101, UINT64_MAX};
    std::optional<UuidBytes> many[std::size(ints)];
    store->get_many(ints, many);
    for (size_t k = 0; k < std::size(ints); ++k)
      EXPECT_EQ(many[k], store->get(ints[k])) << ints[k];
    EXPECT_EQ(many[3], uuid_of(3));
    EXPECT_EQ(many[9], uuid_of(100));
    ASSERT_OK(store->remove(0));           // base-live
    ASSERT_OK(store->put(2, uuid_of(2)));  // back again
    ASSERT_OK(store->remove(63));          // the last slot, never live
    EXPECT_EQ(store->len(), expected);
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), expected);
}

// A crash between the two renames of a rotation leaves the live log missing
// and its archive holding records already applied: they come back and must
// not count twice.
TEST(ShadowPageI2uStore, RecordsBackFromAnArchiveAreIdempotent) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
    ASSERT_OK(store->remove(1));
  }
  {
    auto opened = durable::RotatingLog::open_fixed_log(
        fs(), dir.file("delta-1.log"), durable::LogUse::kIntToUuid);
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.commit_through(4));
  }
  // Every record went to the archive and the live file holds none; removing
  // it stands for the second rename that never happened.
  ASSERT_TRUE(exists(dir.file("delta-1.log.4.archive")));
  std::filesystem::remove(dir.file("delta-1.log"));
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->delta_log_report().recreated);
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(store->next_int_value(), 3u);
    EXPECT_EQ(store->get(1), std::nullopt);
    EXPECT_EQ(store->get(2), uuid_of(2));
    ASSERT_OK(store->put(10, uuid_of(10)));
  }
  // Now the live log and the archive both feed the replay.
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(store->next_int_value(), 11u);
  EXPECT_EQ(store->get(1), std::nullopt);
  EXPECT_EQ(store->get(10), uuid_of(10));
  store.reset();
  const auto live = read_records(dir.file("delta-1.log"));
  ASSERT_EQ(live.size(), 5u);  // four back from the archive, one new
  EXPECT_EQ(live.back().sequence, 5u);
}

// A log committed through its last record replays nothing; a new write must
// still get a sequence above the committed point, or the next open would
// take it for folded and skip it.
TEST(ShadowPageI2uStore, SequencesGoOnAboveTheCommittedPoint) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  }
  {
    auto opened = durable::RotatingLog::open_fixed_log(
        fs(), dir.file("delta-1.log"), durable::LogUse::kIntToUuid);
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.commit_through(3));
  }
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->delta_entry_count(), 0u);
    ASSERT_OK(store->put(7, uuid_of(7)));
  }
  const auto records = read_records(dir.file("delta-1.log"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sequence, 4u);
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get(7), uuid_of(7));
}

// A replayed record numbered 2^64 - 1 leaves no number for a new write;
// wrapping to 0 would put it below the committed point, lost at reopen.
TEST(ShadowPageI2uStore, WritesAreRefusedOnceSequencesRunOut) {
  TempDir dir;
  open_store(dir.path()).reset();
  append_records(dir.file("delta-1.log"), {put_record(UINT64_MAX, 4)});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get(4), uuid_of(4));
  for (bool put : {true, false}) {
    auto r = put ? store->put(5, uuid_of(5)) : store->remove(4);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message(),
              "invalid file: delta append: sequence numbers are exhausted "
              "(the delta log holds a record numbered 18446744073709551615)");
  }
  EXPECT_EQ(store->get(4), uuid_of(4));
  EXPECT_EQ(store->get(5), std::nullopt);
  EXPECT_EQ(store->delta_bytes(), 4096u + 52);
}

// The mint ceiling reached through a crafted record, not billions of puts.
TEST(ShadowPageI2uStore, WatermarkCeilingReachedThroughACraftedRecord) {
  struct Case {
    IdSpace space;
    uint64_t record_int;
    uint64_t next_after_replay;
    bool one_more_mint;
    uint64_t limit;
  };
  const Case cases[] = {
      {IdSpace::kU32, 4294967293ull, 4294967294ull, true, 4294967294ull},
      {IdSpace::kU32, 4294967294ull, 4294967295ull, false, 4294967294ull},
      {IdSpace::kU32, 1ull << 40, (1ull << 40) + 1, false, 4294967294ull},
      {IdSpace::kU64, UINT64_MAX - 2, UINT64_MAX - 1, true, UINT64_MAX - 1},
      {IdSpace::kU64, UINT64_MAX, UINT64_MAX, false, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << id_space_name(c.space) << " " << c.record_int);
    TempDir dir;
    open_store(dir.path(), c.space).reset();
    append_records(dir.file("delta-1.log"), {put_record(1, c.record_int)});
    auto store = open_store(dir.path(), c.space);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->next_int_value(), c.next_after_replay);
    EXPECT_EQ(store->get(c.record_int), uuid_of(c.record_int));
    EXPECT_EQ(store->int_limit(), c.limit);
    if (c.one_more_mint) {
      auto minted = store->allocate_int();
      ASSERT_OK(minted);
      EXPECT_EQ(*minted, c.limit);
    }
    const uint64_t pinned = store->next_int_value();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = store->allocate_int();
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(),
                BinaryIdMapperError::Kind::kIntOverflow);
      EXPECT_EQ(refused.error().message(), "int overflow: assigned more than " +
                                               std::to_string(c.limit) +
                                               " ints");
      EXPECT_EQ(store->next_int_value(), pinned);  // never wraps or moves
    }
    EXPECT_GT(pinned, c.limit);
  }
}

TEST(ShadowPageI2uStore, AsOfReads) {
  TempDir dir;
  open_store(dir.path()).reset();
  write_base(dir.file("base-0.bin"), IdSpace::kU32, 64, {1, 2}, 3);
  // Tagged records (a history beyond tag 0) arrive only through a log.
  append_records(dir.file("delta-1.log"),
                 {{1, 1, uuid_of(101), 4, I2uRecordKind::kPut},
                  tombstone_record(2, 2, 6),
                  put_record(3, 8)});
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  // Int 1: history {4: U101}; below 4 the base answers.
  EXPECT_EQ(store->get_at_generation(1, 3), uuid_of(1));
  EXPECT_EQ(store->get_at_generation(1, 4), uuid_of(101));
  EXPECT_EQ(store->get(1), uuid_of(101));
  // Int 2: tombstoned at tag 6.
  EXPECT_EQ(store->get_at_generation(2, 5), uuid_of(2));
  EXPECT_EQ(store->get_at_generation(2, 6), std::nullopt);
  // Tag-0 writes answer for every generation.
  EXPECT_EQ(store->get_at_generation(8, 0), uuid_of(8));
  EXPECT_EQ(store->get_at_generation(8, UINT64_MAX), uuid_of(8));
  ASSERT_OK(store->put(9, uuid_of(9)));
  ASSERT_OK(store->remove(8));
  for (uint64_t g : {0ull, 1ull, 99ull}) {
    EXPECT_EQ(store->get_at_generation(9, g), uuid_of(9));
    EXPECT_EQ(store->get_at_generation(8, g), std::nullopt);
  }
  // No history, no slot.
  EXPECT_EQ(store->get_at_generation(30, 0), std::nullopt);
  // A tag-0 put over the tagged int answers generations below 4 too.
  ASSERT_OK(store->put(1, uuid_of(201)));
  EXPECT_EQ(store->get_at_generation(1, 0), uuid_of(201));
  EXPECT_EQ(store->get_at_generation(1, 4), uuid_of(101));
}

TEST(ShadowPageI2uStore, TornLastFrameIsDroppedAndOverwritten) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  }
  {  // Flip a byte of the last frame's UUID: its CRC no longer matches.
    std::fstream f(dir.file("delta-1.log"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 2 * 52 + 12 + 12);
    f.put('\x7f');
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->delta_log_report().torn_tail_bytes, 52u);
  EXPECT_EQ(store->get(1), uuid_of(1));
  EXPECT_EQ(store->get(2), std::nullopt);
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->delta_bytes(), 4096u + 2 * 52);
  ASSERT_OK(store->put(5, uuid_of(5)));
  EXPECT_EQ(store->delta_bytes(), 4096u + 3 * 52);
  store.reset();
  store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->delta_log_report().torn_tail_bytes, 0u);
  EXPECT_EQ(store->get(5), uuid_of(5));
  EXPECT_EQ(store->len(), 3u);
}

TEST(ShadowPageI2uStore, DurabilityControls) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(1, uuid_of(1)));
  auto none = store->flush_pending();
  ASSERT_TRUE(none.is_ok());
  EXPECT_EQ(*none, 0u);  // at-ack leaves nothing pending

  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  EXPECT_EQ(store->durability(), durable::LogDurability::kDeferred);
  EXPECT_TRUE(store->future_logs_deferred());
  ASSERT_OK(store->put(2, uuid_of(2)));
  ASSERT_OK(store->put(3, uuid_of(3)));
  auto two = store->flush_pending();
  ASSERT_TRUE(two.is_ok());
  EXPECT_EQ(*two, 2u);
  auto zero = store->flush_pending();
  ASSERT_TRUE(zero.is_ok());
  EXPECT_EQ(*zero, 0u);

  ASSERT_OK(store->put(4, uuid_of(4)));
  ASSERT_OK(store->set_durability(durable::LogDurability::kAtAck));
  EXPECT_FALSE(store->future_logs_deferred());
  auto after = store->flush_pending();
  ASSERT_TRUE(after.is_ok());
  EXPECT_EQ(*after, 0u);  // the switch synced what was pending
  store.reset();
  store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 4u);
  EXPECT_EQ(store->durability(), durable::LogDurability::kAtAck);
}

TEST(ShadowPageI2uStore, DebtIsNarratedAsTheDeltaGrowsAndAtOpen) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  const uint64_t puts = (8388608 - 4096) / 52 + 1;  // just past 8 MiB
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < puts; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  std::string err = ::testing::internal::GetCapturedStderr();
  const uint64_t bytes = 4096 + puts * 52;
  EXPECT_NE(err.find("[tavrin] int_to_uuid maintenance debt at " +
                     std::to_string(bytes) +
                     " bytes (1x threshold) — op path stays O(1); a budgeted "
                     "maintain() pass is owed (store " +
                     dir.path() + ")\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(store->delta_bytes(), bytes);
  EXPECT_EQ(store->debt().narrated_multiple.load(), 1u);
  ASSERT_OK(store->flush_pending());
  store.reset();

  ::testing::internal::CaptureStderr();
  store = open_store(dir.path());
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  EXPECT_NE(
      err.find("[tavrin] int_to_uuid opened with " + std::to_string(bytes) +
               " bytes of delta (threshold 8388608) — off-path "
               "maintenance owed; schedule maintain() (store " +
               dir.path() + ")"),
      std::string::npos)
      << err;
  EXPECT_EQ(store->debt().narrated_multiple.load(), 1u);
  EXPECT_EQ(store->len(), puts);
}

TEST(ShadowPageI2uStore, PinsAtOrBelowTheCurrentGeneration) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  {
    auto guard = store->pin(0);
    ASSERT_TRUE(guard.is_ok());
    EXPECT_EQ(store->pin_tracker()->min_pinned(), 0u);
  }
  EXPECT_EQ(store->pin_tracker()->min_pinned(), std::nullopt);
  auto refused = store->pin(1);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "shadow_page_i2u_store invariant: pin: requested generation 1 > "
            "current generation 0 (no such state exists in this store)");
}

}  // namespace shadow_page_i2u_store_test
}  // namespace
}  // namespace tavrin::id_mapping
