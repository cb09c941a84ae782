/*
 * Exercises a verb-endpoints store through its life: writes and removals go to a delta log laid
 * over a base file, and reads take the newest state or the state as of a generation. Many tests
 * write, drop the last reference and open the directory again, so the same expectations hold for
 * live state and for state replayed from the log. Dropping it first is essential, since a second
 * open in the process returns the store that is already open. Other tests set limits, debt
 * counters or file-system faults by hand, or kill a child process, to reach refusals and recovery.
 * The in-memory backing is held against the same calls where it differs.
 */
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "durable/fault_file_system.h"
#include "graph/verb_endpoints/verb_endpoints_backing.h"
#include "graph/verb_endpoints/verb_endpoints_test_util.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_shadow_page_test {

using ::tavrin::testing::TempDir;
using testing::head_text;
using testing::vept_bytes;
using testing::write_bytes;
using Store = std::shared_ptr<VerbEndpointsShadowPage>;

// The file system is a parameter so that a test can pass one that injects faults. On failure the
// test is marked failed and null is returned, which callers must check.
Store open_store(const std::string& dir, VerbEndpointsOptions options = {},
                 durable::FileSystem& fs = durable::posix_file_system()) {
  auto store = VerbEndpointsShadowPage::open(fs, dir, std::move(options));
  EXPECT_TRUE(store.is_ok()) << ::tavrin::testing::error_text(store);
  return store ? std::move(*store) : nullptr;
}

// An error and an absent verb both come back as nullopt, but the error also fails the test. Tests
// that expect a refusal therefore call get_at_generation directly.
std::optional<VerbEndpoints> as_of(const Store& store, uint64_t verb,
                                   uint64_t generation) {
  auto read = store->get_at_generation(verb, generation);
  EXPECT_TRUE(read.is_ok()) << ::tavrin::testing::error_text(read);
  return read ? *read : std::nullopt;
}

constexpr VerbEndpoints kFirst{1, 2, 3};
constexpr VerbEndpoints kSecond{4, 5, 6};
constexpr VerbEndpoints kBaseSlot{7, 8, 9};

// A store whose base holds kBaseSlot in slot 5 and whose head records the
// retention floor `floor`.
Store store_over_base(const TempDir& dir, uint64_t floor) {
  // Ten slots of 18 bytes follow the 256-byte header, so slot 5 starts at 256 + 90 = 346. Since
  // kBaseSlot differs from what the tests put, a read shows whether it was answered by the base or
  // by the delta.
  std::string base = vept_bytes(256 + 18 * 10, 10);
  vept::encode_slot(reinterpret_cast<std::byte*>(base.data() + 256 + 18 * 5),
                    kBaseSlot);
  write_bytes(dir.file("base-0.vep"), base);
  write_bytes(dir.file("head"),
              head_text({"base=base-0.vep", "current_generation=0",
                         "delta=delta-1.log",
                         "folded_through_generation=" + std::to_string(floor)}));
  return open_store(dir.path());
}

TEST(VerbEndpointsShadowPage, AsOfReadsFollowTheHistory) {
  // The floors lie below, at and above generation 9, the one asked for before the first write at
  // 10.
  for (uint64_t floor : {0, 9, 12}) {
    SCOPED_TRACE(floor);
    TempDir dir;
    Store store = store_over_base(dir, floor);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->retention_floor(), floor);
    ASSERT_OK(store->put(5, 1, 2, 3, 10));
    ASSERT_OK(store->put(5, 4, 5, 6, 20));
    // The first pass reads the history built by the puts and the second the one replayed after a
    // reopen; both must answer alike.
    for (int reopen = 0; reopen < 2; ++reopen) {
      // A read takes the newest entry at or below the generation asked for. With entries at 10 and
      // 20, 15 and 10 give the first and 25 the second.
      EXPECT_EQ(as_of(store, 5, 15), kFirst);
      EXPECT_EQ(as_of(store, 5, 10), kFirst);
      EXPECT_EQ(as_of(store, 5, 25), kSecond);
      EXPECT_EQ(as_of(store, 5, UINT64_MAX), kSecond);
      EXPECT_EQ(store->get(5), kSecond);
      auto old = store->get_at_generation(5, 9);
      // Generation 9 has no entry in the delta, so only the base could answer, and it may do so
      // down to the floor. With floor 12 the read is refused, while generation 10 above is still
      // answered, because its own entry survives in the delta.
      if (floor <= 9) {
        ASSERT_OK(old);
        EXPECT_EQ(*old, kBaseSlot);
      } else {
        ASSERT_FALSE(old);
        EXPECT_EQ(old.error().kind(),
                  VerbEndpointsError::Kind::kAsOfRetentionRefusal);
        EXPECT_EQ(old.error().message(),
                  "as-of retention refusal: generation 9 predates this "
                  "store's retention horizon (oldest answerable generation "
                  "12) \u2014 its history was folded into the compacted base; "
                  "raise the compaction threshold/retention or reproject from "
                  "the generation log");
      }
      // The history is rebuilt from the delta log.
      store.reset();
      // The reset before this open drops the last reference; otherwise the open would hand back
      // the same object and replay nothing.
      store = open_store(dir.path());
      ASSERT_TRUE(store);
    }
  }
}

