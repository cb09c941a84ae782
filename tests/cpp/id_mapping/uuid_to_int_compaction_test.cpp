// The uuid_to_int build: what the new base holds, the geometry retry after
// a refused insert, the wall-clock budget and the periodic pin check.
#include "id_mapping/uuid_to_int/uuid_to_int_compaction.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "maintenance_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace uuid_to_int_compaction_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;
using namespace ::tavrin::id_mapping::maintenance_testing;
using O = durable::MaintenanceOutcome;

// A failed open is recorded as a non-fatal failure and gives a null pointer, so a caller checks
// the result with ASSERT_NE before it reads through it.
std::unique_ptr<MmapKv> open_base(const std::string& path) {
  auto kv = MmapKv::open(real_fs(), path);
  EXPECT_TRUE(kv.is_ok()) << ::tavrin::testing::error_text(kv);
  return kv.is_ok() ? std::move(*kv) : nullptr;
}

// A pass over a store that never had a put still writes base-1.mkv. The file has no entries but
// keeps the planned length of 8 << 20 = 8388608 bytes, the size the retry test below also sees
// planned for two entries.
TEST(UuidToIntCompaction, EmptyForcedPassWritesAnEmptyBaseOfEightMebibytes) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_NE(outcome_as<O::Compacted>(as_pass_result(
                store->maintain(kMaxBuildBudget, /*force=*/true))),
            nullptr);
  auto base = open_base(dir.file("base-1.mkv"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->len(), 0u);
  EXPECT_EQ(base->mapped_length(), uint64_t{8} << 20);
  EXPECT_EQ(base->geometry().val_size, 4u);
}

