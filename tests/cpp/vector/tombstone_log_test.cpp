// The vector tombstone log: records and their derived state, commits and
// their archives, recovery at open, trims, refusals and faults.
#include "vector/tombstone_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/coding.h"
#include "durable/fault_file_system.h"
#include "durable/log_format.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::vector {
namespace {
namespace tombstone_log_test {

namespace fsys = std::filesystem;
using durable::FaultFileSystem;
using durable::FaultOp;
using tavrin::testing::TempDir;

// A new log file has exactly this length, and a full file grows by the same amount, so the size
// checks below compare against it.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A failed open is recorded as a test failure and yields null, so a caller that dereferences the
// result at once relies on the open having worked. The streamed error text is evaluated only when
// the expectation fails.
std::unique_ptr<VectorTombstoneLog> open_log(durable::FileSystem& fs,
                                             const std::string& path) {
  auto log = VectorTombstoneLog::open(fs, path);
  EXPECT_TRUE(log.is_ok()) << log.error().message();
  return log ? std::move(*log) : nullptr;
}
std::unique_ptr<VectorTombstoneLog> open_log(const std::string& path) {
  return open_log(durable::posix_file_system(), path);
}

// Appends records for epochs current+1 .. `through`: entity 100 + epoch,
// generation 10 x epoch, deletes on odd epochs.
void append_through(VectorTombstoneLog& log, uint64_t through) {
  // The loop starts from the log's own epoch, so repeated calls continue where the last one
  // stopped, and a `through` at or below the current epoch appends nothing. A failed ASSERT_OK
  // leaves only this helper; the calling test runs on.
  for (uint64_t e = log.current_epoch() + 1; e <= through; ++e) {
    ASSERT_OK(
        log.append(e % 2 ? TombstoneKind::kDelete : TombstoneKind::kResurrect,
                   100 + e, 10 * e));
  }
}

// Mirrors the values append_through writes, with kind 0 for a delete and 1 for a resurrect: epoch
// 4 gives {4, 104, 40, 1}. The two must change together.
Tombstone expected(uint64_t epoch) {
  return {epoch, 100 + epoch, 10 * epoch,
          static_cast<uint8_t>(epoch % 2 ? 0 : 1)};
}

// Keeps the order of retained_records, so comparing the result with a list catches missing,
// repeated and misplaced records alike.
std::vector<uint64_t> epochs(const VectorTombstoneLog& log) {
  std::vector<uint64_t> out;
  for (const Tombstone& t : log.retained_records()) out.push_back(t.epoch);
  return out;
}

std::vector<std::string> archives_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fsys::directory_iterator(dir))
    if (e.path().extension() == ".archive") out.push_back(e.path().filename());
  // Directory iteration has no fixed order. The sort is by text, so "tomb.log.10.archive" comes
  // before "tomb.log.7.archive" in the expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VectorTombstoneLog, RecordsAndTheirState) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  auto log = open_log(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->current_epoch(), 0u);
  EXPECT_EQ(log->flushed_epoch(), 0u);
  EXPECT_TRUE(log->deleted_ints().empty());
  EXPECT_EQ(fsys::file_size(path), kMiB);
  EXPECT_EQ(log->path(), path);

  ASSERT_OK(log->append(TombstoneKind::kDelete, 7, 3));
  ASSERT_OK(log->append(TombstoneKind::kResurrect, 7, 4));
  EXPECT_EQ(log->current_epoch(), 2u);
  // The resurrect cancels the delete of entity 7 in the derived set, yet both records stay in the
  // history, which a commit alone may drop.
  EXPECT_TRUE(log->deleted_ints().empty());
  EXPECT_EQ(log->deleted_count(), 0u);
  EXPECT_EQ(log->retained_records(),
            (std::vector<Tombstone>{{1, 7, 3, 0}, {2, 7, 4, 1}}));
  EXPECT_EQ(log->highest_generation(), 4u);

