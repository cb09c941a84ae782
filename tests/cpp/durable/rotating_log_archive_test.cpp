/*
 * Checks how a rotating log drops committed records and how it recovers after a stop in the
 * middle. A commit copies the records above the commit point to a ".rotate-tmp" file, renames the
 * live file to an archive named after that point, and renames the temporary file to the live name.
 * The next open takes the live file, finishes a rotation stopped between the renames, or recreates
 * the live file from the archives. Records in archives are returned only if they lie above the
 * commit point and are not already present. Old archives are swept, with a limit that depends on
 * the use of the log.
 */
#include <algorithm>
#include <filesystem>
#include <numeric>

#include "durable/fault_file_system.h"
#include "durable/log_archive.h"
#include "durable/log_test_util.h"
#include "durable/rotating_log.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_archive_test {

using ::tavrin::testing::TempDir;
using testing::fixed_frame;
using testing::log_file;
using testing::read_bytes;
using testing::write_bytes;

// The fill carries the low byte of the sequence, so records with different small sequences also
// differ in their contents.
FixedRecord record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.first_field.fill(static_cast<uint8_t>(sequence));
  return r;
}

std::vector<uint64_t> sequences(const auto& records) {
  std::vector<uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Both ends are included: frames(8, 10) holds three frames.
std::string frames(uint64_t from, uint64_t to) {
  std::string out;
  for (uint64_t s = from; s <= to; ++s) out += fixed_frame(s);
  return out;
}

// A function that returns a value cannot use the ASSERT macros, so a failed open is reported
// through EXPECT.
OpenedLog<FixedRecord> open_vend(FileSystem& fs, const std::string& path) {
  auto opened = RotatingLog::open_verb_endpoints_log(fs, path);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  return std::move(opened).value();
}

TEST(LogArchive, NamesAndListing) {
  EXPECT_EQ(archive_path("/s/shard.log", 120), "/s/shard.log.120.archive");
  EXPECT_EQ(archive_path("shard.log", 0), "shard.log.0.archive");
  // A path without a usable file name falls back to a fixed one. The next check does the same for
  // a name that is not UTF-8 and keeps its directory.
  EXPECT_EQ(archive_path("", 7), "rotating-log.7.archive");
  EXPECT_EQ(archive_path("/s/\xFF", 7), "/s/rotating-log.7.archive");
  EXPECT_EQ(rotate_tmp_path("/s/shard.log"), "/s/shard.log.rotate-tmp");

  TempDir dir;
  // The part between the log name and ".archive" must be all digits and fit 64 bits, so signs, an
  // empty number and 18446744073709551616 are passed over. Leading zeros are allowed: "007" counts
  // as 7. The result is ordered by number, so 5 comes before 12, which a sort by text would
  // reverse.
  for (const char* name :
       {"shard.log", "shard.log.12.archive", "shard.log.5.archive",
        "shard.log.abc.archive", "shard.log..archive", "shard.log.+5.archive",
        "shard.log.-5.archive", "shard.log.007.archive",
        "shard.log.18446744073709551615.archive",
        "shard.log.18446744073709551616.archive", "shard.log.3.archivex",
        "shard.logx.4.archive", "other.log.3.archive",
        "shard.log.9.archive.tmp"})
    write_bytes(dir.file(name), "");
  auto list = list_archives(posix_file_system(), dir.file("shard.log"));
  ASSERT_OK(list);
  EXPECT_EQ(
      *list,
      (ArchiveList{
          {5, dir.file("shard.log.5.archive")},
          {7, dir.file("shard.log.007.archive")},
          {12, dir.file("shard.log.12.archive")},
          {UINT64_MAX, dir.file("shard.log.18446744073709551615.archive")}}));

  // A directory that does not exist gives an empty list, not an error.
  auto missing =
      list_archives(posix_file_system(), dir.file("no-such-dir/shard.log"));
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(LogArchive, SweepKeepsTheNewestAndIgnoresFailedDeletes) {
  TempDir dir;
  ArchiveList list;
  for (uint64_t s : {1, 2, 3}) {
    list.push_back({s, dir.file("a." + std::to_string(s) + ".archive")});
    write_bytes(list.back().path, "x");
  }
  std::filesystem::remove(list[0].path);  // already gone: no error
  // The list runs from oldest to newest and the last entry is kept. The entry for 1 leaves the
  // list even though its file was already gone.
  sweep_archives(posix_file_system(), &list, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sequence, 3u);
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"a.3.archive"});
}

