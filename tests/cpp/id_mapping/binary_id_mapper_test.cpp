// The id mapper's operations on an opened mapper: minting, lookups, removal,
// the watermark across reopening and at the ceiling, live-int scans,
// durability controls, pins, restore and the write brake.
#include "id_mapping/mapper/binary_id_mapper.h"

#include <gtest/gtest.h>

#include "durable/fault_file_system.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "id_mapping/i2u_store_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;
using Kind = BinaryIdMapperError::Kind;

// A fixture without state of its own: the parameter is the id space, so each TEST_P body below
// runs once with 4-byte and once with 8-byte ints.
class MapperBySpace : public ::testing::TestWithParam<IdSpace> {};

TEST_P(MapperBySpace, MintsOncePerUuidAndAnswersBothWays) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path(), GetParam()));
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->id_space(), GetParam());
  // A fresh mapper mints upward from 0 without gaps, so uuid(n) lands on int n; the checks below
  // lean on that equality.
  for (uint64_t n = 0; n < 5; ++n) {
    auto minted = mapper->get_or_assign(uuid(n));
    ASSERT_OK(minted);
    EXPECT_EQ(*minted, n);
  }
  // A UUID that is already mapped gets its old int back and uses up none: next_int() is still 5
  // afterwards.
  auto again = mapper->get_or_assign(uuid(2));
  ASSERT_OK(again);
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(mapper->next_int(), 5u);
  EXPECT_EQ(mapper->len(), 5u);
  for (uint64_t n = 0; n < 5; ++n) {
    EXPECT_EQ(int_of(*mapper, uuid(n)), int64_t(n));
    EXPECT_EQ(mapper->get_uuid(n), uuid(n));
    // A fresh mapper stands at generation 0, yet the as-of lookup for generation 7 answers with
    // the live int. Unlike pin(), it does not refuse a generation the mapper has not reached.
    auto as_of = mapper->get_int_at_generation(uuid(n), 7);
    ASSERT_OK(as_of);
    EXPECT_EQ(*as_of, std::optional<uint64_t>(n));
    EXPECT_EQ(mapper->get_uuid_at_generation(n, 0), uuid(n));
  }
  EXPECT_EQ(int_of(*mapper, uuid(99)), -1);
  // Int 5 equals next_int(), so it is the first one not handed out; the lookup answers with no
  // value rather than an error.
  EXPECT_EQ(mapper->get_uuid(5), std::nullopt);

  const BinaryIdMapperDiagnostics d = mapper->diagnostics();
  EXPECT_EQ(d.int_size, GetParam() == IdSpace::kU64 ? 8u : 4u);
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(d.next_int, 5u);
  EXPECT_EQ(d.assign_shards, 256u);
}

TEST_P(MapperBySpace, NextIntSurvivesReopeningAndRemovedIntsStayRetired) {
  TempDir dir;
  const BinaryIdMapperParams params = small_params(dir.path(), GetParam());
  {
    auto mapper = open_mapper(params);
    ASSERT_TRUE(mapper);
    // Deferred mode leaves the mints and the removal pending in the logs; the flush() at the end
    // of this block syncs them before the mapper closes.
    ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
    for (uint64_t n = 0; n < 10; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));
    // The highest int is the telling one to remove: a watermark worked out from the live ints
    // alone would come back as 9 and hand 9 out a second time.
    auto removed = mapper->remove(uuid(9));  // the highest int
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    ASSERT_OK(mapper->flush());
  }
  auto mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->next_int(), 10u);
  EXPECT_EQ(mapper->len(), 9u);
  EXPECT_EQ(int_of(*mapper, uuid(9)), -1);
  // The same UUID comes back under a new int. Ten ints were handed out, 0 to 9, so it gets 10, and
  // 9 keeps answering with no UUID.
  auto fresh = mapper->get_or_assign(uuid(9));
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, 10u);  // never the retired 9
  EXPECT_EQ(mapper->get_uuid(9), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(IdSpaces, MapperBySpace,
                         ::testing::Values(IdSpace::kU32, IdSpace::kU64));

TEST(BinaryIdMapper, UuidOfAnotherLengthIsRefusedByWritesAndUnmappedForReads) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  const uint8_t short_uuid[15] = {};
  auto minted = mapper->get_or_assign(short_uuid);
  ASSERT_FALSE(minted.is_ok());
  EXPECT_EQ(minted.error().kind(), Kind::kUuidLength);
  EXPECT_EQ(minted.error().message(), "uuid bytes must be exactly 16 (got 15)");
  auto removed = mapper->remove(short_uuid);
  ASSERT_FALSE(removed.is_ok());
  EXPECT_EQ(removed.error().kind(), Kind::kUuidLength);
  // A read does not treat the wrong length as an error: no such UUID can be mapped, so the answer
  // is the same as for an unknown one.
  auto looked_up = mapper->get_int(short_uuid);
  ASSERT_OK(looked_up);
  EXPECT_EQ(*looked_up, std::nullopt);
  // The length is refused before an int is taken, so the watermark has not moved.
  EXPECT_EQ(mapper->next_int(), 0u);
}