  // Both ends of the integer range are ordinary entity ids, with no value reserved as a marker.
  // The three deletes go in unsorted and must come back in ascending order.
  ASSERT_OK(log->append(TombstoneKind::kDelete, UINT64_MAX, 1));
  ASSERT_OK(log->append(TombstoneKind::kDelete, 9, 2));
  ASSERT_OK(log->append(TombstoneKind::kDelete, 0, 2));
  EXPECT_EQ(log->deleted_ints(), (std::vector<uint64_t>{0, 9, UINT64_MAX}));
  EXPECT_EQ(log->deleted_count(), 3u);
  EXPECT_EQ(log->highest_generation(), 4u);  // never lowered
}

TEST(VectorTombstoneLog, CommitsForgetRotateAndKeepFourArchives) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  auto log = open_log(path);
  append_through(*log, 5);
  auto kept = log->commit_through(3);
  ASSERT_OK(kept);
  // The result counts the records that survive: of epochs 1..5, committing through 3 leaves 4 and
  // 5.
  EXPECT_EQ(*kept, 2u);
  EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(log->flushed_epoch(), 3u);
  EXPECT_EQ(log->current_epoch(), 5u);
  // The highest generation among the dropped records: epoch 3 carried 10 x 3 = 30.
  EXPECT_EQ(log->consumed_max_generation(), 30u);
  // The deleted set follows the retained records only. Entities 101 and 103 leave it with epochs 1
  // and 3, and epoch 4 is a resurrect, which leaves 105 from epoch 5.
  EXPECT_EQ(log->deleted_ints(), (std::vector<uint64_t>{105}));
  EXPECT_EQ(archives_in(dir.path()),
            (std::vector<std::string>{"tomb.log.3.archive"}));

  // At or below the committed epoch: nothing changes.
  for (uint64_t q : {0u, 2u, 3u}) {
    auto again = log->commit_through(q);
    ASSERT_OK(again);
    // A commit that changes nothing returns 0 although two records are retained, so 0 alone does
    // not tell a caller that the log is empty.
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{4, 5}));
  }
  EXPECT_EQ(archives_in(dir.path()).size(), 1u);
  // Above the current epoch: refused, nothing changes.
  auto ahead = log->commit_through(6);
  ASSERT_FALSE(ahead.is_ok());
  EXPECT_EQ(ahead.error().message(),
            "tombstone consume failed: epoch 6 is above the current epoch 5; "
            "committing through it would hide records appended later at the "
            "next open");
  EXPECT_EQ(log->flushed_epoch(), 3u);

  // Everything consumed: a rotation with no survivors, then a commit on the
  // empty log only moves the header.
  ASSERT_EQ(*log->commit_through(5), 0u);
  EXPECT_EQ(archives_in(dir.path()).size(), 2u);
  append_through(*log, 6);
  ASSERT_EQ(*log->commit_through(6), 0u);
  // Epoch 6 put a frame into the live file, so this commit rotates as well and the archives are
  // now @3, @5 and @6.
  EXPECT_EQ(archives_in(dir.path()).size(), 3u);
  // Four more rotations add @7 to @10, seven archives in all, of which only the four newest stay.
  // Age goes by the epoch number, not by the name's text order: @10 sorts first but is kept, and
  // @11 later pushes out @7.
  for (uint64_t e = 7; e <= 10; ++e) {
    append_through(*log, e);
    ASSERT_OK(log->commit_through(e));
  }
  EXPECT_EQ(
      archives_in(dir.path()),
      (std::vector<std::string>{"tomb.log.10.archive", "tomb.log.7.archive",
                                "tomb.log.8.archive", "tomb.log.9.archive"}));
  EXPECT_EQ(log->consumed_max_generation(), 100u);
  // The log has to be closed first: a second open in the same process shares the open log and
  // would not show what the file holds.
  log.reset();
  auto reopened = open_log(path);
  EXPECT_EQ(reopened->flushed_epoch(), 10u);
  // With no records left, the current epoch comes from the committed one. Restarting lower would
  // number new appends at or below the committed epoch, where an open ignores them.
  EXPECT_EQ(reopened->current_epoch(), 10u);
  EXPECT_TRUE(reopened->retained_records().empty());
  ASSERT_OK(reopened->append(TombstoneKind::kDelete, 1, 1));  // epoch 11
  ASSERT_OK(reopened->commit_through(11));
  EXPECT_EQ(
      archives_in(dir.path()),
      (std::vector<std::string>{"tomb.log.10.archive", "tomb.log.11.archive",
                                "tomb.log.8.archive", "tomb.log.9.archive"}));
}