TEST(RotatingLogCommit, AtOrBelowCommittedChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("delta.log");
  auto opened = open_vend(posix_file_system(), path);
  RotatingLog& log = opened.log;
  for (uint64_t s = 1; s <= 6; ++s)
    ASSERT_OK(log.append_fixed_record(record(s)));
  // Records 1 to 5 are consumed and 6 moves to the fresh file, hence a count of 1.
  ASSERT_EQ(*log.commit_through(5), 1u);
  const std::string before = read_bytes(path);
  const auto names = dir_names(dir.path());
  for (uint64_t q : {5, 3, 0}) {
    auto kept = log.commit_through(q);
    ASSERT_OK(kept);
    // The count is 0 although record 6 is still live, because this call moved nothing. Callers
    // cannot read it as the number of live records.
    EXPECT_EQ(*kept, 0u);
  }
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(dir_names(dir.path()), names);
}

// With no records there is nothing to archive, so the commit point is stored with a single flush
// and no file is renamed.
TEST(RotatingLogCommit, EmptyLogOnlyRewritesItsHeader) {
  TempDir dir;
  const std::string path = dir.file("delta.log");
  {
    auto opened = open_vend(posix_file_system(), path);
    const uint64_t flushes = opened.log.flush_count();
    EXPECT_EQ(*opened.log.commit_through(9), 0u);
    EXPECT_EQ(opened.log.flush_count(), flushes + 1);
    EXPECT_EQ(opened.log.committed_through(), 9u);
    EXPECT_TRUE(opened.log.archives().empty());
  }
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"delta.log"});
  // The commit point is a 64-bit number at byte 16 of the header.
  EXPECT_EQ(testing::header_u64(read_bytes(path), 16), 9u);
}

// The record of testing::fixed_frame(s): the same bytes once appended.
FixedRecord framed_record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.second_byte = 0xAB;
  r.first_field.fill(0xAB);
  r.second_field.fill(0xAC);
  return r;
}