TEST(BinaryIdMapper, RemoveOfUnmappedUuidWritesNothingAndRemoveRetiresPair) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  ASSERT_OK(mapper->get_or_assign(uuid(0)));
  ASSERT_OK(mapper->get_or_assign(uuid(1)));
  // The last sequence numbers of both stores are the witness: if they are equal before and after,
  // the remove of an unmapped UUID appended no record to either log, not even a tombstone.
  const uint64_t u2i_seq = mapper->uuid_to_int().last_sequence();
  const uint64_t i2u_seq = mapper->int_to_uuid().last_sequence();
  auto absent = mapper->remove(uuid(7));
  ASSERT_OK(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(mapper->uuid_to_int().last_sequence(), u2i_seq);
  EXPECT_EQ(mapper->int_to_uuid().last_sequence(), i2u_seq);

  auto removed = mapper->remove(uuid(0));
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(int_of(*mapper, uuid(0)), -1);
  EXPECT_EQ(mapper->get_uuid(0), std::nullopt);
  EXPECT_EQ(mapper->len(), 1u);
  EXPECT_EQ(mapper->next_int(), 2u);
  // Ints 0 and 1 were handed out before, so the removed UUID returns as 2 and its old int 0 stays
  // retired.
  auto fresh = mapper->get_or_assign(uuid(0));
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, 2u);
}

// The watermark raised next to the ceiling by one crafted int_to_uuid
// record (a tombstone, so no pair is involved), as a mapper that has handed
// out almost every int would have it.
TEST(BinaryIdMapper, MintingStopsAtTheCeilingOfTheIdSpace) {
  struct Case {
    IdSpace space;
    // The highest int the space hands out, two below the power of two: 2^32 - 2 and 2^64 - 2. The
    // watermark can therefore stand at limit + 1 and still fit the int type.
    uint64_t limit;
  };
  for (const Case& c : {Case{IdSpace::kU32, 4294967294ull},
                        Case{IdSpace::kU64, 18446744073709551614ull}}) {
    SCOPED_TRACE(id_space_name(c.space));
    TempDir dir;
    const BinaryIdMapperParams params = small_params(dir.path(), c.space);
    // Creates the two stores and drops the mapper within the same statement, so it is closed
    // before the next step appends to its log file directly.
    ASSERT_TRUE(open_mapper(params, false));
    i2u_testing::append_records(
        params.int_to_uuid_path + "/delta-1.log",
        {i2u_testing::tombstone_record(1, c.limit - 1)});
    {
      auto mapper = open_mapper(params);
      ASSERT_TRUE(mapper);
      // The watermark is one past the highest int on record, and a tombstone counts as well as a
      // live pair. For kU32 the record at 4294967293 gives 4294967294, leaving exactly one int to
      // mint.
      EXPECT_EQ(mapper->next_int(), c.limit);
      auto last = mapper->get_or_assign(uuid(1));
      ASSERT_OK(last);
      EXPECT_EQ(*last, c.limit);
      // Two refusals in a row, because a refused mint must leave the watermark where it is. In the
      // 64-bit space next_int() is already 2^64 - 1 here, and one more step would wrap it to 0 and
      // reuse ints from the start.
      for (uint64_t n : {2, 3}) {
        auto refused = mapper->get_or_assign(uuid(n));
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.error().kind(), Kind::kIntOverflow);
        EXPECT_EQ(refused.error().message(),
                  "int overflow: assigned more than " +
                      std::to_string(c.limit) + " ints");
        EXPECT_EQ(mapper->next_int(), c.limit + 1);
      }
      // A full space stops new ints only: get_or_assign() on a mapped UUID needs none and still
      // answers.
      auto known = mapper->get_or_assign(uuid(1));
      ASSERT_OK(known);
      EXPECT_EQ(*known, c.limit);
      EXPECT_EQ(int_of(*mapper, uuid(2)), -1);
    }
    auto reopened = open_mapper(params);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->next_int(), c.limit + 1);
    // For kU64 the limit does not fit int64_t: both sides convert to -2. The comparison still
    // holds, and -2 stays distinct from the -1 that int_of() gives for no int.
    EXPECT_EQ(int_of(*reopened, uuid(1)), int64_t(c.limit));
    auto refused = reopened->get_or_assign(uuid(4));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().kind(), Kind::kIntOverflow);
  }
}