TEST(VectorTombstoneLog, ReopenGivesTheSameState) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  auto log = open_log(path);
  append_through(*log, 9);
  ASSERT_OK(log->commit_through(4));
  // Entity 105 was already deleted at epoch 5, and this repeat carries a lower generation, so
  // replay has to treat a second delete as the running log did.
  ASSERT_OK(log->append(TombstoneKind::kDelete, 105, 1));  // epoch 10
  const auto deleted = log->deleted_ints();
  const auto records = log->retained_records();
  EXPECT_EQ(log->consumed_max_generation(), 40u);
  log.reset();

  auto reopened = open_log(path);
  EXPECT_EQ(reopened->deleted_ints(), deleted);
  EXPECT_EQ(reopened->retained_records(), records);
  EXPECT_EQ(reopened->current_epoch(), 10u);
  EXPECT_EQ(reopened->flushed_epoch(), 4u);
  // Epoch 9 gives 10 x 9 = 90; the generation 1 of epoch 10 comes later in the log but does not
  // lower it.
  EXPECT_EQ(reopened->highest_generation(), 90u);
  // The consumed maximum was 40 before the close. It lives in memory only, so whoever needs it
  // must read it before the log is closed.
  EXPECT_EQ(reopened->consumed_max_generation(), 0u);
  const TombstoneLogOpenStats s = reopened->open_stats();
  EXPECT_EQ(s.active_records, 6u);
  EXPECT_EQ(s.archive_recovered,
            0u);  // the archive's records are all in the live file
  EXPECT_EQ(s.torn_tail_bytes, 0u);
  EXPECT_FALSE(s.recreated_with_archives);
}

// Overwrites bytes of the frame of `epoch` (frames are 40 bytes from 4096).
void patch_frame(const std::string& path, uint64_t index, size_t at,
                 const std::string& bytes) {
  // Opening for both input and output keeps the existing contents, where output alone would
  // truncate the file. The index counts from 0, so in a log never rotated epoch 4 is index 3, and
  // its byte 36 lies at 4096 + 120 + 36 = 4252.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(4096 + 40 * index + at);
  f.write(bytes.data(), bytes.size());
}