TEST(RotatingLogCommit, CarriedFramesThatTheLiveFileLacksJoinTheSurvivors) {
  std::string carried;
  for (uint64_t s : {2, 3, 4, 5, 4}) carried += testing::fixed_frame(s);
  const struct {
    const char* name;
    std::vector<uint64_t> live;  // appended before the commit
    uint64_t q;
    // Counts the live survivors and the carried frames together: in the second row 5 and 6 stay
    // and 4 joins them, which makes 3.
    uint64_t kept;
    // In the second row 4 is written after 5 and 6 but comes back first, so open returns the
    // records by sequence and not by their place in the file.
    std::vector<uint64_t> after;  // sequences on reopen
  } table[] = {
      // 4 and 5 are carried (2 and 3 are committed, the second 4 is a repeat).
      {"into an empty log", {}, 3, 2, {4, 5}},
      // 5 is live already: only 4 is carried, after the live survivors.
      {"beside live frames", {5, 6}, 3, 3, {4, 5, 6}},
      {"all committed", {5, 6}, 6, 0, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("delta.log");
    {
      auto opened = open_vend(posix_file_system(), path);
      for (uint64_t s : c.live)
        ASSERT_OK(opened.log.append_fixed_record(framed_record(s)));
      auto kept = opened.log.commit_through(
          c.q, std::as_bytes(std::span(carried.data(), carried.size())));
      ASSERT_OK(kept);
      EXPECT_EQ(*kept, c.kept);
    }
    auto reopened = open_vend(posix_file_system(), path);
    EXPECT_EQ(sequences(reopened.records), c.after);
    // The carried frames must be in the live file itself. Were they found through an archive, this
    // count would be too low.
    EXPECT_EQ(reopened.log.open_report().live_records, c.after.size());
    EXPECT_EQ(reopened.log.committed_through(), c.q);
  }
}

TEST(RotatingLogCommit, SurvivorsMoveToAFreshFileAndTheOldBecomesAnArchive) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  auto opened = open_vend(posix_file_system(), path);
  RotatingLog& log = opened.log;
  for (uint64_t s = 1; s <= 10; ++s)
    ASSERT_OK(log.append_fixed_record(record(s)));
  // The archive is the old file under a new name, so these bytes must match it exactly at the end
  // of the test.
  const std::string old_bytes = read_bytes(path);
  // Opens a batch before the rotation. Its start is a position in the old file, so the commit has
  // to move it to the end of the survivors in the fresh one.
  log.begin_batch();
  const uint64_t flushes = log.flush_count();

  auto kept = log.commit_through(7);
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, 3u);
  // The frames start after 4096 bytes of header and take 52 bytes each, so three survivors end at
  // 4252.
  const uint64_t end = 4096 + 3 * 52;
  EXPECT_EQ(log.write_position(), end);
  EXPECT_EQ(log.committed_through(), 7u);
  EXPECT_EQ(log.capacity(), 1048576u);
  EXPECT_EQ(log.flush_count(), flushes + 1);
  EXPECT_EQ(log.batch_start(), end);
  // The archive is named after the commit point 7, not after 10, the last record it holds.
  EXPECT_EQ(log.archives(),
            (ArchiveList{{7, dir.file("shard.log.7.archive")}}));
  EXPECT_EQ(dir_names(dir.path()),
            (std::vector<std::string>{"shard.log", "shard.log.7.archive"}));

  const std::string live = read_bytes(path);
  EXPECT_EQ(live.size(), 1048576u);
  EXPECT_EQ(testing::header_u64(live, 16), 7u);
  // The header also stores the write position, at byte 24.
  EXPECT_EQ(testing::header_u64(live, 24), end);
  std::string survivors(3 * 52, '\0');
  // Each survivor goes to its own slot: 8 at offset 0, 9 at 52 and 10 at 104.
  for (uint64_t s = 8; s <= 10; ++s)
    encode_fixed_frame(
        reinterpret_cast<std::byte*>(survivors.data()) + (s - 8) * 52,
        record(s));
  EXPECT_EQ(live.substr(4096, 3 * 52), survivors);
  EXPECT_EQ(read_bytes(dir.file("shard.log.7.archive")), old_bytes);

  // The log goes on in the fresh file; reopening skips the archive's copies.
  ASSERT_OK(log.append_fixed_record(record(11)));
  auto reopened = open_vend(posix_file_system(), path);
  EXPECT_EQ(sequences(reopened.records), (std::vector<uint64_t>{8, 9, 10, 11}));
  // The archive holds 1 to 10, but 1 to 7 are committed and 8 to 10 are in the live file, so it
  // adds nothing.
  EXPECT_EQ(reopened.log.open_report().archive_records, 0u);
}

TEST(RotatingLogCommit, FreshFileIsExactlyAsLongAsLargeSurvivors) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  auto opened =
      RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  const std::string value(600000, 'v');
  ::testing::internal::CaptureStderr();
  for (uint64_t s = 1; s <= 3; ++s)
    ASSERT_OK(log.append_kv_record(s, 0, "k", value, 0, 0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*log.commit_through(1), 2u);
  // Each frame takes 600043 bytes, so two of them and the header need 1204182. That is more than
  // the usual 1048576, and the file gets exactly this length with no spare room.
  const uint64_t want = 4096 + 2 * (16 + 26 + 1 + 600000);
  EXPECT_EQ(log.capacity(), want);
  EXPECT_EQ(std::filesystem::file_size(path), want);
}