TEST(VerbEndpointsShadowPage, RemovesRecordTombstones) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(5, 1, 2, 3, 10));
  ASSERT_OK(store->put(5, 4, 5, 6, 20));
  auto removed = store->remove(5, 30);
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(store->get(5).has_value());
  // The tombstone is one more entry in the history: it hides the verb from generation 30 on and
  // leaves generation 25 readable.
  EXPECT_EQ(as_of(store, 5, 25), kSecond);
  EXPECT_FALSE(as_of(store, 5, 30).has_value());
  // A second removal answers false and is still recorded.
  const uint64_t sequence = store->last_sequence();
  removed = store->remove(5, 31);
  ASSERT_OK(removed);
  EXPECT_FALSE(*removed);
  // The answer says whether the verb was there, not whether anything was logged: a removal that
  // answers false still uses a sequence number.
  EXPECT_EQ(store->last_sequence(), sequence + 1);
  // So is the removal of a verb below the base capacity never written.
  removed = store->remove(6, 31);
  ASSERT_OK(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(store->last_sequence(), sequence + 2);
  // Beyond the base capacity with nothing in the delta: nothing recorded.
  const uint64_t capacity = vept::capacity_for_length(kInitialBaseBytes);
  const uint64_t offset = store->delta_bytes();
  // The first verb past the base, one well beyond it and the largest number, for which verb + 1
  // would wrap to 0. With neither a slot nor a delta entry, a tombstone would hide nothing, so
  // neither the sequence nor the log may grow.
  for (uint64_t verb : {capacity, capacity + 1000, uint64_t{UINT64_MAX}}) {
    removed = store->remove(verb, 40);
    ASSERT_OK(removed);
    EXPECT_FALSE(*removed);
  }
  EXPECT_EQ(store->last_sequence(), sequence + 2);
  EXPECT_EQ(store->delta_bytes(), offset);
  // Two puts at one generation leave one history entry, the later one.
  ASSERT_OK(store->put(8, 1, 1, 1, 50));
  ASSERT_OK(store->put(8, 2, 2, 2, 50));
  EXPECT_EQ(as_of(store, 8, 50), (VerbEndpoints{2, 2, 2}));
  // Before the first write the verb is simply absent. This is an answer, not a refusal, because
  // the floor of a fresh store is 0.
  EXPECT_FALSE(as_of(store, 8, 49).has_value());
}