TEST(VectorTombstoneLog, TornTailsAreCountedAndOverwritten) {
  const struct {
    const char* name;
    size_t frame_index;  // of the 4 frames written
    // Offset within the 40-byte frame: the length starts at 0 and the CRC at 36.
    size_t at;
    std::string bytes;
    bool opens;
    // Intact frames before the damage; not read for the rows whose open is refused.
    uint64_t kept;
  } table[] = {
      {"last frame's CRC", 3, 36, std::string("\xff", 1), true, 3},
      {"last frame cut short", 3, 20, std::string(20, '\0'), true, 3},
      {"last frame's length 41", 3, 0, std::string("\x29", 1), true, 3},
      // A damaged frame with intact ones after it is not a torn tail: the
      // records after it were written, and dropping them would lose them.
      {"middle frame's length 41", 1, 0, std::string("\x29", 1), false, 0},
      {"middle frame's CRC", 2, 36, std::string("\xff", 1), false, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("tomb.log");
    {
      // The inner scope closes the log before the file is patched, so the open that follows reads
      // the damage from disk.
      auto log = open_log(path);
      append_through(*log, 4);
    }
    patch_frame(path, c.frame_index, c.at, c.bytes);
    auto log = VectorTombstoneLog::open(durable::posix_file_system(), path);
    // The expectation can fail either way round, so the message asks for error() only when there
    // is one.
    ASSERT_EQ(log.is_ok(), c.opens) << (log ? "" : log.error().message());
    if (!c.opens) {
      EXPECT_TRUE(log.error().message().starts_with(
          "tombstone log open failed: rotating_log damaged frame: "))
          << log.error().message();
      continue;
    }
    // One of four frames is lost, 40 x (4 - 3) = 40 bytes, even where a single byte of it was
    // damaged.
    EXPECT_EQ((*log)->open_stats().torn_tail_bytes, 40 * (4 - c.kept));
    EXPECT_EQ(epochs(**log), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ((*log)->current_epoch(), 3u);
    ASSERT_OK((*log)->append(TombstoneKind::kDelete, 1, 1));  // overwrites it
    // The arrow reaches the unique_ptr inside the result, so this closes the log. The reopen then
    // shows that the new epoch 4 took the place of the torn frame and left no remains behind it.
    log->reset();
    auto reopened = open_log(path);
    EXPECT_EQ(reopened->open_stats().torn_tail_bytes, 0u);
    EXPECT_EQ(epochs(*reopened), (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

TEST(VectorTombstoneLog, HeadersAndSizesAtOpen) {
  TempDir dir;
  const std::string short_path = dir.file("short.log");
  // The stream is a temporary, closed at the end of the statement, so all 100 bytes are in the
  // file before the open. A short file is refused, not taken for a new one.
  std::ofstream(short_path) << std::string(100, 'x');
  auto refused =
      VectorTombstoneLog::open(durable::posix_file_system(), short_path);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "tombstone log open failed: rotating_log header: file is shorter "
            "than header (100 bytes < 4096 bytes)");

  const std::string magic_path = dir.file("magic.log");
  // 4 + 4092 bytes make exactly one header, so the length check passes and the magic is what gets
  // refused.
  std::ofstream(magic_path) << "MMTB" << std::string(4092, '\0');
  auto wrong =
      VectorTombstoneLog::open(durable::posix_file_system(), magic_path);
  ASSERT_FALSE(wrong.is_ok());
  EXPECT_EQ(wrong.error().message(),
            "tombstone log open failed: rotating_log header: bad magic: "
            "expected [86, 84, 77, 66], got [77, 77, 84, 66]");

  // A valid log cut to its used length is extended to 1 MiB again.
  const std::string path = dir.file("tomb.log");
  {
    auto log = open_log(path);
    append_through(*log, 2);
  }
  // Leaves the header and two 40-byte frames, with no spare room behind them.
  fsys::resize_file(path, 4096 + 80);
  auto log = open_log(path);
  EXPECT_EQ(fsys::file_size(path), kMiB);
  EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{1, 2}));
}

TEST(VectorTombstoneLog, ALostLiveFileComesBackFromArchivesAndStays) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  {
    auto log = open_log(path);
    append_through(*log, 6);
    ASSERT_OK(log->commit_through(2));  // archive @2 holds 1..6
    append_through(*log, 8);
    ASSERT_OK(log->commit_through(4));  // archive @4 holds 3..8
  }
  fsys::remove(path);
  auto log = open_log(path);
  TombstoneLogOpenStats s = log->open_stats();
  EXPECT_TRUE(s.recreated_with_archives);
  EXPECT_EQ(s.archive_recovered, 8u);  // 1..8, each once
  // Counts frames of the live file only, which has just been created empty; the eight records are
  // held from the archives.
  EXPECT_EQ(s.active_records, 0u);
  EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(log->current_epoch(), 8u);
  // The committed epoch 4 was in the lost header. The new one starts at 0, so epochs 1..4 return
  // as uncommitted: a lost file brings records back rather than dropping them.
  EXPECT_EQ(log->flushed_epoch(), 0u);
  append_through(*log, 9);

  // The records held only in archives move into the live file at the next
  // rotation, so sweeping those archives loses none of them.
  auto kept = log->commit_through(3);
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, 6u);  // 4..8 from the archives, 9 from the live file
  log.reset();
  for (const std::string& name : archives_in(dir.path()))
    fsys::remove(dir.file(name));  // as the sweeps of later rotations would
  auto reopened = open_log(path);
  // With the archives gone, these six can only come from the live file, which shows that the
  // rotation copied 4..8 into it.
  EXPECT_EQ(epochs(*reopened), (std::vector<uint64_t>{4, 5, 6, 7, 8, 9}));
  for (const Tombstone& t : reopened->retained_records())
    EXPECT_EQ(t, expected(t.epoch));
  EXPECT_EQ(reopened->flushed_epoch(), 3u);
  EXPECT_EQ(reopened->open_stats().active_records, 6u);
}

TEST(VectorTombstoneLog, ASecondOpenInTheProcessSharesTheOpenLog) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  auto first = open_log(path);
  ASSERT_OK(first->append(TombstoneKind::kDelete, 1, 1));
  // Reached through another spelling of the path: the same lock file.
  const std::string other = dir.path() + "/./tomb.log";
  auto second = open_log(other);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->path(), other);
  EXPECT_EQ(epochs(*second), std::vector<uint64_t>{1});
  ASSERT_OK(second->append(TombstoneKind::kDelete, 2, 2));
  // The append made through `second` got epoch 2 and is visible here, so both instances work on
  // one state and one epoch count.
  EXPECT_EQ(first->current_epoch(), 2u);
  ASSERT_OK(first->commit_through(1));  // the sharing outlives a rotation
  EXPECT_EQ(epochs(*second), std::vector<uint64_t>{2});

  // Dropped and reopened at once: the open log goes with its last instance.
  first.reset();
  auto third = open_log(path);
  // A fresh read of the file would give 0, so the 1 shows that `third` joined the log `second`
  // still held open.
  EXPECT_EQ(third->consumed_max_generation(), 1u);
  second.reset();
  third.reset();
  auto reopened = open_log(path);
  // Only after the last instance is gone does an open read the file again, and the in-memory
  // maximum is lost with it.
  EXPECT_EQ(reopened->consumed_max_generation(), 0u);
  EXPECT_EQ(epochs(*reopened), std::vector<uint64_t>{2});
  EXPECT_EQ(reopened->open_stats().active_records, 1u);
}

