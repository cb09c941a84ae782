// The int_to_uuid build: the size of the new base, what its slots and
// header hold, and the watermark checks at build and at swap.
#include "id_mapping/int_to_uuid/int_to_uuid_compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "maintenance_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace int_to_uuid_compaction_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::i2u_testing;
using namespace ::tavrin::id_mapping::maintenance_testing;
using O = durable::MaintenanceOutcome;

std::shared_ptr<IuidBase> open_base(const std::string& path) {
  auto base = IuidBase::open(fs(), path);
  EXPECT_TRUE(base.is_ok()) << ::tavrin::testing::error_text(base);
  return base.is_ok() ? std::move(*base) : nullptr;
}

PassResult forced_pass(ShadowPageI2uStore& store) {
  return as_pass_result(store.maintain(/*force=*/true));
}

TEST(IntToUuidCompaction, SizeCoversTwiceTheWatermark) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    uint64_t reserved, watermark, size;
  };
  const Case cases[] = {
      {4096 + 24 * 1500, 1000, 4096 + 24 * 3000},  // 1500 -> 3000 slots
      {4096 + 24 * 2000, 1000, 4096 + 24 * 2000},  // already enough
      {4096 + 24 * 2000 + 7, 1000, 4096 + 24 * 2000 + 7},
      {8 << 20, 0, 8 << 20},               // watermark 0 keeps the size
      {100, 0, 100},                       // even below the header
      {100, 1, 4096 + 24 * 2},             // no slots: 1 -> 2
      {4096 + 24 * 3, 5, 4096 + 24 * 12},  // 3 -> 6 -> 12
      {4096, max / 2 + 1, max},            // the target overflows
  };
  for (const Case& c : cases)
    EXPECT_EQ(int_to_uuid_compaction_size(c.reserved, c.watermark), c.size)
        << c.reserved << " bytes, watermark " << c.watermark;
}