// The ceiling depends on free disk space and is remembered between puts. It is asked for again
// only when a verb lies past the remembered capacity, so ordinary writes do not pay for the query,
// and space freed later is still noticed.
TEST(VerbEndpointsShadowPage, CapacityFollowsTheCeilingAskedOnlyWhenPassed) {
  TempDir dir;
  uint64_t free_bytes = 0;  // a ceiling of 64 MiB
  int asked = 0;
  VerbEndpointsOptions options;
  // The callback holds references to the two locals, so the test can change the free space while
  // the store is open and count the calls. Both must outlive the store.
  options.free_space = [&](const std::string& where) {
    ++asked;
    EXPECT_EQ(where, dir.path());
    return std::optional<uint64_t>(free_bytes);
  };
  Store store = open_store(dir.path(), options);
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  // After the 256-byte header, 64 MiB has room for (67108864 - 256) / 18 = 3728256 slots.
  const uint64_t capacity = vept::capacity_for_length(64 * kMiB);
  for (uint64_t verb = 0; verb < 100; ++verb)
    ASSERT_OK(store->put(verb, verb, verb, 1, 1));
  EXPECT_EQ(asked, 1);
  // The last verb that fits is accepted without another query. The first one refused is capacity
  // itself.
  ASSERT_OK(store->put(capacity - 1, 1, 2, 3, 1));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(store->written_range(), capacity);

  const uint64_t sequence = store->last_sequence();
  for (uint64_t verb : {capacity, uint64_t{UINT64_MAX}}) {
    auto refused = store->put(verb, 1, 2, 3, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(),
              VerbEndpointsError::Kind::kVerbIdOverCapacity);
    EXPECT_EQ(refused.error().message(),
              "verb endpoints: verb_id " + std::to_string(verb) +
                  " >= capacity " + std::to_string(capacity));
  }
  EXPECT_EQ(asked, 3);  // asked again for each verb past the capacity
  // The refusal comes before anything is logged, so the sequence stays where it was.
  EXPECT_EQ(store->last_sequence(), sequence);
  EXPECT_FALSE(store->get(capacity).has_value());
  // Verbs below the written range are not checked at all.
  ASSERT_OK(store->put(50, 1, 2, 3, 1));
  EXPECT_EQ(asked, 3);
  // More free space: the same verb fits now.
  free_bytes = 10 * (uint64_t{1} << 30);
  // This verb is past the remembered capacity, so the store asks again, learns of the larger space
  // and accepts it.
  ASSERT_OK(store->put(capacity, 1, 2, 3, 1));
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(store->written_range(), capacity + 1);
}

// The brake needs both conditions at once: at least 3 consecutive maintenance failures, and a
// delta of at least 8 * 4194304 = 33554432 bytes. The last two cases miss by one failure and by
// one byte, and the put goes through.
TEST(VerbEndpointsShadowPage, WriteBrakeRefusesPutsOnlyWhenLatchedAndDeep) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(1, 1, 2, 3, 1));
  struct Case {
    uint32_t failures;
    uint64_t delta_bytes;
    bool refused;
  };
  const Case cases[] = {{3, 33554432, true},
                        {7, 40000000, true},
                        {2, 33554432, false},
                        {3, 33554431, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // The debt counters are set by hand, which reaches the limits without writing 32 MiB or
    // failing real maintenance passes.
    store->debt().consecutive_failures.store(c.failures);
    store->debt().delta_bytes.store(c.delta_bytes);
    auto put = store->put(2, 4, 5, 6, 2);
    if (!c.refused) {
      ASSERT_OK(put);
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(),
              "invalid file: write brake: verb-endpoints delta at " +
                  std::to_string(c.delta_bytes) +
                  " bytes (\u2265 8\u00d7 the 4194304-byte threshold) with "
                  "maintenance latched failing (" +
                  std::to_string(c.failures) +
                  " consecutive failures) \u2014 refusing endpoint writes "
                  "until a maintain() pass converges (store " +
                  dir.path() + ")");
    // Reads and removals go on.
    EXPECT_EQ(store->get(1), kFirst);
    auto removed = store->remove(1, 3);
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    // Clearing the failures releases the brake, and the put restores verb 1, which the next
    // refused case reads and removes again.
    store->debt().consecutive_failures.store(0);
    ASSERT_OK(store->put(1, 1, 2, 3, 1));
  }
}

TEST(VerbEndpointsShadowPage, FailedAppendLeavesThePreviousState) {
  TempDir dir;
  // Declared before the store so that it is destroyed after it; the store goes on using the file
  // system until it closes.
  durable::FaultFileSystem fs;
  Store store = open_store(dir.path(), {}, fs);
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(3, 1, 2, 3, 10));
  // The sync of the log fails during the put, so the write must not be acknowledged. Memory may
  // change only once the append has succeeded, or reads would show a write that a reopen loses.
  fs.fail(durable::FaultOp::kRegionSync, "delta-1.log");
  auto put = store->put(3, 4, 5, 6, 20);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), VerbEndpointsError::Kind::kInvalidFile);
  EXPECT_EQ(put.error().message().rfind("invalid file: delta log: ", 0), 0u)
      << put.error().message();
  EXPECT_EQ(store->get(3), kFirst);
  EXPECT_EQ(as_of(store, 3, 20), kFirst);
  // The fault is armed again for the removal, which has to leave the old value in place just as
  // the put did.
  fs.fail(durable::FaultOp::kRegionSync, "delta-1.log");
  auto removed = store->remove(3, 30);
  ASSERT_FALSE(removed);
  EXPECT_EQ(store->get(3), kFirst);
  store.reset();
  store = open_store(dir.path());
  ASSERT_TRUE(store);
  // The failed records must not come back in replay either: even the newest as-of read gives the
  // first put.
  EXPECT_EQ(store->get(3), kFirst);
  EXPECT_EQ(as_of(store, 3, UINT64_MAX), kFirst);
}