TEST(RotatingLogCommit, SweepKeepsEachUsesArchiveCount) {
  struct Case {
    LogUse use;
    size_t keep;
  };
  for (const Case& c :
       {Case{LogUse::kVerbEndpoints, 4}, Case{LogUse::kMemtable, 2}}) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    // The two uses store different kinds of records, so the loop below appends through this helper
    // and stays the same for both.
    auto append = [&](RotatingLog& log, uint64_t s) {
      return c.use == LogUse::kMemtable
                 ? log.append_kv_record(s, 0, "k", "v", 0, 0)
                 : log.append_fixed_record(record(s));
    };
    auto open = [&]() -> RotatingLog {
      if (c.use == LogUse::kMemtable)
        return std::move(
            RotatingLog::open_memtable_log(posix_file_system(), path, false, {})
                ->log);
      return std::move(
          RotatingLog::open_verb_endpoints_log(posix_file_system(), path)->log);
    };
    RotatingLog log = open();
    // Each commit consumes the one record just added and still rotates, so the five rounds create
    // archives 1 to 5, of which the oldest are swept.
    for (uint64_t s = 1; s <= 5; ++s) {
      ASSERT_OK(append(log, s));
      ASSERT_OK(log.commit_through(s));
    }
    ASSERT_EQ(log.archives().size(), c.keep);
    // Keeping 4 leaves archives 2 to 5, and keeping 2 leaves 4 and 5, so the oldest is 6 minus the
    // number kept.
    EXPECT_EQ(log.archives().front().sequence, 6 - c.keep);
    // The extra name is the live file.
    EXPECT_EQ(dir_names(dir.path()).size(), c.keep + 1);
  }
}

// What a crash between the two renames leaves: no live file, the whole old
// log under the archive name, and the survivors in the temporary file.
// A process stopped between the two renames of a commit through 7 leaves the
// old file (committed through 3) under its archive name and the whole fresh
// file beside it: the next open finishes the rotation, so the commit stands
// and the records at or below 7 stay consumed.
TEST(RotatingLogRecovery, CrashBetweenTheRenamesFinishesTheRotation) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  write_bytes(dir.file("shard.log.7.archive"),
              log_file(LogUse::kVerbEndpoints, 3, frames(1, 10), 1 << 20));
  write_bytes(path + ".rotate-tmp",
              log_file(LogUse::kVerbEndpoints, 7, frames(8, 10)));

  auto opened = open_vend(posix_file_system(), path);
  // The archive alone would allow records from 4 on, since its header says 3. The commit point 7
  // of the fresh file is the one that counts.
  EXPECT_EQ(sequences(opened.records), (std::vector<uint64_t>{8, 9, 10}));
  EXPECT_FALSE(opened.log.open_report().recreated);
  EXPECT_EQ(opened.log.open_report().live_records, 3u);
  // The archive also holds 8 to 10, but as the same records, so they are not returned twice.
  EXPECT_EQ(opened.log.open_report().archive_records, 0u);
  EXPECT_EQ(opened.log.committed_through(), 7u);
  EXPECT_EQ(dir_names(dir.path()),
            (std::vector<std::string>{"shard.log", "shard.log.7.archive"}));
  // The live file has its full length again, which gives later appends room.
  EXPECT_EQ(std::filesystem::file_size(path), 1048576u);
}