TEST(BinaryIdMapper, ScanListsLiveIntsOfAWindowInOrder) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  for (uint64_t n = 0; n < 10; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));
  // Leaves a hole at int 3, inside the first window scanned below.
  ASSERT_OK(mapper->remove(uuid(3)));
  struct Case {
    uint64_t begin, end;
    std::vector<uint64_t> want;
  };
  // Windows include begin and exclude end: 4 and 8 each turn up only in the window they start. {0,
  // 4} skips the removed 3, {10, 500} lies wholly past the watermark and gives an empty list
  // instead of an error, and {5, 5} is empty.
  for (const Case& c :
       {Case{0, 4, {0, 1, 2}}, Case{4, 8, {4, 5, 6, 7}}, Case{8, 10, {8, 9}},
        Case{10, 500, {}}, Case{5, 5, {}}}) {
    std::vector<uint64_t> got;
    mapper->scan_live_ints(c.begin, c.end, got);
    EXPECT_EQ(got, c.want) << c.begin << ".." << c.end;
  }
}

TEST(BinaryIdMapper, DurabilityModeCoversBothStoresAndFlushSyncsWhatIsPending) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->uuid_to_int().durability(), durable::LogDurability::kAtAck);
  EXPECT_EQ(mapper->int_to_uuid().durability(), durable::LogDurability::kAtAck);
  ASSERT_OK(mapper->get_or_assign(uuid(0)));
  auto nothing = mapper->flush();
  ASSERT_OK(nothing);
  EXPECT_EQ(*nothing, 0u);  // at-ack leaves nothing pending

  // One call on the mapper has to reach both stores, and in each both the log in use and the
  // setting for later logs. Were one missed, the two halves of a pair would be kept under
  // different promises.
  ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
  EXPECT_EQ(mapper->uuid_to_int().durability(),
            durable::LogDurability::kDeferred);
  EXPECT_EQ(mapper->int_to_uuid().durability(),
            durable::LogDurability::kDeferred);
  EXPECT_TRUE(mapper->uuid_to_int().future_logs_deferred());
  EXPECT_TRUE(mapper->int_to_uuid().future_logs_deferred());
  ASSERT_OK(mapper->get_or_assign(uuid(1)));
  auto synced = mapper->flush();
  ASSERT_OK(synced);
  EXPECT_EQ(*synced, 4u);  // range and header page of each log
  // The first flush left nothing pending, so a second one syncs no pages.
  auto again = mapper->flush();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);

  // This mint is left unsynced on purpose, so that the switch back to at-ack has something to
  // sync. The flush counter is a free function and not tied to this mapper, hence the comparison
  // with a value read just before.
  ASSERT_OK(mapper->get_or_assign(uuid(2)));
  const uint64_t before = durable::rotating_log_flushes();
  ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kAtAck));
  EXPECT_GT(durable::rotating_log_flushes(), before);  // the switch synced
  EXPECT_FALSE(mapper->uuid_to_int().future_logs_deferred());
  EXPECT_FALSE(mapper->int_to_uuid().future_logs_deferred());
  EXPECT_EQ(mapper->int_to_uuid().durability(), durable::LogDurability::kAtAck);
}

