// Rotating-log behaviour when the file system fails underneath it.
#include <filesystem>

#include "durable/fault_file_system.h"
#include "durable/log_test_util.h"
#include "durable/rotating_log.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_fault_test {

using ::tavrin::testing::TempDir;
using testing::read_bytes;

// Only the low byte of the sequence fills first_field, so records 1 and 257 differ in their
// sequence but not in that field. The tests below therefore tell records apart by sequence.
FixedRecord record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.first_field.fill(static_cast<uint8_t>(sequence));
  return r;
}

// Opens through the caller's file system, so a fault still armed there would hit this open too. A
// failed open is recorded as a test failure and gives an empty list, which keeps the caller's
// comparison from reading a missing result.
std::vector<uint64_t> reopen_sequences(FileSystem& fs,
                                       const std::string& path) {
  auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  std::vector<uint64_t> out;
  if (opened) {
    for (const FixedRecord& r : opened->records) out.push_back(r.sequence);
  }
  return out;
}

// A record whose at-ack sync failed was reported as lost; it must stay lost.
TEST(RotatingLogFaults, FailedAtAckSyncLeavesTheRecordOutAfterReopen) {
  // The append's sync fails; then also the sync that puts the old header
  // back (the page cache still holds it restored).
  for (int failing : {1, 2}) {
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("delta.log");
    {
      auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
      ASSERT_OK(opened);
      RotatingLog& log = opened->log;
      ASSERT_OK(log.append_fixed_record(record(1)));
      // Each call arms one more failure: the first pass breaks only the append's sync, the second
      // also the one that follows it.
      for (int i = 0; i < failing; ++i)
        fs.fail(FaultOp::kRegionSync, "delta.log");
      LogStatus st = log.append_fixed_record(record(2));
      EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kIo) << failing;
      EXPECT_EQ(st.error().message(),
                "rotating_log I/O: Input/output error (os error 5)");
      // The position stays at 4148, just past record 1, so the next append would take the place of
      // the failed one.
      EXPECT_EQ(log.write_position(), 4096u + 52);
      const std::string bytes = read_bytes(path);
      // The header's u64 at offset 24 is the write position as stored in the file. It must agree
      // with the position in memory, and the 52 bytes after it must be zero again, or an open
      // could find the frame of record 2.
      EXPECT_EQ(testing::header_u64(bytes, 24), 4096u + 52) << failing;
      EXPECT_EQ(bytes.substr(4096 + 52, 52), std::string(52, '\0')) << failing;
    }
    EXPECT_EQ(reopen_sequences(fs, path), std::vector<uint64_t>{1}) << failing;
  }
}

// Growing takes a new file length and then a new mapping. Whichever step fails, the append must
// report it and leave capacity and position as they were, so that the same append can simply be
// tried again.
TEST(RotatingLogFaults, FailedGrowthKeepsTheOldMapping) {
  for (FaultOp op : {FaultOp::kSetLength, FaultOp::kMap}) {
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("delta.log");
    auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    ASSERT_OK(log.set_deferred_sync(true));
    // Frames that fit behind the 4096-byte header page: 1044480 / 52 = 20086, with 8 bytes left
    // over. Record 20087 therefore cannot be written without growing.
    const uint64_t fit = (1048576 - 4096) / 52;
    for (uint64_t s = 1; s <= fit; ++s)
      ASSERT_OK(log.append_fixed_record(record(s)));
    // Syncing is back on before the fault is armed, so the append under test runs in the ordinary
    // at-ack state.
    ASSERT_OK(log.set_deferred_sync(false));

    fs.fail(op, "delta.log");
    LogStatus st = log.append_fixed_record(record(fit + 1));
    EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kIo) << int(op);
    EXPECT_EQ(log.capacity(), 1048576u);
    EXPECT_EQ(log.write_position(), 4096 + fit * 52);
    ::testing::internal::CaptureStderr();
    ASSERT_OK(log.append_fixed_record(record(fit + 1)));  // the retry grows
    ::testing::internal::GetCapturedStderr();
    // One growth doubles the capacity, from 1048576 to 2097152 bytes.
    EXPECT_EQ(log.capacity(), 2097152u);
    EXPECT_EQ(reopen_sequences(fs, path).size(), fit + 1) << int(op);
  }
}