// A fresh file without a whole header of the log's use (a create stopped
// before its header, or another use's file) is no finished rotation: it is
// dropped and the live file is recreated from the archives.
TEST(RotatingLogRecovery, AFreshFileWithoutAWholeHeaderIsDropped) {
  // The first header is all zeros, the second is one byte short of 4096, and the third is whole
  // but belongs to another use.
  const std::string cases[] = {
      std::string(4096, '\0'),
      log_file(LogUse::kVerbEndpoints, 7, frames(8, 10)).substr(0, 4095),
      log_file(LogUse::kTombstone, 7, ""),
  };
  for (const std::string& fresh : cases) {
    TempDir dir;
    const std::string path = dir.file("shard.log");
    write_bytes(dir.file("shard.log.7.archive"),
                log_file(LogUse::kVerbEndpoints, 3, frames(1, 10), 1 << 20));
    write_bytes(path + ".rotate-tmp", fresh);

    auto opened = open_vend(posix_file_system(), path);
    std::vector<uint64_t> all(10);
    std::iota(all.begin(), all.end(), 1);
    // All ten records return, even 1 to 3, which the header of the archive marks as committed. A
    // recreated log starts from commit point 0, so consumers can see consumed records again.
    EXPECT_EQ(sequences(opened.records), all);
    EXPECT_TRUE(opened.log.open_report().recreated);
    EXPECT_EQ(opened.log.committed_through(), 0u);
    EXPECT_EQ(dir_names(dir.path()),
              (std::vector<std::string>{"shard.log", "shard.log.7.archive"}));
  }
}

TEST(RotatingLogRecovery, EachRecordIsReturnedOnce) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  const std::string nine_again =
      fixed_frame(9, 0x5A);  // same sequence, other CRC
  // The live file has 8 and 9 with commit point 7. From the archives, 5 to 7 are dropped as
  // committed, and 8 and the plain 9 as repeats. The 9 with other contents is in both archives and
  // must be returned once, which gives 8, 9, 9.
  write_bytes(path, log_file(LogUse::kVerbEndpoints, 7, frames(8, 9), 1 << 20));
  write_bytes(dir.file("shard.log.7.archive"),
              log_file(LogUse::kVerbEndpoints, 0, frames(5, 9) + nine_again));
  write_bytes(dir.file("shard.log.8.archive"),
              log_file(LogUse::kVerbEndpoints, 0, nine_again + frames(8, 8)));

  auto opened = open_vend(posix_file_system(), path);
  ASSERT_EQ(sequences(opened.records), (std::vector<uint64_t>{8, 9, 9}));
  EXPECT_EQ(opened.records[1].second_byte, 0xAB);  // the live copy first
  // The sequence alone does not make a record a repeat. A 9 with different bytes is kept, after
  // the live one.
  EXPECT_EQ(opened.records[2].second_byte, 0x5A);
  EXPECT_EQ(opened.log.open_report().live_records, 2u);
  EXPECT_EQ(opened.log.open_report().archive_records, 1u);
}

TEST(RotatingLogRecovery, UnreadableArchivesAreCountedAndSkipped) {
  std::string other_version = log_file(LogUse::kVerbEndpoints, 0, frames(3, 3));
  other_version[4] = 1;
  std::string next_zero = log_file(LogUse::kVerbEndpoints, 0, frames(6, 6));
  next_zero[24] = 0;  // raised to 4096: no frames
  struct Archive {
    uint64_t sequence;
    std::string bytes;
  };
  // An archive that cannot be read must not fail the open. Those with a foreign magic, a short
  // header or another version are counted as unreadable, while one whose write position is past
  // its end still yields its frames.
  const Archive archives[] = {
      {1, log_file(LogUse::kTombstone, 0,
                   testing::tombstone_frame(1, 1, 1))},  // magic
      {2, std::string(4095, '\0')},                      // short
      {3, other_version},
      {4, log_file(LogUse::kVerbEndpoints, 0, frames(4, 4))},
      {5, log_file(LogUse::kVerbEndpoints, 0, frames(5, 5), 0, false,
                   1 << 30)},  // next past end
      {6, next_zero},
  };
  // More than 4 archives would be swept at open; keep the six by opening a
  // fresh directory each time with four of them.
  for (size_t first : {0, 2}) {
    TempDir d;
    for (size_t i = first; i < first + 4; ++i)
      write_bytes(d.file("delta.log." + std::to_string(archives[i].sequence) +
                         ".archive"),
                  archives[i].bytes);
    auto opened = open_vend(posix_file_system(), d.file("delta.log"));
    // The first round takes archives 1 to 4, of which just the last can be read. The second takes
    // 3 to 6, where 3 is the unreadable one and 6 is readable but has no frames, so it is not
    // counted.
    if (first == 0) {
      EXPECT_EQ(sequences(opened.records), (std::vector<uint64_t>{4}));
      EXPECT_EQ(opened.log.open_report().unreadable_archives, 3u);
    } else {
      EXPECT_EQ(sequences(opened.records), (std::vector<uint64_t>{4, 5}));
      EXPECT_EQ(opened.log.open_report().unreadable_archives, 1u);
    }
  }
}