TEST(BinaryIdMapper, PinsBothStoresAndRefusesAGenerationNotYetReached) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->current_generation(), 0u);
  EXPECT_EQ(mapper->min_pinned_generation(), std::nullopt);
  {
    auto pin = mapper->pin(0);
    ASSERT_OK(pin);
    EXPECT_TRUE(pin->held());
    // One pin() on the mapper takes a pin in each store, so that neither half of the pairs is held
    // at a generation without the other.
    EXPECT_EQ(mapper->uuid_to_int().pin_tracker()->pin_count(0), 1u);
    EXPECT_EQ(mapper->int_to_uuid().pin_tracker()->pin_count(0), 1u);
    // Pins on one generation are counted. Releasing the first one twice must take off one count
    // only; otherwise the second pin would lose its hold and min_pinned_generation() would be
    // empty while it is still in use.
    auto second = mapper->pin(0);
    ASSERT_OK(second);
    pin->release();
    pin->release();  // once only
    EXPECT_FALSE(pin->held());
    EXPECT_EQ(pin->generation(), 0u);
    EXPECT_EQ(mapper->min_pinned_generation(), 0u);  // the second holds it
  }
  // The second pin was dropped by leaving the block, not by release(). The refusal is raised by
  // uuid_to_int, and the last check shows that it leaves no pin behind in either store.
  auto refused = mapper->pin(1);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "inconsistency at open: pin uuid_to_int: shadow_page_mmap_kv "
            "invariant: pin: requested generation 1 > current generation 0 "
            "(no such state exists in this store)");
  EXPECT_EQ(mapper->min_pinned_generation(), std::nullopt);
}

// Ints 0..4 minted for uuid(0..4); uuid(1) and uuid(2) removed again.
class Restore : public ::testing::Test {
 protected:
  // Leaves uuid(0), uuid(3) and uuid(4) live, tombstones at ints 1 and 2, and the watermark at 5.
  // A fatal failure here makes gtest skip the test body, so the tests use mapper_ without checking
  // it.
  void SetUp() override {
    mapper_ = open_mapper(small_params(dir_.path()));
    ASSERT_TRUE(mapper_);
    for (uint64_t n = 0; n < 5; ++n) ASSERT_OK(mapper_->get_or_assign(uuid(n)));
    ASSERT_OK(mapper_->remove(uuid(1)));
    ASSERT_OK(mapper_->remove(uuid(2)));
  }
  // True only if both directions agree; a pair that just one store holds counts as not whole.
  bool whole(uint64_t n, uint64_t i) {
    return int_of(*mapper_, uuid(n)) == int64_t(i) &&
           mapper_->get_uuid(i) == uuid(n);
  }

  // Declared before mapper_ so that it is destroyed after it: the mapper closes while its
  // directory still exists.
  TempDir dir_;
  std::shared_ptr<BinaryIdMapper> mapper_;
};

TEST_F(Restore, BringsARemovedPairBackOnceThenFindsItWhole) {
  auto restored = mapper_->restore(uuid(1), 1);
  ASSERT_OK(restored);
  EXPECT_TRUE(*restored);
  EXPECT_TRUE(whole(1, 1));
  // restore() answers true when it wrote something and false when the pair was already whole. The
  // unchanged sequence number confirms that the second call appended nothing to int_to_uuid.
  const uint64_t seq = mapper_->int_to_uuid().last_sequence();
  auto again = mapper_->restore(uuid(1), 1);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(mapper_->int_to_uuid().last_sequence(), seq);
  // Bringing back an old int does not touch the watermark, since int 1 lies below it.
  EXPECT_EQ(mapper_->next_int(), 5u);
}