TEST(VectorTombstoneLog, AnotherProcessHoldingTheLogRefusesTheOpen) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  // The child reports its outcome as a character because a failed expectation in its own process
  // would not reach this test.
  tavrin::testing::CrashChild child([&](auto& reporter) {
    auto log = VectorTombstoneLog::open(durable::posix_file_system(), path);
    (void)reporter.send(
        log && (*log)->append(TombstoneKind::kDelete, 7, 1).is_ok() ? 'y'
                                                                     : 'n');
    for (;;) ::pause();  // holds the log until it is killed
  });
  ASSERT_TRUE(child.started());
  char c = 0;
  ASSERT_TRUE(child.receive(&c));
  // Having this answer means the child holds the log and its append has returned, so the refusal
  // below does not depend on timing.
  ASSERT_EQ(c, 'y');
  auto refused = VectorTombstoneLog::open(durable::posix_file_system(), path);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(), "tombstone log open failed: " + path +
                                           " is open in another instance (one "
                                           "writer per log)");
  // The append was synced before it was acknowledged.
  EXPECT_TRUE(child.kill_and_wait().killed());
  // The hold ends with the process, so the same open that was refused now succeeds.
  auto log = open_log(path);
  EXPECT_EQ(log->deleted_ints(), std::vector<uint64_t>{7});
}

TEST(VectorTombstoneLog, TrimRows) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  auto log = open_log(path);
  append_through(*log, 3);
  ASSERT_OK(log->commit_through(1));
  std::vector<ArenaTrimReport> rows = log->trim();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].arena, "vector tombstone log");
  EXPECT_EQ(rows[0].path, path);
  EXPECT_FALSE(rows[0].refusal);
  EXPECT_EQ(rows[0].before_bytes, kMiB);
  // Trimming leaves the header and the used frames: epochs 2 and 3 in the live file, 80 bytes.
  EXPECT_EQ(rows[0].after_bytes, 4096u + 80);
  EXPECT_EQ(rows[1].arena, "vector tombstone log archive @1");
  EXPECT_EQ(rows[1].path, dir.file("tomb.log.1.archive"));
  EXPECT_EQ(rows[1].before_bytes, kMiB);
  // The archive is the earlier live file with all of epochs 1..3, so 3 x 40 = 120 bytes stay.
  EXPECT_EQ(rows[1].after_bytes, 4096u + 120);
  EXPECT_EQ(fsys::file_size(path), 4096u + 80);
  // Again: nothing left to give back.
  rows = log->trim();
  EXPECT_EQ(rows[0].before_bytes, rows[0].after_bytes);
  // The next append grows the file again (by the growth rule: the length
  // plus 1 MiB) and the records stay whole.
  ASSERT_OK(log->append(TombstoneKind::kDelete, 5, 5));
  EXPECT_EQ(fsys::file_size(path), 4096u + 80 + kMiB);
  log.reset();
  EXPECT_EQ(epochs(*open_log(path)), (std::vector<uint64_t>{2, 3, 4}));
}

