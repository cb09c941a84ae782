// The int_to_uuid store under injected file-system faults: a failed append
// changes nothing the store answers, a failed open names its cause and leaves
// no half-made files, and failed syncs keep what is pending.
#include <gtest/gtest.h>

#include "durable/fault_file_system.h"
#include "id_mapping/mapper/id_store_errors.h"
#include "id_mapping/i2u_store_test_util.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_i2u_fault_test {

using namespace i2u_testing;
using durable::FaultFileSystem;
using durable::FaultOp;
using ::tavrin::testing::TempDir;

// Opens stores on a FaultFileSystem, makes chosen operations on chosen files fail, and checks both
// the error reported and the state left behind. A fault set with fail() is set again before each
// further call that should fail, while fail_always() covers a whole open. Most checks then use
// healthy storage, by clearing the faults or reopening the directory, to show that the store still
// works and kept what it had acknowledged.
std::unique_ptr<ShadowPageI2uStore> open_on(durable::FileSystem& file_system,
                                            const std::string& dir) {
  auto r = ShadowPageI2uStore::open_or_create(file_system, dir, kSmallBase,
                                              IdSpace::kU32);
  EXPECT_TRUE(r.is_ok()) << testing::error_text(r);
  return r.is_ok() ? std::move(*r) : nullptr;
}

// A snapshot of what the store answers, taken before and after the failed writes. The defaulted
// comparison covers each field, so a new field is checked as soon as observe() fills it.
struct Observed {
  uint64_t len, next_int, delta_entries, delta_bytes;
  std::optional<UuidBytes> live_one, fresh;
  bool operator==(const Observed&) const = default;
};

Observed observe(const ShadowPageI2uStore& s, uint64_t live, uint64_t fresh) {
  return {s.len(),         s.next_int_value(), s.delta_entry_count(),
          s.delta_bytes(), s.get(live),        s.get(fresh)};
}

TEST(ShadowPageI2uFault, FailedAppendLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    FaultOp op;
    bool fill_log;  // fill the 1 MiB log so that the append must grow it
  };
  const Case cases[] = {
      {"at-ack sync", FaultOp::kRegionSync, false},
      {"growth", FaultOp::kSetLength, true},
      {"remap", FaultOp::kMap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem faults;
    auto store = open_on(faults, dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->put(1, uuid_of(1)));
    uint64_t filled = 0;
    if (c.fill_log) {
      ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
      // Stops when 52 more bytes would pass 1048576, which makes the next append grow the file and
      // so reach the kSetLength and kMap faults.
      for (; store->delta_bytes() + 52 <= 1048576; ++filled)
        ASSERT_OK(store->put(1000 + filled, uuid_of(1000 + filled)));
    }
    store->lock_state()->tail.arm();  // as a compaction in progress would
    // Must lie outside the ints used by the fill loop, which start at 1000, so that get(fresh) is
    // empty before the put and any value afterwards comes from the failed write.
    const uint64_t fresh = 500000;
    const Observed before = observe(*store, 1, fresh);

    faults.fail(c.op, "delta-1.log");
    auto put = store->put(fresh, uuid_of(fresh));
    ASSERT_FALSE(put.is_ok());
    EXPECT_EQ(put.error().kind(), BinaryIdMapperError::Kind::kIo);
    EXPECT_EQ(put.error().message().rfind("i/o: ", 0), 0u)
        << put.error().message();
    // Set anew so that the remove meets a failure of its own; int 1 is live, so there is something
    // to remove.
    faults.fail(c.op, "delta-1.log");
    ASSERT_FALSE(store->remove(1).is_ok());

    EXPECT_EQ(observe(*store, 1, fresh), before);
    auto captured = store->lock_state()->tail.take();
    ASSERT_TRUE(captured.has_value());
    // Neither failed write may reach the armed tail, or whoever takes it would apply changes that
    // were refused to the caller.
    EXPECT_TRUE(captured->empty());

    // The store goes on; the two failed writes used up their sequences.
    faults.clear();
    ASSERT_OK(store->put(2, uuid_of(2)));
    ASSERT_OK(store->flush_pending());
    store.reset();
    store = open_on(faults, dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get(fresh), std::nullopt);
    EXPECT_EQ(store->get(1), uuid_of(1));
    EXPECT_EQ(store->get(2), uuid_of(2));
    EXPECT_EQ(store->len(), 2 + filled);
    // The watermark is one above the highest int put. The filled ints end at 1000 + filled - 1;
    // without them the highest is 2, which gives 3. A leaked put of 500000 would show here as
    // 500001.
    EXPECT_EQ(store->next_int_value(), filled ? 1000 + filled : 3);
    store.reset();
    const auto records = read_records(dir.file("delta-1.log"));
    ASSERT_EQ(records.size(), 2 + filled);
    EXPECT_EQ(records.back().entity_int, 2u);
    // Put 1 takes sequence 1, the fill takes 2 to filled + 1, the failed put and remove use up
    // filled + 2 and filled + 3, so this put gets filled + 4. With no fill, that is 4 in a log of
    // two records.
    EXPECT_EQ(records.back().sequence, filled + 4);
  }
}

