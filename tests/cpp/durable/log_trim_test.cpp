/*
 * Covers cutting log and arena files down to the bytes they use, both for closed files and for a
 * log that is still open. Files are written byte by byte or through RotatingLog, trimmed, and then
 * checked by the sizes returned, the size on disk and the bytes left behind. A fault-injecting
 * file system makes single steps fail, to show which state each failure leaves and that appending
 * can go on from it. The last test covers the report rows made for archives, including one for a
 * file that is missing.
 */
#include "durable/log_trim.h"

#include <filesystem>

#include "durable/fault_file_system.h"
#include "durable/log_test_util.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace log_trim_test {

using ::tavrin::testing::TempDir;
using testing::fixed_frame;
using testing::log_file;
using testing::read_bytes;
using testing::write_bytes;

// Asks the operating system directly, so the sizes reported by a trim are checked against an
// independent source.
uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(TrimLogFile, CutsToTheNextOffset) {
  const std::string frames = fixed_frame(1) + fixed_frame(2);
  struct Case {
    const char* name;
    uint64_t length;
    uint64_t next;
    TrimSizes want;
  };
  // The cut follows the header's next offset, not the end of the two frames at 4200, and is held
  // between the 4096-byte header and the file length. So 100 is raised to 4096, and 30000 in a
  // file of 20000 leaves it whole.
  const Case cases[] = {
      {"next 10000", 1048576, 10000, {1048576, 10000}},
      {"empty log", 1048576, 4096, {1048576, 4096}},
      {"next below the header", 1048576, 100, {1048576, 4096}},
      {"next at the length", 20000, 20000, {20000, 20000}},
      {"next past the length", 20000, 30000, {20000, 20000}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("a.1.archive");
    write_bytes(path, log_file(LogUse::kVerbEndpoints, 0, frames, c.length,
                               false, c.next));
    auto sizes = trim_log_file(posix_file_system(), path);
    ASSERT_OK(sizes);
    EXPECT_EQ(*sizes, c.want) << c.name;
    EXPECT_EQ(file_size(path), c.want.after) << c.name;
  }
  // The frames below the cut are kept.
  const std::string path = dir.file("a.1.archive");
  // With no next offset given, the helper sets it to 4096 + 2 * 52 = 4200, so the trimmed file
  // must equal one built without padding.
  write_bytes(path, log_file(LogUse::kVerbEndpoints, 0, frames, 1 << 20));
  ASSERT_OK(trim_log_file(posix_file_system(), path));
  EXPECT_EQ(read_bytes(path), log_file(LogUse::kVerbEndpoints, 0, frames));
}

TEST(TrimLogFile, SmallFilesAreNotEvenOpened) {
  TempDir dir;
  FaultFileSystem fs;
  // With each open set to fail, success below proves that files no longer than the header are
  // judged by size alone.
  fs.fail_always(FaultOp::kOpen);
  for (uint64_t length : {0, 3000, 4096}) {
    const std::string path = dir.file("small");
    write_bytes(path, std::string(length, 'x'));
    auto sizes = trim_log_file(fs, path);
    ASSERT_OK(sizes);
    EXPECT_EQ(*sizes, (TrimSizes{length, length}));
  }
  auto missing = trim_log_file(fs, dir.file("gone"));
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(ShrinkArenaFile, WritesTheCapacityThenCuts) {
  TempDir dir;
  const std::string path = dir.file("base.bin");
  // Header size, slot size and the offset of the capacity field. The file holds 256 + 18 * 100 =
  // 2056 bytes.
  constexpr uint64_t H = 256, S = 18, C = 16;
  std::string arena(H + S * 100, '\x5A');
  write_bytes(path, arena);
  struct Case {
    uint64_t slots;
    TrimSizes want;
  };
  // Ten slots need 256 + 18 * 10 = 436 bytes. Requests for 100 slots or more need at least the
  // current length and must not extend the file. The real cut comes last because the cases share
  // one file.
  for (const Case& c : {Case{100, {2056, 2056}}, Case{200, {2056, 2056}},
                        Case{UINT64_MAX / 2, {2056, 2056}},  // saturates
                        Case{10, {2056, 436}}}) {
    auto sizes = shrink_arena_file(posix_file_system(), path, H, S, C, c.slots);
    ASSERT_OK(sizes);
    EXPECT_EQ(*sizes, c.want) << c.slots;
  }
  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 436u);
  EXPECT_EQ(testing::header_u64(bytes, C), 10u);
  // Apart from the 8-byte capacity at offset 16, each byte that remains must be as it was before.
  EXPECT_EQ(bytes.substr(0, 16), arena.substr(0, 16));
  EXPECT_EQ(bytes.substr(24), arena.substr(24, 436 - 24));

  // An 8-byte capacity at offset 12 would end at 20, beyond a 16-byte header, so the call is
  // refused.
  auto outside = shrink_arena_file(posix_file_system(), path, 16, S, 12, 1);
  ASSERT_FALSE(outside.is_ok());
  EXPECT_EQ(outside.error().code(), StatusCode::kInvalidArgument);
}

TEST(TrimToUsed, CutsTheOpenLogAndGrowsBackFromThere) {
  struct Case {
    const char* name;
    bool grew_before;  // high water 2 MiB: growing back prints nothing
    std::string grows_line;
  };
  for (const Case& c : {Case{"fresh", false, " GROWS 4096 -> 1052672 bytes\n"},
                        Case{"grown", true, ""}}) {
    TempDir dir;
    const std::string path = dir.file("tomb.log");
    auto opened = RotatingLog::open_tombstone_log(posix_file_system(), path);
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    if (c.grew_before) {
      ::testing::internal::CaptureStderr();
      ASSERT_OK(log.set_deferred_sync(true));
      // At 40 bytes a record, 30000 records take 1200000 bytes, more than a fresh 1 MiB file
      // holds, so the log has to grow.
      for (uint64_t s = 1; s <= 30000; ++s)
        ASSERT_OK(log.append_tombstone_record(s, 0, s, 0));
      ::testing::internal::GetCapturedStderr();
      ASSERT_OK(log.commit_through(30000));
      ASSERT_OK(log.set_deferred_sync(false));
    }
    // The log is empty again at this point, so the trim below can cut right down to the header.
    ASSERT_EQ(log.write_position(), 4096u) << c.name;
    const uint64_t before = log.capacity();
    const uint64_t all = rotating_log_flushes(), own = log.flush_count();
    auto sizes = log.trim_to_used();
    ASSERT_OK(sizes);
    EXPECT_EQ(*sizes, (TrimSizes{before, 4096})) << c.name;
    // The trim counts as one flush in the global counter but leaves the log's own count alone.
    EXPECT_EQ(rotating_log_flushes() - all, 1u);
    EXPECT_EQ(log.flush_count(), own);
    EXPECT_EQ(log.capacity(), 4096u);
    EXPECT_EQ(file_size(path), 4096u);
    // A second trim finds nothing to cut and reports equal sizes.
    EXPECT_EQ(*log.trim_to_used(), (TrimSizes{4096, 4096}));

    ::testing::internal::CaptureStderr();
    // The file is now full, so this append must grow it first, from 4096 by 1 MiB to 1052672.
    ASSERT_OK(log.append_tombstone_record(40000, 1, 7, 8));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.grows_line.empty()
                       ? ""
                       : "[tavrin] rotating log " + path + c.grows_line)
        << c.name;
    EXPECT_EQ(log.capacity(), 1052672u);
  }
}