TEST(RotatingLogRecovery, MissingLiveFileIsRecreatedFromTwoArchives) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  {
    auto opened =
        RotatingLog::open_memtable_log(posix_file_system(), path, true, {});
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    for (uint64_t s = 1; s <= 6; ++s) {
      ASSERT_OK(log.append_kv_record(s, 0, "f", std::to_string(s), s, 0));
      // After record 3 the commit through 2 archives 1 to 3 and carries 3 over. After record 6 the
      // commit through 5 archives 3 to 6. Record 3 is thus in both archives and must come back
      // once.
      if (s % 3 == 0) ASSERT_OK(log.commit_through(s - 1));
    }
    ASSERT_EQ(log.archives().size(), 2u);
  }
  // The log is closed at the end of the block above, so the file is removed with no open log
  // behind it.
  std::filesystem::remove(path);
  auto opened =
      RotatingLog::open_memtable_log(posix_file_system(), path, true, {});
  ASSERT_OK(opened);
  // The archive of 5 is the whole live file of that moment, 6 included.
  EXPECT_EQ(sequences(opened->records),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(opened->log.open_report().recreated);
  EXPECT_EQ(opened->log.capacity(), 1048576u);
  EXPECT_EQ(read_bytes(path)[8], 1);  // the id space of the caller
}

// An archive cut to its frames (or left as grown when the cut is refused)
// serves both reopens: beside its live file, and alone when that is lost.
TEST(RotatingLogCommit, AnArchiveCutToItsFramesReadsTheSame) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "cut refused" : "cut");
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("shard.log");
    const std::string archive = dir.file("shard.log.4.archive");
    {
      auto opened = open_vend(fs, path);
      RotatingLog& log = opened.log;
      for (uint64_t s = 1; s <= 6; ++s)
        ASSERT_OK(log.append_fixed_record(record(s)));
      // Six frames end at 4096 + 6 * 52 = 4408, the length the archive should have after the cut.
      const uint64_t end = log.write_position();
      // The fresh file's reservation is the first length change; the cut
      // the second.
      if (refused) fs.fail(FaultOp::kSetLength, "shard.log", 2);
      auto kept = log.commit_through(4, {}, ArchiveLength::kFramesOnly);
      // A refused cut costs only disk space, so the commit still succeeds and the archive keeps
      // its full 1048576 bytes.
      ASSERT_OK(kept);
      EXPECT_EQ(*kept, 2u);
      EXPECT_EQ(std::filesystem::file_size(archive), refused ? 1048576u : end);
      EXPECT_EQ(std::filesystem::file_size(path), 1048576u);
      // This record is written after the rotation, so it exists in the live file and not in the
      // archive.
      ASSERT_OK(log.append_fixed_record(record(7)));
    }
    {
      auto reopened = open_vend(fs, path);
      EXPECT_EQ(sequences(reopened.records), (std::vector<uint64_t>{5, 6, 7}));
    }
    // Losing the live file loses record 7 and the commit point 4 with it. The archive brings back
    // 1 to 6, including the four records that were already consumed.
    std::filesystem::remove(path);
    auto recreated = open_vend(fs, path);
    EXPECT_EQ(sequences(recreated.records),
              (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(recreated.log.open_report().recreated);
  }
}