TEST(VectorTombstoneLog, FailedWritesLeaveMemoryAsItWas) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  // Declared before the log so that it is destroyed after it; the log goes on using it for each
  // later write.
  FaultFileSystem fs;
  auto log = open_log(fs, path);
  append_through(*log, 2);

  // An append whose sync fails: same epoch on the retry, nothing replayed.
  fs.fail(FaultOp::kRegionSync, "tomb.log");
  Status failed = log->append(TombstoneKind::kDelete, 50, 5);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_TRUE(failed.message().starts_with(
      "tombstone append failed: rotating_log I/O: "))
      << failed.message();
  EXPECT_EQ(log->current_epoch(), 2u);
  // Only epoch 1 was a delete, and the failed delete of entity 50 must not count.
  EXPECT_EQ(log->deleted_count(), 1u);
  ASSERT_OK(log->append(TombstoneKind::kDelete, 51, 5));
  // Epoch 3 belongs to the retry with entity 51: the failed attempt neither used up the number nor
  // left a record.
  EXPECT_EQ(log->retained_records().back(), (Tombstone{3, 51, 5, 0}));

  // A rotation that fails before its renames: files and memory unchanged.
  fs.fail(FaultOp::kRename, "tomb.log");
  // Epoch 3 would survive this commit, so it needs a rotation and thus reaches the rename that
  // fails.
  auto rotation = log->commit_through(2);
  ASSERT_FALSE(rotation.is_ok());
  EXPECT_TRUE(
      rotation.error().message().starts_with("tombstone consume failed: "));
  EXPECT_EQ(log->flushed_epoch(), 0u);
  EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(VectorTombstoneLog, AFailedHeaderFlushKeepsTheCommittedEpoch) {
  TempDir dir;
  const std::string path = dir.file("tomb.log");
  {
    auto log = open_log(path);
    append_through(*log, 3);
    ASSERT_OK(log->commit_through(1));  // archive @1 holds 1..3
  }
  fsys::remove(path);
  FaultFileSystem fs;
  auto log = open_log(fs, path);  // recreated: 1..3 held from the archive
  ASSERT_EQ(epochs(*log), (std::vector<uint64_t>{1, 2, 3}));
  // Nothing survives and the live file has no frames: only the header moves.
  fs.fail(FaultOp::kRegionSync, "tomb.log");
  ASSERT_FALSE(log->commit_through(3).is_ok());
  // The epoch in memory may move only once the header is on disk. Moving it earlier would drop
  // records that a reopen would bring back.
  EXPECT_EQ(log->flushed_epoch(), 0u);
  EXPECT_EQ(epochs(*log), (std::vector<uint64_t>{1, 2, 3}));
  fs.clear();
  auto kept = log->commit_through(3);
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, 0u);
  EXPECT_EQ(log->flushed_epoch(), 3u);
  EXPECT_TRUE(log->retained_records().empty());
  EXPECT_EQ(log->consumed_max_generation(), 30u);
  log.reset();
  auto reopened = open_log(path);
  // The archive @1 still holds epochs 1..3, but the header now says 3 is committed, so this open
  // does not bring them back.
  EXPECT_EQ(reopened->flushed_epoch(), 3u);
  EXPECT_EQ(reopened->current_epoch(), 3u);
  EXPECT_TRUE(reopened->retained_records().empty());
}

}  // namespace tombstone_log_test
}  // namespace
}  // namespace tavrin::vector