TEST(VerbEndpointsShadowPage, RandomWritesMatchAModelAcrossReopens) {
  TempDir dir;
  // The fixed seed makes each run draw the same writes, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  // For each verb the model keeps its entries by generation, with nullopt as the tombstone of a
  // removal. It never forgets, so it can judge as-of reads at any generation.
  std::map<uint64_t, std::map<uint64_t, std::optional<VerbEndpoints>>> model;
  auto model_as_of = [&](uint64_t verb, uint64_t generation)
      -> std::optional<VerbEndpoints> {
    auto it = model.find(verb);
    if (it == model.end()) return std::nullopt;
    // upper_bound gives the first entry after the generation, and the one before it is the answer.
    // With entries at 10 and 20, asking for 15 finds 20 and steps back to 10; asking for 9 finds
    // the first entry, with nothing before it.
    auto after = it->second.upper_bound(generation);
    if (after == it->second.begin()) return std::nullopt;
    return std::prev(after)->second;
  };
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  uint64_t generation = 1;
  for (int round = 0; round < 3; ++round) {
    // Durability at each write is the crash test's; here the state is.
    ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
    for (int i = 0; i < 300; ++i) {
      const uint64_t verb = rng() % 64;
      // The step is 0, 1 or 2, so generations never go backwards. When one repeats for a verb, the
      // later write replaces the earlier, as the assignment to the model does.
      generation += rng() % 3;  // equal generations now and then
      if (rng() % 4 == 0) {
        // Taken before the removal, since the store answers whether the verb was there beforehand.
        const bool had = model_as_of(verb, UINT64_MAX).has_value();
        auto removed = store->remove(verb, generation);
        ASSERT_OK(removed);
        EXPECT_EQ(*removed, had);
        model[verb][generation] = std::nullopt;
      } else {
        const VerbEndpoints e{rng() % 1000, rng(), uint8_t(rng() % 127)};
        ASSERT_OK(store->put(verb, e.source_int, e.target_int, e.verb_type,
                             generation));
        model[verb][generation] = e;
      }
    }
    // Deferred writes are flushed before the store is dropped, so the reopen is held to every one
    // of them.
    ASSERT_OK(store->flush_pending());
    store.reset();
    store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t verb = 0; verb < 64; ++verb) {
      EXPECT_EQ(store->get(verb), model_as_of(verb, UINT64_MAX)) << verb;
      // Every seventh generation is read, which samples the history without comparing each
      // generation for all 64 verbs.
      for (uint64_t g = 0; g <= generation; g += 7)
        EXPECT_EQ(as_of(store, verb, g), model_as_of(verb, g)) << verb;
    }
    // The verbs drawn are 0 to 63, so the range ends at 64 once verb 63 has been written. The
    // first round relies on the seed for that, which matters when the seed or the number of writes
    // is changed.
    EXPECT_EQ(store->written_range(), 64u);
  }
}