TEST(TrimToUsed, FailureBeforeTheCutChangesNothingAfterItKeepsAShortMapping) {
  struct Case {
    FaultOp op;
    bool cut;
  };
  // The first three faults strike before the file is shortened, so its length stays 1 MiB. The
  // file sync comes after the cut, so the trim reports an error although the file is already
  // short.
  for (const Case& c :
       {Case{FaultOp::kRegionSync, false}, Case{FaultOp::kMap, false},
        Case{FaultOp::kSetLength, false}, Case{FaultOp::kFileSync, true}}) {
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.file("tomb.log");
    auto opened = RotatingLog::open_tombstone_log(fs, path);
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    ASSERT_OK(log.append_tombstone_record(1, 0, 5, 6));
    // Armed only after the log is open and holds a record, so that the fault hits the trim and not
    // the setup.
    fs.fail(c.op, "tomb.log");
    auto sizes = log.trim_to_used();
    ASSERT_FALSE(sizes.is_ok()) << int(c.op);
    // When cut, the file holds the header and one 40-byte tombstone frame.
    const uint64_t want = c.cut ? 4096 + 40 : 1048576;
    EXPECT_EQ(log.capacity(), want) << int(c.op);
    EXPECT_EQ(file_size(path), want) << int(c.op);
    // Appends go on within the file (growing it again when cut).
    ::testing::internal::CaptureStderr();
    ASSERT_OK(log.append_tombstone_record(2, 1, 5, 7));
    ::testing::internal::GetCapturedStderr();
    // Reading the file afresh shows that both records reached it, the one from before the failed
    // trim and the one after.
    auto reopened = RotatingLog::open_tombstone_log(fs, path);
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->records.size(), 2u) << int(c.op);
  }
}

TEST(TrimRows, ArchivesGetOneRowEachAndAFailureDoesNotStopTheNext) {
  TempDir dir;
  const ArchiveList archives = {{7, dir.file("d.log.7.archive")},
                                {9, dir.file("d.log.9.archive")}};
  // Only the second archive is created. The first must yield a row with a refusal and zero sizes,
  // and the second must still be trimmed.
  write_bytes(archives[1].path,
              log_file(LogUse::kVerbEndpoints, 0, fixed_frame(1), 1 << 20));
  std::vector<ArenaTrimReport> rows;
  trim_archive_rows(posix_file_system(), archives, "verb-endpoints delta",
                    &rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].arena, "verb-endpoints delta archive @7");
  EXPECT_EQ(rows[0].path, archives[0].path);
  EXPECT_EQ(rows[0].refusal,
            "the archive could not be trimmed (rotating_log I/O: No such file "
            "or directory "
            "(os error 2)) \u2014 it is unchanged");
  EXPECT_EQ(rows[0].before_bytes, 0u);
  EXPECT_EQ(rows[0].after_bytes, 0u);
  EXPECT_EQ(rows[1].arena, "verb-endpoints delta archive @9");
  EXPECT_FALSE(rows[1].refusal.has_value());
  EXPECT_EQ(rows[1].before_bytes, 1048576u);
  EXPECT_EQ(rows[1].after_bytes, 4096u + 52);

  EXPECT_EQ(trim_refusal_reason("shard log", "x"),
            "the shard log could not be trimmed (x) \u2014 it is unchanged");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, encoded as EF BF BD, so the row's path
  // is always valid text.
  EXPECT_EQ(trim_row_path("/d/\xFF.log"), "/d/\xEF\xBF\xBD.log");
}

}  // namespace log_trim_test
}  // namespace
}  // namespace tavrin::durable