TEST(ShadowPageI2uFault, FailedOpensNameTheirCauseAndLeaveNoHalfFiles) {
  struct Case {
    const char* name;
    bool existing;  // a store exists before the faulty open
    // The operation to fail and the part of the path it applies to; prefix is how the error must
    // begin, naming the layer that failed.
    FaultOp op;
    const char* path_part;
    const char* prefix;
  };
  const Case cases[] = {
      {"directory", false, FaultOp::kCreateDir, "",
       "shadow_page_i2u_store I/O: "},
      {"head write", false, FaultOp::kRename, "head",
       "shadow_page_i2u_store head pointer: pointer_file I/O: "},
      {"base create", false, FaultOp::kSetLength, "base-0.bin",
       "shadow_page_i2u_store base store: i/o: "},
      {"base create sync", false, FaultOp::kRegionSync, "base-0.bin",
       "shadow_page_i2u_store base store: i/o: "},
      {"existence probe", true, FaultOp::kStat, "base-0.bin",
       "shadow_page_i2u_store I/O: existence probe FAULTED for "},
      {"base map", true, FaultOp::kMap, "base-0.bin",
       "shadow_page_i2u_store base store: i/o: "},
      {"delta log", true, FaultOp::kOpen, "delta-1.log",
       "shadow_page_i2u_store delta log: rotating_log I/O: "},
      {"new delta log", false, FaultOp::kOpen, "delta-1.log",
       "shadow_page_i2u_store delta log: rotating_log I/O: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.existing) {
      auto store = open_store(dir.path());
      ASSERT_TRUE(store);
      ASSERT_OK(store->put(3, uuid_of(3)));
    }
    FaultFileSystem faults;
    faults.fail_always(c.op, c.path_part);
    auto r = ShadowPageI2uStore::open_or_create(faults, dir.path(), kSmallBase,
                                                IdSpace::kU32);
    ASSERT_FALSE(r.is_ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the system's own error text open.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u)
        << r.error().message();
    EXPECT_FALSE(exists(dir.file("base-0.bin.tmp")));
    // A failed create must not leave a base under its final name, where a later open would take it
    // for a complete one.
    if (!c.existing && std::string(c.path_part) == "base-0.bin") {
      EXPECT_FALSE(exists(dir.file("base-0.bin")));
    }

    // Healthy storage opens what is there.
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    // The earlier put must survive the faulty open, and a directory that held no store must come
    // up empty.
    EXPECT_EQ(store->get(3),
              c.existing ? std::optional(uuid_of(3)) : std::nullopt);
  }
}

// A torn base at generation 0 is normally renamed aside and recreated. With that rename failing,
// the open has to stop, since recreating the file would destroy the only copy of the damaged one.
TEST(ShadowPageI2uFault, TornBaseThatCannotBeMovedAsideRefuses) {
  TempDir dir;
  open_store(dir.path()).reset();
  const std::string base = dir.file("base-0.bin");
  std::filesystem::resize_file(base, 10);
  FaultFileSystem faults;
  faults.fail(FaultOp::kRename, "base-0.bin");
  auto r = ShadowPageI2uStore::open_or_create(faults, dir.path(), kSmallBase,
                                              IdSpace::kU32);
  ASSERT_FALSE(r.is_ok());
  const std::string m = r.error().message();
  EXPECT_EQ(m.rfind("shadow_page_i2u_store base store: torn at open "
                    "(truncated-below-header): int_to_uuid file is 10 bytes "
                    "(< 4096-byte header) — the create's set_len/header write "
                    "never reached disk — AND the quarantine rename failed (",
                    0),
            0u)
      << m;
  EXPECT_NE(
      m.find("); refusing to recreate over un-preserved evidence at " + base),
      std::string::npos);
  EXPECT_EQ(file_size(base), 10u);  // the evidence stays
}

TEST(ShadowPageI2uFault, FailedSyncsKeepWhatIsPending) {
  TempDir dir;
  FaultFileSystem faults;
  auto store = open_on(faults, dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  ASSERT_OK(store->put(1, uuid_of(1)));

  // Hits the sync made by the switch to at-ack. The switch must not take effect, because the
  // deferred put before it is not yet synced.
  faults.fail(FaultOp::kRegionSync, "delta-1.log");
  auto switched = store->set_durability(durable::LogDurability::kAtAck);
  ASSERT_FALSE(switched.is_ok());
  EXPECT_EQ(switched.error().kind(), ShadowPageI2uError::Kind::kDeltaLog);
  EXPECT_EQ(switched.error().message().rfind(
                "shadow_page_i2u_store delta log: rotating_log I/O: ", 0),
            0u);
  EXPECT_EQ(store->durability(), durable::LogDurability::kDeferred);

  faults.fail(FaultOp::kRegionSync, "delta-1.log");
  auto flushed = store->flush_pending();
  ASSERT_FALSE(flushed.is_ok());
  EXPECT_EQ(flushed.error().kind(), durable::RotatingLogError::Kind::kIo);
  EXPECT_EQ(flushed.error().detail(), Status::from_errno(EIO).message());

  // No fault is set for this third attempt, so it shows that two failed syncs did not leave the
  // log unable to flush.
  auto retried = store->flush_pending();
  ASSERT_TRUE(retried.is_ok());
  EXPECT_EQ(*retried, 2u);
}

}  // namespace shadow_page_i2u_fault_test
}  // namespace
}  // namespace tavrin::id_mapping