// The new base reserves disk blocks for the slots the build writes, not for
// the room it keeps for later mints (those land in the delta).
TEST(IntToUuidCompaction, BlocksReservedOnlyForTheWrittenSlots) {
  TempDir dir;
  constexpr uint64_t kCapacity = uint64_t{1} << 18;  // 6 MiB of slots
  auto store =
      open_store(dir.path(), IdSpace::kU32, iuid::size_for_capacity(kCapacity));
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  constexpr uint64_t kInts = 20000;
  for (uint64_t i = 0; i < kInts; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  ASSERT_NE(outcome_as<O::Compacted>(forced_pass(*store)), nullptr);

  struct stat st;
  ASSERT_EQ(::stat(dir.file("base-1.bin").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), iuid::size_for_capacity(kCapacity));
  const uint64_t allocated = uint64_t(st.st_blocks) * 512;
  EXPECT_GE(allocated, iuid::size_for_capacity(kInts));
  EXPECT_LT(allocated, iuid::size_for_capacity(2 * kInts)) << allocated;
  auto base = open_base(dir.file("base-1.bin"));
  ASSERT_NE(base, nullptr);
  UuidBytes u;
  ASSERT_TRUE(base->read_slot(kInts - 1, u));
  EXPECT_EQ(u, uuid_of(kInts - 1));
}

TEST(IntToUuidCompaction, SlotsHoldTheDeltaOverTheBase) {
  TempDir dir;
  auto store = open_store(dir.path());  // 64 slots
  for (uint64_t i = 0; i < 40; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  ASSERT_NE(outcome_as<O::Compacted>(forced_pass(*store)), nullptr);
  ASSERT_OK(store->remove(3));
  ASSERT_OK(store->put(4, uuid_of(4000)));
  ASSERT_OK(store->remove(50));  // never live: a bare tombstone
  ASSERT_OK(store->put(45, uuid_of(45)));
  ASSERT_NE(outcome_as<O::Compacted>(forced_pass(*store)), nullptr);

  auto base = open_base(dir.file("base-2.bin"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->header_next_int(), 51u);
  EXPECT_EQ(base->capacity_slots(), 128u);  // 64 doubled to cover 2 x 51
  EXPECT_EQ(store->reserved_bytes_value(), 4096u + 24 * 128);
  UuidBytes u;
  EXPECT_FALSE(base->slot_live(3));
  ASSERT_TRUE(base->read_slot(4, u));
  EXPECT_EQ(u, uuid_of(4000));
  ASSERT_TRUE(base->read_slot(45, u));
  EXPECT_EQ(u, uuid_of(45));
  EXPECT_FALSE(base->slot_live(50));
  uint64_t live = 0;
  for (uint64_t i = 0; i < base->capacity_slots(); ++i)
    live += base->slot_live(i);
  EXPECT_EQ(live, 40u);
  EXPECT_EQ(base->header_live_count(), live);
  EXPECT_EQ(store->len(), 40u);
}

TEST(IntToUuidCompaction, IntsMintedDuringTheBuildAreCoveredByTheNewHeader) {
  TempDir dir;
  auto store = open_store(dir.path());
  for (uint64_t i = 0; i < 10; ++i) ASSERT_OK(store->put(i, uuid_of(i)));
  MaintenanceHooks hooks;
  bool minted_once = false;
  hooks.on_step = [&](MaintenanceStep step) {
    // The first pin check of the build comes after its watermark reading.
    if (step != MaintenanceStep::kMidBuildPinCheck || minted_once) return;
    minted_once = true;
    // As the mapper mints: the watermark first, then the write.
    auto minted = store->allocate_int();
    ASSERT_OK(minted);
    EXPECT_EQ(*minted, 10u);
    ASSERT_OK(store->put(*minted, uuid_of(*minted)));
    store->raise_next_int(15);
  };
  store->set_maintenance_hooks_for_testing(hooks);
  auto r = forced_pass(*store);
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->tail_replayed, 1u);

  auto base = open_base(dir.file("base-1.bin"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->header_next_int(), 15u);  // the watermark at the swap
  EXPECT_FALSE(base->slot_live(10));        // the write is in the new log
  EXPECT_EQ(store->get(10), uuid_of(10));
  store.reset();
  store = open_store(dir.path());
  EXPECT_EQ(store->get(10), uuid_of(10));
  EXPECT_EQ(store->next_int_value(), 15u);
}

TEST(IntToUuidCompaction,
     IntBeyondTheNewCapacityMintedDuringTheBuildFailsTheSwap) {
  TempDir dir;
  auto store = open_store(dir.path());  // 64 slots, watermark 0: kept
  ASSERT_OK(store->put(1, uuid_of(1)));
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    // After the build read the watermark (2, so the 64 slots are kept).
    if (step == MaintenanceStep::kMidBuildPinCheck)
      ASSERT_OK(store->put(70, uuid_of(70)));
  };
  store->set_maintenance_hooks_for_testing(hooks);
  auto r = forced_pass(*store);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error(),
            "shadow_page_i2u_store base store: int overflow: assigned more "
            "than 64 ints");
  EXPECT_EQ(store->debt().consecutive_failures.load(), 1u);
  EXPECT_FALSE(exists(dir.file("base-1.bin")));
  EXPECT_FALSE(exists(dir.file("delta-2.log")));
  EXPECT_EQ(store->get(70), uuid_of(70));

  // The next pass sizes for the raised watermark.
  store->set_maintenance_hooks_for_testing({});
  ASSERT_NE(outcome_as<O::Compacted>(forced_pass(*store)), nullptr);
  auto base = open_base(dir.file("base-1.bin"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->capacity_slots(), 256u);  // 64 -> 128 -> 256 >= 2 x 71
  store.reset();
  store = open_store(dir.path());
  EXPECT_EQ(store->get(70), uuid_of(70));
  EXPECT_EQ(store->get(1), uuid_of(1));
}

TEST(IntToUuidCompaction, NarrowStoreWithEveryIntTakenFailsWithoutAFile) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_OK(store->put(4294967294ull, uuid_of(7)));
  ASSERT_EQ(store->next_int_value(), 4294967295ull);
  auto r = forced_pass(*store);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error(),
            "shadow_page_i2u_store base store: int overflow: assigned more "
            "than 4294967294 ints");
  EXPECT_FALSE(exists(dir.file("base-1.bin")));
  EXPECT_EQ(store->get(4294967294ull), uuid_of(7));
}

}  // namespace int_to_uuid_compaction_test
}  // namespace
}  // namespace tavrin::id_mapping