TEST(RotatingLogCommit, FailedSecondRenameIsUndone) {
  TempDir dir;
  FaultFileSystem fs;
  const std::string path = dir.file("shard.log");
  auto opened = open_vend(fs, path);
  RotatingLog& log = opened.log;
  for (uint64_t s = 1; s <= 4; ++s)
    ASSERT_OK(log.append_fixed_record(record(s)));

  fs.fail(FaultOp::kRename, "shard.log", /*nth=*/2);  // temporary -> live
  // The first rename has already moved the live file to its archive name when the second fails, so
  // the commit must rename it back before it returns.
  auto failed = log.commit_through(2);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().kind(), RotatingLogError::Kind::kIo);
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"shard.log"});
  // The commit point changes only with a finished rotation. Moving it earlier would make the log
  // treat records 1 and 2 as consumed while the file still holds them as live.
  EXPECT_EQ(log.committed_through(), 0u);
  ASSERT_OK(log.append_fixed_record(record(5)));
  // The retry succeeds and carries over 3, 4 and 5, the last of them appended after the failure.
  EXPECT_EQ(*log.commit_through(2), 3u);
  auto reopened = open_vend(fs, path);
  EXPECT_EQ(sequences(reopened.records), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(RotatingLogCommit, WhenTheUndoFailsTooTheNextOpenRecreates) {
  TempDir dir;
  FaultFileSystem fs;
  const std::string path = dir.file("shard.log");
  auto opened = open_vend(fs, path);
  RotatingLog& log = opened.log;
  for (uint64_t s = 1; s <= 4; ++s)
    ASSERT_OK(log.append_fixed_record(record(s)));
  // Rules count matching calls until one fires: these fail calls 2 and 3.
  fs.fail(FaultOp::kRename, "shard.log", 2);
  // Both rules count the first rename. The first rule fires on the second, which this rule then
  // does not count, so it reaches two on the third rename, the one meant to undo the first.
  fs.fail(FaultOp::kRename, "shard.log", 2);
  ASSERT_FALSE(log.commit_through(2).is_ok());
  ASSERT_OK(log.append_fixed_record(record(5)));  // lands in the archive file

  // No live file exists at this point, and the old file is under its archive name with all five
  // records. Records 1 and 2 are returned too, because the commit never took effect.
  auto reopened = open_vend(fs, path);
  EXPECT_EQ(sequences(reopened.records),
            (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(reopened.log.open_report().recreated);
}

TEST(RotatingLogCommit, FailureBeforeTheRenamesLeavesEverythingAsItWas) {
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kSetLength, FaultOp::kMap,
                     FaultOp::kRegionSync, FaultOp::kRename}) {
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("shard.log");
    auto opened = open_vend(fs, path);
    RotatingLog& log = opened.log;
    for (uint64_t s = 1; s <= 4; ++s)
      ASSERT_OK(log.append_fixed_record(record(s)));
    const std::string before = read_bytes(path);
    // The rename fault matches the archive name, so it hits the first rename. The other faults hit
    // the temporary file while it is being prepared, when the live file has not yet been touched.
    fs.fail(op, op == FaultOp::kRename ? "archive" : "rotate-tmp");
    ASSERT_FALSE(log.commit_through(2).is_ok()) << int(op);
    EXPECT_EQ(read_bytes(path), before) << int(op);
    // The failed commit also has to remove its temporary file. A whole one left behind could be
    // taken for an unfinished rotation at a later open.
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"shard.log"})
        << int(op);
    EXPECT_EQ(log.committed_through(), 0u);
    // The log must still accept appends after the failure, and the reopen must find this record
    // beside the four older ones.
    ASSERT_OK(log.append_fixed_record(record(5)));
    auto reopened = open_vend(fs, path);
    EXPECT_EQ(sequences(reopened.records),
              (std::vector<uint64_t>{1, 2, 3, 4, 5}))
        << int(op);
  }
}

}  // namespace rotating_log_archive_test
}  // namespace
}  // namespace tavrin::durable