TEST(VerbEndpointsShadowPage, DebtLinesWhileWritingAndAtOpen) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  // (4194304 - 4096) / 52 is 80580 whole records, which end at 4194256, still under the threshold.
  // One more makes 80581 and brings the log to 4194308 bytes.
  const uint64_t puts = (4194304 - 4096) / 52 + 1;  // just past 4 MiB
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < puts; ++i) ASSERT_OK(store->put(i % 1000, i, i, 1, i));
  std::string err = ::testing::internal::GetCapturedStderr();
  const uint64_t bytes = 4096 + puts * 52;
  // One debt line, when the delta passed 4 MiB (the log's growth lines
  // beside it).
  const std::string line = "[tavrin] verb-endpoints maintenance debt at " +
                           std::to_string(bytes) +
                           " bytes (1x threshold) \u2014 op path stays O(1); "
                           "a budgeted maintain() pass is owed (store " +
                           dir.path() + ")\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and the last occurrence are the same, so the line was printed only once.
  EXPECT_EQ(err.find("maintenance debt"), err.rfind("maintenance debt"));
  ASSERT_OK(store->flush_pending());
  store.reset();
  ::testing::internal::CaptureStderr();
  store = open_store(dir.path());
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  // Here the whole output is compared: the open prints this line and nothing else.
  EXPECT_EQ(err, "[tavrin] verb-endpoints opened with " +
                     std::to_string(bytes) +
                     " bytes of delta (threshold 4194304) \u2014 off-path "
                     "maintenance owed; schedule maintain() (store " +
                     dir.path() + ")\n");
  // The reopened store counts the first multiple of the threshold as already told.
  EXPECT_EQ(store->debt().narrated_multiple.load(), 1u);
  EXPECT_EQ(store->delta_bytes(), bytes);
  // 80580 is the last number written and falls on verb 580. Counting down reaches 79999, the last
  // write of verb 999.
  uint64_t last = puts - 1;  // the last write of verb 999
  while (last % 1000 != 999) --last;
  EXPECT_EQ(store->get(999), (VerbEndpoints{last, last, 1}));
}

TEST(VerbEndpointsShadowPage, PinsTheCurrentGeneration) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->pin_tracker()->min_pinned().has_value());
  {
    durable::PinGuard guard = store->pin_current_generation();
    // The pinned generation is 0, which is not the same as no pin at all; the tracker therefore
    // reports nullopt before the guard exists and after its scope ends.
    EXPECT_EQ(store->pin_tracker()->min_pinned(), 0u);
  }
  EXPECT_FALSE(store->pin_tracker()->min_pinned().has_value());
}

TEST(VerbEndpointsBacking, InMemoryKeepsCurrentStateOnly) {
  VerbEndpointsBacking backing = VerbEndpointsBacking::new_in_memory();
  EXPECT_EQ(backing.shadow_page(), nullptr);
  EXPECT_FALSE(backing.pin_current_generation().has_value());
  ASSERT_OK(backing.put(5, 1, 2, 3, 10));
  ASSERT_OK(backing.put(5, 4, 5, 6, 20));
  EXPECT_EQ(backing.get(5), kSecond);
  auto now = backing.get_at_generation(5, kCurrentGeneration);
  ASSERT_OK(now);
  EXPECT_EQ(*now, kSecond);
  // Only the current generation can be asked of a backing without history. Any answer for an older
  // one might be wrong, so it is refused, not guessed or reported as absent.
  auto old = backing.get_at_generation(5, 5);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), VerbEndpointsError::Kind::kAsOfUnversioned);
  EXPECT_EQ(old.error().message(),
            "as-of unversioned backing refusal: generation 5 cannot be "
            "answered \u2014 the in-memory verb-endpoints backing keeps no "
            "version history; configure graph persistence (the shadow-page "
            "backing) to serve as-of reads, or query current state");
  auto removed = backing.remove(5, 30);
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  removed = backing.remove(5, 31);
  ASSERT_OK(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(backing.get(5).has_value());
}

TEST(VerbEndpointsBacking, ShadowPageServesThroughTheBacking) {
  TempDir dir;
  auto backing =
      VerbEndpointsBacking::open_shadow_page(durable::posix_file_system(),
                                             dir.path());
  ASSERT_OK(backing);
  ASSERT_NE(backing->shadow_page(), nullptr);
  ASSERT_OK(backing->put(5, 1, 2, 3, 10));
  // Generation 9 precedes the first write, and the store answers that the verb was absent, where
  // the in-memory backing refuses the question.
  auto old = backing->get_at_generation(5, 9);
  ASSERT_OK(old);
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(backing->get(5), kFirst);
  // The pin is kept in a named variable because it has to be alive when the tracker is read below.
  auto pin = backing->pin_current_generation();
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(backing->shadow_page()->pin_tracker()->min_pinned(), 0u);
}