TEST_F(Restore, RefusesPairsThatWereNeverMintedOrBelongElsewhere) {
  struct Case {
    uint64_t n, entity_int;
    std::string text;
  };
  // The first case asks for int 5, equal to the watermark and so never handed out. In the second,
  // uuid(0) is live under 0 and int 3 is also taken by uuid(3); the message shows that the UUID's
  // own int is reported first. In the third, uuid(2) is free, but int 4 belongs to uuid(4).
  for (const Case& c : {
           Case{7, 5, "int 5 was never allocated (allocator watermark is 5)"},
           Case{0, 3, "uuid is live under int 0, not 3"},
           Case{2, 4, "int 4 is live for a different uuid"},
       }) {
    auto refused = mapper_->restore(uuid(c.n), c.entity_int);
    ASSERT_FALSE(refused.is_ok()) << c.text;
    EXPECT_EQ(refused.error().kind(), Kind::kRestoreRefused);
    EXPECT_EQ(refused.error().message(),
              "id-mapper restore refused: " + c.text);
  }
  EXPECT_TRUE(whole(0, 0));
  EXPECT_TRUE(whole(4, 4));
  EXPECT_EQ(int_of(*mapper_, uuid(2)), -1);
}

// Each half of a pair present alone: restore writes the missing half and
// reports the pair written; a whole pair is reported only when both stores
// hold it.
TEST_F(Restore, CompletesAPairThatOnlyOneStoreHolds) {
  // int_to_uuid holds (2, uuid(2)), uuid_to_int lacks uuid(2).
  ASSERT_OK(mapper_->int_to_uuid().put(2, uuid(2)));
  // uuid_to_int holds uuid(1) -> 1, int_to_uuid has a tombstone at 1.
  ASSERT_OK(
      mapper_->uuid_to_int().put(uuid(1), int_value(mapper_->params(), 1)));
  // For 2 the uuid_to_int half is missing and for 1 the int_to_uuid half, so the loop covers both
  // directions. The second restore of each finds the pair whole and answers false.
  for (uint64_t n : {2, 1}) {
    auto restored = mapper_->restore(uuid(n), n);
    ASSERT_OK(restored);
    EXPECT_TRUE(*restored) << n;
    EXPECT_TRUE(whole(n, n)) << n;
    auto again = mapper_->restore(uuid(n), n);
    ASSERT_OK(again);
    EXPECT_FALSE(*again) << n;
  }
  // Pairs 0, 3 and 4 were never touched and 1 and 2 are completed, hence five entries in each
  // direction.
  auto scan = mapper_->consistency_scan();
  ASSERT_OK(scan);
  EXPECT_TRUE(scan->torn.empty());
  EXPECT_EQ(scan->forward, 5u);
  EXPECT_EQ(scan->reverse, 5u);
}

TEST(BinaryIdMapper, WriteBrakeRefusesMintsWhileLookupsRemovesAndRestoresGoOn) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  ASSERT_OK(mapper->get_or_assign(uuid(0)));
  // Maintenance latched failing with the delta at 8x the threshold. Every
  // logged write records the log's real offset, so the debt is set again
  // after each.
  auto engage = [](MaintenanceDebt& debt, uint32_t failures, uint64_t delta) {
    debt.consecutive_failures = failures;
    debt.delta_bytes = delta;
  };
  // Both values sit exactly on their limits: 67108864 is 8 × 8388608, and three failures are
  // enough to latch. The brake therefore includes its limits, as the two mints at the end of the
  // test confirm from below.
  engage(mapper->uuid_to_int().debt(), 3, 67108864);
  // uuid(0) is mapped and would need no new int, yet it is refused as well: the brake stops
  // get_or_assign() as a whole. get_int() still finds the UUID.
  for (uint64_t n : {0, 1}) {  // mapped and new alike
    auto refused = mapper->get_or_assign(uuid(n));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().kind(), Kind::kWriteBrake);
    EXPECT_EQ(refused.error().message(),
              "id-mapper write brake: uuid_to_int delta at 67108864 bytes (≥ "
              "8× the 8388608-byte threshold) with maintenance latched "
              "failing (3 consecutive failures) — refusing new id mints "
              "until a maintain() pass converges");
  }
  EXPECT_EQ(mapper->next_int(), 1u);
  EXPECT_EQ(int_of(*mapper, uuid(0)), 0);
  auto removed = mapper->remove(uuid(0));
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  engage(mapper->uuid_to_int().debt(), 3, 67108864);
  auto restored = mapper->restore(uuid(0), 0);
  ASSERT_OK(restored);
  EXPECT_TRUE(*restored);

  // Clears the debt of the first store so that only int_to_uuid can cause the next refusal: either
  // store alone is enough, and the message names the one at fault.
  engage(mapper->uuid_to_int().debt(), 0, 0);
  engage(mapper->int_to_uuid().debt(), 5, 70000000);
  auto refused = mapper->get_or_assign(uuid(1));
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "id-mapper write brake: int_to_uuid delta at 70000000 bytes (≥ 8× "
            "the 8388608-byte threshold) with maintenance latched failing (5 "
            "consecutive failures) — refusing new id mints until a "
            "maintain() pass converges");

  // Latched just below the ceiling, or at it without the latch: no brake.
  engage(mapper->int_to_uuid().debt(), 5, 67108863);
  ASSERT_OK(mapper->get_or_assign(uuid(1)));
  // The delta is at the ceiling, but two failures are one short of the latch. The mint before this
  // had the latch with a delta one byte short.
  engage(mapper->int_to_uuid().debt(), 2, 67108864);
  ASSERT_OK(mapper->get_or_assign(uuid(2)));
}