// The first pass turns 500 puts into base-1.mkv. The second merges the delta written since then
// with that base into base-2.mkv, which is opened on its own to see what really reached the disk.
TEST(UuidToIntCompaction, DeltaWinsOverTheBaseAndTombstonesLeaveIt) {
  TempDir dir;
  auto store = open_store(dir.path());
  for (uint64_t n = 0; n < 500; ++n)
    ASSERT_OK(store->put(uuid(n), value32(uint32_t(n))));
  ASSERT_OK(store->maintain(kMaxBuildBudget, true));
  ASSERT_OK(store->remove(uuid(7)));
  // This tombstone has no base entry to cancel, so it must neither be copied into the new base nor
  // lower its count.
  ASSERT_OK(store->remove(uuid(9999)));  // never mapped: a bare tombstone
  // Overwriting key 8 leaves the count alone; the new value must replace the 8 that the first base
  // holds.
  ASSERT_OK(store->put(uuid(8), value32(80000)));
  ASSERT_OK(store->put(uuid(600), value32(600)));
  ASSERT_OK(store->maintain(kMaxBuildBudget, true));

  auto base = open_base(dir.file("base-2.mkv"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->len(), 500u);  // 500 - 1 removed + 1 new
  // The outer dereference unwraps the read's result, and the optional inside it is empty for a key
  // that is absent.
  EXPECT_FALSE(*base->get(uuid(7)));
  EXPECT_EQ(*base->get(uuid(8)), std::optional<Bytes>(value32(80000)));
  EXPECT_EQ(*base->get(uuid(600)), std::optional<Bytes>(value32(600)));
  EXPECT_EQ(*base->get(uuid(499)), std::optional<Bytes>(value32(499)));
  // The store's own figures must match the file as opened independently of it.
  EXPECT_EQ(store->base_entry_count(), 500u);
  EXPECT_EQ(store->reserved_bytes_value(), base->mapped_length());
}

// Builds a pair of keys that is sure to overflow the first planned directory, then follows the
// pass through its stderr lines: planned start, refused attempt, second attempt with one more
// level and double the file size.
TEST(UuidToIntCompaction, FullDirectoryRetriesOneLevelDeeperAtTwiceTheSize) {
  // One slot per bucket: two keys whose hashes share the top bits of the
  // planned depth cannot be split apart at that depth, but can one deeper.
  const MmapKvGeometry geometry{1 << 20, 16, 4, /*bucket_capacity=*/1,
                                /*max_global_depth=*/4};
  // The planner is asked for two entries, the number put below, so this depth is the one the START
  // line must report.
  const uint32_t depth =
      MmapKv::plan_geometry(geometry, 4, geometry.sparse_file_size, 2)
          .max_global_depth;
  ASSERT_LT(depth, 32u);
  std::vector<uint64_t> keys;
  std::map<uint64_t, uint64_t> by_prefix;  // top `depth` bits -> key
  for (uint64_t n = 1; keys.empty(); ++n) {
    const uint64_t h = mkv1::key_hash(uuid(n));
    // emplace keeps the first key seen with a prefix. When fresh is false, the iterator points at
    // an earlier key whose top bits equal those of n.
    auto [it, fresh] = by_prefix.emplace(h >> (64 - depth), n);
    const uint64_t o = mkv1::key_hash(uuid(it->second));
    // The keys must differ in the very next bit, or one more level would not part them either.
    // With a depth of 8, h >> 56 is the shared prefix and (h >> 55) & 1 is the ninth bit, which
    // has to be 0 in one key and 1 in the other.
    if (!fresh && ((h >> (63 - depth)) & 1) != ((o >> (63 - depth)) & 1))
      keys = {it->second, n};
  }
  TempDir dir;
  auto opened =
      ShadowPageMmapKv::open_or_create(real_fs(), dir.path(), geometry);
  ASSERT_OK(opened);
  auto& store = *opened;
  for (uint64_t n : keys) ASSERT_OK(store->put(uuid(n), value32(uint32_t(n))));

  ::testing::internal::CaptureStderr();
  auto r = as_pass_result(store->maintain(kMaxBuildBudget, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
      << ::tavrin::testing::error_text(r) << err;
  const std::string d = std::to_string(depth);
  EXPECT_NE(err.find("[tavrin] uuid_to_int compaction START (off-lock) \u2014 "
                     "delta snapshot 2 entries, base 0 entries, target ~2 "
                     "entries, depth=" + d + ", sparse_file_size=8388608"),
            std::string::npos)
      << err;
  // The match stops at "(elapsed " because the time that follows changes from run to run.
  EXPECT_NE(err.find("[tavrin] uuid_to_int compaction attempt 1 FAILED: "
                     "shadow_page_mmap_kv base store: directory full: "
                     "global_depth reached configured max (" + d +
                     ") (elapsed "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[tavrin] uuid_to_int compaction attempt 2 (depth=" +
                     std::to_string(depth + 1) +
                     ", sparse_file_size=16777216, ~2 entries, elapsed "),
            std::string::npos)
      << err;
  // The next hash bit separates the two keys, so the second attempt has to succeed.
  EXPECT_EQ(err.find("attempt 3"), std::string::npos) << err;

  // The refused attempt used up no generation number: the retry's result is still base-1.mkv.
  auto base = open_base(dir.file("base-1.mkv"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->geometry().max_global_depth, depth + 1);
  EXPECT_EQ(base->mapped_length(), 16777216u);
  EXPECT_EQ(base->len(), 2u);
  // Each key was stored with itself as the value, so a mix-up of the two entries would show here.
  for (uint64_t n : keys) EXPECT_EQ(lookup(*store, n), int64_t(n));
}

// Uniformly spread keys (UUIDs) fit the planned geometry at the first
// attempt: no refused insert, no second file.
TEST(UuidToIntCompaction, PlannedGeometryHoldsTheEntriesAtTheFirstAttempt) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  constexpr uint64_t kEntries = 200000;
  for (uint64_t n = 0; n < kEntries; ++n)
    ASSERT_OK(store->put(uuid(n), value32(uint32_t(n))));
  ::testing::internal::CaptureStderr();
  auto r = as_pass_result(store->maintain(kMaxBuildBudget, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
      << ::tavrin::testing::error_text(r) << err;
  // Finding the START line proves that the log was captured; without it the two absence checks
  // below would pass on empty text.
  EXPECT_NE(err.find("uuid_to_int compaction START"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("FAILED"), std::string::npos) << err;
  // The retry test shows this phrase both in the line for a refused attempt and in the one for a
  // second attempt, so its absence means that the first one sufficed.
  EXPECT_EQ(err.find("compaction attempt"), std::string::npos) << err;
  EXPECT_EQ(store->base_entry_count(), kEntries);
  EXPECT_EQ(lookup(*store, kEntries - 1), int64_t(kEntries - 1));
}

// The budget is measured from the pass's start and tested before every
// attempt, the first included; a budget above 120 s counts as 120 s.
TEST(UuidToIntCompaction, BudgetIsTestedBeforeTheFirstAttempt) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // One pass under a fake clock: the budget it is given, the time that goes by before its first
  // attempt, and the start of the error it must return.
  struct Case {
    std::chrono::nanoseconds budget;
    std::chrono::nanoseconds spent;  // before the first attempt
    const char* failure;             // nullptr: the pass compacts
  };
  // With a budget of ten minutes, 121 s fails and 119 s passes, which places the effective limit
  // at 120 s. Five seconds spent of five still compacts, while 1 ms against a zero budget does
  // not.
  const Case cases[] = {
      {seconds(0), milliseconds(1),
       "shadow_page_mmap_kv invariant: uuid_to_int compaction exceeded its "
       "0ns wall-clock budget after 0 attempts (depth=8, "
       "sparse_file_size=8388608, ~1 entries) \u2014 failing loudly; the "
       "failure latch backs off and a later maintain() pass retries"},
      {minutes(10), seconds(121),
       "shadow_page_mmap_kv invariant: uuid_to_int compaction exceeded its "
       "120s wall-clock budget after 0 attempts"},
      {minutes(10), seconds(119), nullptr},
      {seconds(5), seconds(5), nullptr},  // exceeded only strictly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_duration(c.budget) + " after " +
                 format_duration(c.spent));
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_OK(store->put(uuid(1), value32(1)));
    FakeClocks clocks;
    // The step hook is added to the hooks that the fake clocks supply, so the pass reads the same
    // clock that the hook moves.
    MaintenanceHooks hooks = clocks.hooks();
    // The snapshot step comes after the pass has started and before its first attempt, so the
    // whole advance counts against the budget.
    hooks.on_step = [&](MaintenanceStep step) {
      if (step == MaintenanceStep::kSnapshotTaken)
        clocks.clock->advance(c.spent);
    };
    store->set_maintenance_hooks_for_testing(hooks);
    auto r = as_pass_result(store->maintain(c.budget, /*force=*/true));
    if (c.failure == nullptr) {
      EXPECT_NE(outcome_as<O::Compacted>(r), nullptr)
          << ::tavrin::testing::error_text(r);
      continue;
    }
    ASSERT_FALSE(r.is_ok());
    // Only the start is compared, since the 120 s case leaves out the end of the message.
    EXPECT_TRUE(r.error().starts_with(c.failure)) << r.error();
    // A pass that ran out of time counts as one failure and changes nothing else: same generation,
    // no base file, and the entry still readable.
    EXPECT_EQ(store->debt().consecutive_failures.load(), 1u);
    EXPECT_EQ(store->current_generation(), 0u);
    EXPECT_FALSE(file_exists(dir.file("base-1.mkv")));
    EXPECT_EQ(lookup(*store, 1), 1);
  }
}

// Of the 70000 entries, 65536 are merged before the periodic check and 4464 remain after it, so
// exactly one such check falls inside the merge.
TEST(UuidToIntCompaction, PinTakenDuringTheMergeIsSeenWithin65536Entries) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  for (uint64_t n = 0; n < 70000; ++n)
    ASSERT_OK(store->put(uuid(n), value32(uint32_t(n))));
  int checks = 0;
  // Declared after the store, so the pin is released before the store is destroyed. It stays held
  // through the checks at the end.
  std::optional<durable::PinGuard> pin;
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    if (step != MaintenanceStep::kMidBuildPinCheck) return;
    // The first check comes before the attempt; the second after 65,536
    // merged entries.
    if (++checks == 2) pin.emplace(take_pin(*store, 0));
  };
  store->set_maintenance_hooks_for_testing(hooks);
  ::testing::internal::CaptureStderr();
  auto r = as_pass_result(store->maintain(kMaxBuildBudget, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(outcome_as<O::DeferredPin>(r), nullptr)
      << ::tavrin::testing::error_text(r);
  // The pass stopped at the very check whose hook took the pin.
  EXPECT_EQ(checks, 2);
  EXPECT_NE(err.find("DEFERRED mid-build"), std::string::npos) << err;
  // The deferred build leaves no partial base behind, and lookups go on answering from generation
  // 0.
  EXPECT_FALSE(file_exists(dir.file("base-1.mkv")));
  EXPECT_EQ(store->current_generation(), 0u);
  EXPECT_EQ(lookup(*store, 69999), 69999);
}

}  // namespace uuid_to_int_compaction_test
}  // namespace
}  // namespace tavrin::id_mapping