// A torn tail the open dropped is told through the backing (and the graph
// index's getStats), not only absorbed.
TEST(VerbEndpointsBacking, OpenRecoveryTellsATornTail) {
  TempDir dir;
  {
    auto backing = VerbEndpointsBacking::open_shadow_page(
        durable::posix_file_system(), dir.path());
    ASSERT_OK(backing);
    EXPECT_EQ(backing->open_recovery(), std::nullopt);
    ASSERT_OK(backing->put(5, 1, 2, 3, 10));
    ASSERT_OK(backing->put(6, 4, 5, 6, 11));
  }
  // The newest frame's CRC damaged: that append reads as the one in flight.
  const std::string log = dir.file("delta-1.log");
  std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
  uint64_t next = 0;
  // The number at byte 24 of the log is used as the end of its records. Two records of 52 bytes
  // after the first 4096 end at 4200, so the byte changed below is 4199, the last of the second
  // record.
  file.seekg(24);
  file.read(reinterpret_cast<char*>(&next), sizeof next);
  char last = 0;
  file.seekg(static_cast<std::streamoff>(next - 1));
  file.read(&last, 1);
  // Flipping all the bits guarantees a different byte, whatever was there.
  last = static_cast<char>(last ^ 0xFF);
  file.seekp(static_cast<std::streamoff>(next - 1));
  file.write(&last, 1);
  // Closing writes out the buffered byte; without it the open below could still read the undamaged
  // record.
  file.close();
  auto again = VerbEndpointsBacking::open_shadow_page(
      durable::posix_file_system(), dir.path());
  ASSERT_OK(again);
  EXPECT_EQ(again->get(5), kFirst);
  EXPECT_FALSE(again->get(6).has_value());
  // The 52 dropped bytes are exactly the second record. Verb 5, in the record before it, is kept.
  EXPECT_EQ(again->open_recovery(),
            "verb endpoints delta log: 52 torn tail byte(s) dropped, 0 "
            "record(s) recovered from archives, 0 unreadable archive(s)");
}

TEST(VerbEndpointsShadowPage, OneWriterPerDirectory) {
  TempDir dir;
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  // A second open in this process shares the open store.
  Store again = open_store(dir.path());
  // The pointers are equal, so both handles see the same state and there is still one writer.
  EXPECT_EQ(again.get(), store.get());
}

TEST(VerbEndpointsShadowPage, AnotherProcessIsRefused) {
  TempDir dir;
  ::tavrin::testing::CrashChild child([&](auto& reporter) {
    auto store =
        VerbEndpointsShadowPage::open(durable::posix_file_system(), dir.path());
    // _exit ends the child at once, without running exit handlers or flushing stdio buffers. The
    // code 3 tells a failed open from a kill.
    if (!store) _exit(3);
    reporter.send(1);
    ::pause();
  });
  int opened = 0;
  // The report arrives only after the child has opened the store, so the lock is certain to be
  // held when this process tries.
  ASSERT_TRUE(child.receive(&opened));
  auto other =
      VerbEndpointsShadowPage::open(durable::posix_file_system(), dir.path());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "shadow_page I/O: store directory " + dir.path() +
                " is locked by another opener (one writer per store)");
  EXPECT_TRUE(child.kill_and_wait().killed());
  // Killing the holder frees the directory, with no stale lock left for anyone to clear.
  EXPECT_TRUE(open_store(dir.path()));
}