// A mint whose uuid_to_int write fails after its int_to_uuid write landed:
// retried, it completes the pair with the same int instead of minting a
// second one, which would leave the UUID in two slots and the mapper
// unopenable.
TEST(BinaryIdMapper, RetryAfterAFailedSecondHalfKeepsOneIntPerUuid) {
  TempDir dir;
  const BinaryIdMapperParams params = small_params(dir.path());
  // Declared outside the block so that it outlives the mapper opened on it.
  durable::FaultFileSystem faults;
  {
    auto mapper = open_mapper(params, true, faults);
    ASSERT_TRUE(mapper);
    ASSERT_OK(mapper->get_or_assign(uuid(5)));  // int 0
    // Fails one sync in the uuid_to_int directory, which small_params() names "u2i". A mint writes
    // int_to_uuid first, so that half is already in place when the error comes back. The fault is
    // spent by one failure, which is why it is set again further down.
    faults.fail(durable::FaultOp::kRegionSync, "u2i/delta");
    auto failed = mapper->get_or_assign(uuid(0));  // int 1, torn
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error().kind(), Kind::kShadowPageKv);
    EXPECT_EQ(int_of(*mapper, uuid(0)), -1);
    EXPECT_EQ(mapper->get_uuid(1), uuid(0));  // the half that landed

    // The torn int counts as the UUID's int for restore too.
    auto refused = mapper->restore(uuid(0), 0);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().message(),
              "id-mapper restore refused: uuid is live under int 1, not 0");
    // Naming the int that the half pair already holds lets restore() write the missing uuid_to_int
    // half; it answers true because it wrote.
    auto completed = mapper->restore(uuid(0), 1);
    ASSERT_OK(completed);
    EXPECT_TRUE(*completed);
    EXPECT_EQ(int_of(*mapper, uuid(0)), 1);

    faults.fail(durable::FaultOp::kRegionSync, "u2i/delta");
    ASSERT_FALSE(mapper->get_or_assign(uuid(1)).is_ok());  // int 2, torn
    // The same tear, healed this time by calling get_or_assign() again. It finds int 2 under the
    // UUID in int_to_uuid and finishes that pair; next_int() at 3 shows that no further int was
    // taken.
    auto retried = mapper->get_or_assign(uuid(1));
    ASSERT_OK(retried);
    EXPECT_EQ(*retried, 2u);
    EXPECT_EQ(mapper->next_int(), 3u);
  }
  std::vector<std::string> lines;
  std::shared_ptr<BinaryIdMapper> reopened;
  // Reopens on the plain file system and captures standard error: both pairs were completed before
  // closing, so the opening has nothing to report.
  lines = stderr_lines([&] { reopened = open_mapper(params); });
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(int_of(*reopened, uuid(0)), 1);
  EXPECT_EQ(int_of(*reopened, uuid(1)), 2);
  // The three pairs are uuid(5) on 0, uuid(0) on 1 and uuid(1) on 2.
  EXPECT_EQ(reopened->len(), 3u);
}

}  // namespace binary_id_mapper_test
}  // namespace
}  // namespace tavrin::id_mapping