// A failed status query does not mean that the file is absent. An open that took it so would
// create an empty log over the existing one and lose record 1, hence the comparison of the file's
// bytes before and after.
TEST(RotatingLogFaults,
     FailedStatusQueryFailsTheOpenInsteadOfReplacingTheFile) {
  TempDir dir;
  FaultFileSystem fs;
  const std::string path = dir.file("delta.log");
  {
    auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.append_fixed_record(record(1)));
  }
  const std::string before = read_bytes(path);
  fs.fail(FaultOp::kStat, "delta.log", 1, EACCES);
  auto failed = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().message(),
            "rotating_log I/O: Permission denied (os error 13)");
  EXPECT_EQ(read_bytes(path), before);
  // With the fault used up, the same file opens normally and still holds its record.
  EXPECT_EQ(reopen_sequences(fs, path), std::vector<uint64_t>{1});
}

TEST(RotatingLogFaults, FailedCreationLeavesNoFileBehind) {
  for (FaultOp op : {FaultOp::kSetLength, FaultOp::kMap, FaultOp::kRegionSync,
                     FaultOp::kRename}) {
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("delta.log");
    fs.fail(op, "delta.log");
    auto failed = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
    ASSERT_FALSE(failed.is_ok()) << int(op);
    EXPECT_EQ(failed.error().kind(), RotatingLogError::Kind::kIo);
    // Looks at the whole directory rather than at delta.log alone, so a temporary file left under
    // another name fails the test as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << int(op);
  }
  TempDir dir;
  FaultFileSystem fs;
  fs.fail(FaultOp::kListDir);
  auto failed = RotatingLog::open_fixed_log(fs, dir.file("delta.log"),
                                            LogUse::kIntToUuid);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().kind(), RotatingLogError::Kind::kIo);
}

// A failed sync must not make the log forget what is still unsynced. The pending start and the old
// mode stay, so the caller can repeat the call; only a successful one clears them.
TEST(RotatingLogFaults, FailedDurabilityControlsKeepTheirState) {
  TempDir dir;
  FaultFileSystem fs;
  auto opened = RotatingLog::open_fixed_log(fs, dir.file("delta.log"),
                                            LogUse::kIntToUuid);
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  ASSERT_OK(log.set_durability(LogDurability::kDeferred));
  ASSERT_OK(log.append_fixed_record(record(1)));

  fs.fail(FaultOp::kRegionSync);
  EXPECT_FALSE(log.flush_pending().is_ok());
  // 4096 is where the frame of record 1 begins, right after the header page.
  EXPECT_EQ(log.pending_start(), 4096u);
  // Leaving deferred mode has to sync the pending range first. If that fails, the log must go on
  // reporting kDeferred, since record 1 is not yet durable.
  fs.fail(FaultOp::kRegionSync);
  EXPECT_FALSE(log.set_durability(LogDurability::kAtAck).is_ok());
  EXPECT_EQ(log.durability(), LogDurability::kDeferred);
  EXPECT_EQ(log.pending_start(), 4096u);
  ASSERT_OK(log.set_durability(LogDurability::kAtAck));
  EXPECT_FALSE(log.pending_start().has_value());

  ASSERT_OK(log.set_deferred_sync(true));
  fs.fail(FaultOp::kRegionSync);
  EXPECT_FALSE(log.set_deferred_sync(false).is_ok());
  EXPECT_TRUE(log.deferred_sync());
  ASSERT_OK(log.set_deferred_sync(false));

  // A batch differs from the pending range above: a failed sync_dirty_range still ends it, and its
  // start is not kept.
  log.begin_batch();
  ASSERT_OK(log.append_fixed_record(record(2)));
  fs.fail(FaultOp::kRegionSync);
  EXPECT_FALSE(log.sync_dirty_range().is_ok());
  EXPECT_FALSE(log.batch_start().has_value());  // closed all the same
}

// The directory sync comes after the new file is in place, so an error from commit_through does
// not mean that nothing was committed. The log has already moved on: record 1 is archived, 2 and 3
// are carried over, and record 4 must land in the file that a reopen finds.
TEST(RotatingLogFaults,
     DirectorySyncFailureAfterRotationIsReportedOnTheNewFile) {
  TempDir dir;
  FaultFileSystem fs;
  const std::string path = dir.file("delta.log");
  auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  for (uint64_t s = 1; s <= 3; ++s)
    ASSERT_OK(log.append_fixed_record(record(s)));
  fs.fail(FaultOp::kSyncDir);
  auto kept = log.commit_through(1);
  ASSERT_FALSE(kept.is_ok());
  EXPECT_EQ(log.committed_through(), 1u);
  EXPECT_EQ(log.archives().size(), 1u);
  ASSERT_OK(log.append_fixed_record(record(4)));
  EXPECT_EQ(reopen_sequences(fs, path), (std::vector<uint64_t>{2, 3, 4}));
}