TEST(VerbEndpointsShadowPage, AcknowledgedPutsSurviveSigkill) {
  TempDir dir;
  ::tavrin::testing::CrashChild child([&](auto& reporter) {
    auto store =
        VerbEndpointsShadowPage::open(durable::posix_file_system(), dir.path());
    if (!store) _exit(3);
    // The loop has no end of its own, so the kill lands somewhere among the writes. The values
    // follow from i, which lets the parent work out what each verb must hold from the reported
    // number alone.
    for (uint64_t i = 0;; ++i) {
      const uint64_t verb = i % 5000;
      if (!(*store)->put(verb, i, i * 3, uint8_t(i % 127), i)) _exit(4);
      // A number is reported only after its put has returned, so whatever the parent receives was
      // acknowledged.
      if (!reporter.send(i)) _exit(5);
    }
  });
  uint64_t acked = 0;
  uint64_t last = 0;
  bool any = false;
  // A hundred reports make sure that real work was done before the kill. If the child ends early,
  // receive fails, and the check for a kill below catches it.
  while (acked < 100 && child.receive(&last)) {
    any = true;
    ++acked;
  }
  const auto end = child.kill_and_wait();
  ASSERT_TRUE(end.killed()) << end.text();
  while (child.receive(&last)) any = true;  // reports sent before the kill
  ASSERT_TRUE(any);
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  // The newest acknowledged write of each verb (a write in flight at the
  // kill may have replaced the oldest one's verb).
  for (uint64_t i = last >= 4999 ? last - 4998 : 0; i <= last; ++i) {
    // At most 4999 writes are checked, one fewer than there are verbs. With last = 5000 the loop
    // starts at 2: write 5001 may have been in flight and replaced verb 1, which is left out.
    EXPECT_EQ(store->get(i % 5000),
              (VerbEndpoints{i, i * 3, uint8_t(i % 127)}))
        << i;
    // Each write used its own number as the generation, so the replayed history must answer there
    // as well.
    EXPECT_EQ(as_of(store, i % 5000, i),
              (VerbEndpoints{i, i * 3, uint8_t(i % 127)}));
  }
}

}  // namespace verb_endpoints_shadow_page_test
}  // namespace
}  // namespace tavrin::graph

namespace tavrin::graph {
namespace {
namespace verb_endpoints_shadow_page_test {

// The count starts from the number stored in the base and is corrected by what the delta changes.
// A write or removal counts only when it turns an absent verb into a present one or the reverse.
TEST(VerbEndpointsShadowPage, PresentCountAdjustsTheBaseByTheDelta) {
  TempDir dir;
  // A base of 10 slots with slots 5 and 6 occupied (entry count 2).
  std::string base = vept_bytes(256 + 18 * 10, 10);
  for (uint64_t slot : {5, 6})
    vept::encode_slot(
        reinterpret_cast<std::byte*>(base.data() + 256 + 18 * slot),
        kBaseSlot);
  // The entry count is set by hand to match the two slots filled above, since vept_bytes is given
  // only the length and the number of slots.
  base[vept::kEntryCountAt] = 2;
  write_bytes(dir.file("base-0.vep"), base);
  write_bytes(dir.file("head"),
              head_text({"base=base-0.vep", "current_generation=0",
                         "delta=delta-1.log", "folded_through_generation=0"}));
  {
    Store store = open_store(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->present_count(), 2u);
    struct Step {
      const char* what;
      std::function<void(VerbEndpointsShadowPage&)> run;
      uint64_t count;
    } steps[] = {
        {"a base verb removed",
         [](auto& s) { ASSERT_TRUE(s.remove(5, 1).is_ok()); }, 1},
        {"a base verb rewritten",
         [](auto& s) { ASSERT_TRUE(s.put(6, 1, 2, 3, 1).is_ok()); }, 1},
        {"a new verb written twice",
         [](auto& s) {
           ASSERT_TRUE(s.put(8, 1, 2, 3, 1).is_ok());
           // The first put of verb 8 raises the count from 1 to 2; the second only replaces its
           // value.
           ASSERT_TRUE(s.put(8, 4, 5, 6, 2).is_ok());
         },
         2},
        {"a verb never written removed",
         [](auto& s) { ASSERT_TRUE(s.remove(7, 2).is_ok()); }, 2},
        {"the new verb removed",
         [](auto& s) { ASSERT_TRUE(s.remove(8, 3).is_ok()); }, 1},
    };
    // The steps build on one another and must run in this order. The count goes 2, 1, 1, 2, 2, 1:
    // removing verb 7 may log a tombstone, but there was no entry to take away.
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.run(*store);
      EXPECT_EQ(store->present_count(), step.count);
    }
  }
  Store reopened = open_store(dir.path());
  ASSERT_NE(reopened, nullptr);
  // Only verb 6 is left, and replaying the log over the base must reach the same count as the live
  // store did.
  EXPECT_EQ(reopened->present_count(), 1u);
  EXPECT_EQ(VerbEndpointsBacking::new_in_memory().count(), 0u);
}

}  // namespace verb_endpoints_shadow_page_test
}  // namespace
}  // namespace tavrin::graph