// append_fixed_records: all or none in every state. A long run goes out
// in one write, a short one through the mapping; either way a failed write
// (whole or short) or sync leaves nothing an open would replay, and the log
// goes on where it was.
TEST(RotatingLogFaults, RecordRunIsAppendedWhollyOrNotAtAll) {
  enum class State { kAtAck, kBatch, kDeferred };
  enum class Fault { kNone, kWrite, kShortWrite, kSync };
  struct Case {
    const char* name;
    uint64_t records;
    State state;
    Fault fault;
  };
  // After record 1, a run of 100 takes 5200 bytes from 4148 to 9348 and so crosses a page; a run
  // of 3 takes 156 bytes and stays within one.
  const Case cases[] = {
      {"long, at-ack", 100, State::kAtAck, Fault::kNone},
      {"long, at-ack, write fails", 100, State::kAtAck, Fault::kWrite},
      {"long, at-ack, two frames written", 100, State::kAtAck,
       Fault::kShortWrite},
      {"long, at-ack, sync fails", 100, State::kAtAck, Fault::kSync},
      {"long, batch", 100, State::kBatch, Fault::kNone},
      {"long, batch, two frames written", 100, State::kBatch,
       Fault::kShortWrite},
      {"long, batch, sync fails", 100, State::kBatch, Fault::kSync},
      {"long, deferred, two frames written", 100, State::kDeferred,
       Fault::kShortWrite},
      {"short, at-ack", 3, State::kAtAck, Fault::kNone},
      {"short, at-ack, sync fails", 3, State::kAtAck, Fault::kSync},
      {"short, batch", 3, State::kBatch, Fault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("delta.log");
    std::vector<uint64_t> expected{1};
    {
      auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kIntToUuid);
      ASSERT_OK(opened);
      RotatingLog& log = opened->log;
      ASSERT_OK(log.append_fixed_record(record(1)));
      if (c.state == State::kDeferred)
        ASSERT_OK(log.set_durability(LogDurability::kDeferred));
      std::vector<FixedRecord> run;
      for (uint64_t s = 2; s < 2 + c.records; ++s) run.push_back(record(s));
      if (c.fault == Fault::kWrite) fs.fail(FaultOp::kWrite, "delta.log");
      // Cutting the write after two whole frames is the hard case: records 2 and 3 are then
      // complete in the file, and an open would replay them unless the log clears them.
      if (c.fault == Fault::kShortWrite)
        fs.fail_short_write("delta.log", 2 * kFixedFrameSize);
      // Faults are armed only after the open and record 1 have succeeded, so they strike the run
      // itself.
      if (c.fault == Fault::kSync) fs.fail(FaultOp::kRegionSync, "delta.log");
      const uint64_t flushes = log.flush_count();
      if (c.state == State::kBatch) log.begin_batch();
      LogStatus st = log.append_fixed_records(run);
      // In a batch the append alone acknowledges nothing; the sync that closes it does. st keeps
      // the first failure of the two calls.
      if (st.is_ok() && c.state == State::kBatch)
        st = log.sync_batch_as_appends();
      // Ends a batch that the failure may have left open, so that the append of record 1000 is not
      // taken into it. The result is ignored because the checks below look at the state of the
      // log.
      if (c.state == State::kBatch && !st.is_ok())
        (void)log.sync_dirty_range();
      if (c.fault == Fault::kNone) {
        ASSERT_OK(st);
        EXPECT_EQ(log.write_position(), 4096 + (1 + c.records) * 52);
        // A run counts as many flushes as single appends would, two per record: 6 for 3 records,
        // 200 for 100, even when it goes out in one write.
        if (c.state != State::kDeferred)
          EXPECT_EQ(log.flush_count() - flushes, 2 * c.records);
        for (const FixedRecord& r : run) expected.push_back(r.sequence);
      } else {
        ASSERT_FALSE(st.is_ok());
        EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kIo);
        EXPECT_EQ(log.write_position(), 4096u + 52);
        const std::string bytes = read_bytes(path);
        EXPECT_EQ(testing::header_u64(bytes, 24), 4096u + 52);
        // The whole span of the run must be zero, not just its first frame, since a later append
        // would otherwise run up against leftover frames.
        EXPECT_EQ(bytes.substr(4096 + 52, c.records * 52),
                  std::string(c.records * 52, '\0'));
      }
      // The log goes on where it was.
      ASSERT_OK(log.set_durability(LogDurability::kAtAck));
      // After a failed run this record takes the slot at 4148 and the reopen gives 1, 1000; after
      // a run of 3 it gives 1, 2, 3, 4, 1000. The jump in sequence is accepted.
      ASSERT_OK(log.append_fixed_record(record(1000)));
      expected.push_back(1000);
    }
    EXPECT_EQ(reopen_sequences(fs, path), expected);
  }
}

}  // namespace rotating_log_fault_test
}  // namespace
}  // namespace tavrin::durable
