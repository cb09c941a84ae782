#include "durable/rotating_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "durable/fault_file_system.h"
#include "durable/log_test_util.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_test {

using ::tavrin::testing::TempDir;
using testing::fixed_frame;
using testing::kv_frame;
using testing::log_file;
using testing::read_bytes;
using testing::write_bytes;

FixedRecord record(uint64_t sequence, uint8_t fill = 0) {
  FixedRecord r;
  r.sequence = sequence;
  r.second_byte = fill;
  r.first_field.fill(static_cast<uint8_t>(sequence));
  r.second_field.fill(fill);
  return r;
}

std::vector<uint64_t> sequences(const auto& records) {
  std::vector<uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(RotatingLogOpen, NewMemtableLogIsOneMebibyteWithAFreshHeader) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  auto opened = RotatingLog::open_memtable_log(posix_file_system(), path,
                                               /*id_space_u64=*/true, {});
  ASSERT_OK(opened);
  EXPECT_TRUE(opened->records.empty());
  const RotatingLog& log = opened->log;
  EXPECT_EQ(log.capacity(), 1048576u);
  EXPECT_EQ(log.write_position(), 4096u);
  EXPECT_EQ(log.flush_count(), 0u);
  EXPECT_EQ(log.durability(), LogDurability::kAtAck);
  EXPECT_FALSE(log.open_report().recreated);

  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 1048576u);
  EXPECT_EQ(bytes.substr(0, 4), "MMTB");
  EXPECT_EQ(load_u32(bytes.data() + 4), 2u);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes.substr(9, 7), std::string(7, '\0'));
  EXPECT_EQ(testing::header_u64(bytes, 16), 0u);
  EXPECT_EQ(testing::header_u64(bytes, 24), 4096u);
  EXPECT_FALSE(std::filesystem::exists(path + ".rotate-tmp"));
}

TEST(RotatingLogOpen, EachUseRoundTripsItsRecords) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  for (LogUse use :
       {LogUse::kUuidToInt, LogUse::kIntToUuid, LogUse::kVerbEndpoints}) {
    const std::string path = dir.file("fixed" + std::to_string(int(use)));
    {
      auto opened = RotatingLog::open_fixed_log(fs, path, use);
      ASSERT_OK(opened);
      ASSERT_OK(opened->log.append_fixed_record(record(1, 7)));
      ASSERT_OK(opened->log.append_fixed_record(record(2, 8)));
    }
    auto reopened = RotatingLog::open_fixed_log(fs, path, use);
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->records, (std::vector{record(1, 7), record(2, 8)}));
    EXPECT_EQ(read_bytes(path).substr(0, 4),
              std::string(log_use_info(use).magic.begin(),
                          log_use_info(use).magic.end()));
  }
  const std::string tomb = dir.file("tomb.log");
  {
    auto opened = RotatingLog::open_tombstone_log(fs, tomb);
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.append_tombstone_record(1, 0, 77, 3));
    ASSERT_OK(opened->log.append_tombstone_record(2, 1, 77, 4));
  }
  auto tombs = RotatingLog::open_tombstone_log(fs, tomb);
  ASSERT_OK(tombs);
  EXPECT_EQ(tombs->records,
            (std::vector<TombstoneRecord>{{1, 0, 77, 3}, {2, 1, 77, 4}}));

  const std::string kv = dir.file("kv.log");
  {
    auto opened = RotatingLog::open_memtable_log(fs, kv, false, {});
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.append_kv_record(5, 1, "name", "Ada", 9, 2));
  }
  auto kvs = RotatingLog::open_memtable_log(fs, kv, false, {});
  ASSERT_OK(kvs);
  EXPECT_EQ(kvs->records, (std::vector<KvRecord>{{5, 1, "name", "Ada", 9, 2}}));
}

TEST(RotatingLogOpen, HeaderOnlyFileIsExtendedToOneMebibyte) {
  TempDir dir;
  const std::string path = dir.file("delta.log");
  write_bytes(path, log_file(LogUse::kVerbEndpoints, 0, ""));
  ASSERT_EQ(file_size(path), 4096u);
  auto opened = RotatingLog::open_verb_endpoints_log(posix_file_system(), path);
  ASSERT_OK(opened);
  EXPECT_TRUE(opened->records.empty());
  EXPECT_EQ(file_size(path), 1048576u);
  EXPECT_EQ(opened->log.capacity(), 1048576u);
}

TEST(RotatingLogOpen, DamagedFilesAreRefusedWithTheirHeaderMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  std::string bad_version = log_file(LogUse::kMemtable, 0, "", 1 << 20);
  bad_version[4] = 9;
  const Case cases[] = {
      {"empty", "",
       "rotating_log header: file is shorter than header (0 bytes < 4096 "
       "bytes)"},
      {"100 bytes", std::string(100, 'M'),
       "rotating_log header: file is shorter than header (100 bytes < 4096 "
       "bytes)"},
      {"4095 bytes", std::string(4095, '\0'),
       "rotating_log header: file is shorter than header (4095 bytes < 4096 "
       "bytes)"},
      {"zero magic", std::string(8192, '\0'),
       "rotating_log header: bad magic: expected [77, 77, 84, 66], got [0, 0, "
       "0, 0]"},
      {"version", bad_version,
       "rotating_log header: unsupported version 9 (this build only handles "
       "version 2)"},
      {"id space", log_file(LogUse::kMemtable, 0, "", 1 << 20, /*u64=*/true),
       "rotating_log header: id_space mismatch: file has U64, caller expected "
       "U32"},
      {"next offset",
       log_file(LogUse::kMemtable, 0, "", 1 << 20, false, 1048577),
       "rotating_log header: next_offset 1048577 out of range "
       "[HEADER_SIZE..1048576]"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("shard.log");
    write_bytes(path, c.bytes);
    auto opened =
        RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
    ASSERT_FALSE(opened.is_ok()) << c.name;
    EXPECT_EQ(opened.error().kind(), RotatingLogError::Kind::kHeader) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
  }
  // A short file is extended before its header is read, even when the header
  // then fails.
  EXPECT_EQ(file_size(dir.file("shard.log")), 1048576u);
}

// A frame that the scan cannot verify ends it when nothing intact follows:
// what is left up to the next offset is torn tail.
TEST(RotatingLogOpen, ScanStopsAtATornTail) {
  const std::string f1 = fixed_frame(1), f2 = fixed_frame(2),
                    f3 = fixed_frame(3);
  std::string bad_crc = f3;
  bad_crc[30] ^= 0x40;
  struct Case {
    const char* name;
    uint64_t committed;
    std::string frames;
    uint64_t next;  // 0: end of the frames
    std::vector<uint64_t> want;
    uint64_t torn;
  };
  const Case cases[] = {
      {"intact", 0, f1 + f2 + f3, 0, {1, 2, 3}, 0},
      {"torn tail",
       0,
       f1 + f2 + f3.substr(0, 30) + std::string(22, '\0'),
       0,
       {1, 2},
       52},
      {"crc mismatch in the last frame", 0, f1 + f2 + bad_crc, 0, {1, 2}, 52},
      {"next offset past frames never written",
       0,
       f1 + f2 + std::string(3 * 52, '\0'),
       0,
       {1, 2},
       156},
      {"kind 2 in the last frame", 0, f1 + fixed_frame(2, 0xAB, 2), 0, {1}, 52},
      // Frames past the next offset were appended after the header last
      // counted any: the run of intact ones is taken.
      {"past next offset", 0, f1 + f2 + f3, 4096 + 104, {1, 2, 3}, 0},
      {"cut inside the length field",
       0,
       f1 + f2 + f3.substr(0, 10),
       0,
       {1, 2},
       10},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("delta.log");
    write_bytes(path, log_file(LogUse::kUuidToInt, c.committed, c.frames,
                               1 << 20, false, c.next));
    auto opened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                              LogUse::kUuidToInt);
    ASSERT_OK(opened);
    EXPECT_EQ(sequences(opened->records), c.want) << c.name;
    EXPECT_EQ(opened->log.open_report().torn_tail_bytes, c.torn) << c.name;
    EXPECT_EQ(opened->log.open_report().live_records, c.want.size()) << c.name;
  }
}

// The records of every use opened from `path`, by sequence, or the error.
Result<std::vector<uint64_t>, RotatingLogError> open_use(
    const std::string& path, LogUse use) {
  FileSystem& fs = posix_file_system();
  auto seqs =
      [](auto opened) -> Result<std::vector<uint64_t>, RotatingLogError> {
    if (!opened) return opened.error();
    return sequences(opened->records);
  };
  switch (use) {
    case LogUse::kMemtable:
      return seqs(RotatingLog::open_memtable_log(fs, path, false, {}));
    case LogUse::kTombstone:
      return seqs(RotatingLog::open_tombstone_log(fs, path));
    case LogUse::kVerbEndpoints:
      return seqs(RotatingLog::open_verb_endpoints_log(fs, path));
    default:
      return seqs(RotatingLog::open_fixed_log(fs, path, use));
  }
}

std::string frame_of(LogUse use, uint64_t sequence) {
  switch (use) {
    case LogUse::kMemtable:
      return kv_frame(sequence, "field", "value " + std::to_string(sequence),
                      sequence, 0);
    case LogUse::kTombstone:
      return testing::tombstone_frame(sequence, sequence, 0);
    default:
      return fixed_frame(sequence);
  }
}

// Damage in the middle of a log, with intact frames after it, is no torn
// tail: the open is refused, naming the file and the damaged frame's offset,
// and the file is left as it was. The same damage in the last frame is a
// torn tail, dropped as before.
TEST(RotatingLogOpen, DamageBeforeIntactFramesIsRefusedForEveryUse) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;  // on the frame's bytes
    std::string reason;  // "{L}": the frame's length
  };
  const Damage damages[] = {
      {"payload bit",
       [](std::string& f) { f[f.size() - 6] ^= 0x10; },
       "CRC mismatch"},
      {"length bit",
       [](std::string& f) { f[2] ^= 0x01; },
       "length {L+65536} out of range"},
      {"kind byte", [](std::string& f) { f[12] = 2; }, "kind 2 above 1"},
      {"zeroed frame",
       [](std::string& f) { std::fill(f.begin(), f.end(), '\0'); },
       "length 0 out of range"},
  };
  const LogUse uses[] = {LogUse::kMemtable, LogUse::kTombstone,
                         LogUse::kUuidToInt, LogUse::kIntToUuid,
                         LogUse::kVerbEndpoints};
  TempDir dir;
  const std::string path = dir.file("shard.log");
  for (LogUse use : uses) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + " in use " +
                   std::to_string(static_cast<int>(use)));
      std::string frames[5];
      for (uint64_t n = 0; n < 5; ++n) frames[n] = frame_of(use, n + 1);
      const uint64_t length = frames[2].size();
      std::string reason = d.reason;
      if (auto at = reason.find("{L+65536}"); at != std::string::npos)
        reason.replace(at, 9, std::to_string(length + 65536));

      // Frame 3 of 5 damaged.
      std::string middle = frames[2];
      d.apply(middle);
      const std::string body =
          frames[0] + frames[1] + middle + frames[3] + frames[4];
      const std::string file = log_file(use, 0, body, 1 << 20);
      write_bytes(path, file);
      auto refused = open_use(path, use);
      ASSERT_FALSE(refused.is_ok());
      EXPECT_EQ(refused.error().kind(), RotatingLogError::Kind::kDamagedFrame);
      const uint64_t at = 4096 + frames[0].size() + frames[1].size();
      EXPECT_EQ(refused.error().message(),
                "rotating_log damaged frame: " + path + " at offset " +
                    std::to_string(at) + ": " + reason +
                    ", yet an intact frame follows at offset " +
                    std::to_string(at + length) +
                    " below the header's next offset " +
                    std::to_string(4096 + body.size()) +
                    " — not a torn tail; refusing to drop the records after "
                    "it");
      EXPECT_TRUE(read_bytes(path) == file) << "the refused open wrote";

      // The same damage in the last frame: a torn tail.
      std::string last = frames[4];
      d.apply(last);
      write_bytes(path, log_file(use, 0,
                                 frames[0] + frames[1] + frames[2] +
                                     frames[3] + last,
                                 1 << 20));
      auto opened = open_use(path, use);
      ASSERT_OK(opened);
      EXPECT_EQ(*opened, (std::vector<uint64_t>{1, 2, 3, 4}));
    }
  }
}

// Damage that a scan could take for the end of the log, over every use: a
// zeroed page among the frames, a file cut below the header's next offset
// and a committed-through sequence that a flipped bit raised over live
// frames are refused (the file left as it was); the torn end of an append
// in flight and a committed, trimmed log without frames still open.
TEST(RotatingLogOpen, DamageThatLooksLikeAnEndIsRefusedForEveryUse) {
  constexpr uint64_t kRecords = 300;  // several pages of frames
  using Kind = RotatingLogError::Kind;
  struct Damage {
    const char* name;
    std::function<void(std::string&, uint64_t frames_end)> apply;
    std::optional<Kind> refusal;  // nullopt: opens
    uint64_t records;             // when it opens
  };
  const Damage damages[] = {
      {"zeroed page among the frames",
       [](std::string& f, uint64_t) {
         std::fill(f.begin() + 8192, f.begin() + 12288, '\0');
       },
       Kind::kDamagedFrame, 0},
      {"one flipped bit in that page",
       [](std::string& f, uint64_t) { f[8192 + 1000] ^= 0x04; },
       Kind::kDamagedFrame, 0},
      {"file cut below the next offset",
       [](std::string& f, uint64_t end) { f.resize(4096 + (end - 4096) / 2); },
       Kind::kHeader, 0},
      {"committed-through raised by a flipped bit",
       [](std::string& f, uint64_t) { f[16] ^= 0x40; },
       Kind::kHeader, 0},
      {"last frame zeroed (the append in flight)",
       [](std::string& f, uint64_t end) {
         const uint64_t last = end - (end - 4096) / kRecords;
         std::fill(f.begin() + last, f.begin() + end, '\0');
       },
       std::nullopt, kRecords - 1},
      {"committed through every record and trimmed",
       [](std::string& f, uint64_t) {
         f.resize(4096);
         store_u64(f.data() + 16, kRecords);
         store_u64(f.data() + 24, 4096);
       },
       std::nullopt, 0},
  };
  const LogUse uses[] = {LogUse::kMemtable, LogUse::kTombstone,
                         LogUse::kUuidToInt, LogUse::kIntToUuid,
                         LogUse::kVerbEndpoints};
  TempDir dir;
  const std::string path = dir.file("shard.log");
  for (LogUse use : uses) {
    std::string frames;
    for (uint64_t n = 1; n <= kRecords; ++n) frames += frame_of(use, n);
    const uint64_t frames_end = 4096 + frames.size();
    ASSERT_GT(frames_end, 12288u);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + " in use " +
                   std::to_string(static_cast<int>(use)));
      std::string file = log_file(use, 0, frames);
      d.apply(file, frames_end);
      write_bytes(path, file);
      auto opened = open_use(path, use);
      if (d.refusal) {
        ASSERT_FALSE(opened.is_ok());
        EXPECT_EQ(opened.error().kind(), *d.refusal)
            << opened.error().message();
        EXPECT_TRUE(read_bytes(path) == file) << "the refused open wrote";
      } else {
        ASSERT_OK(opened);
        EXPECT_EQ(opened->size(), d.records);
      }
    }
  }
}

// Appends the header does not count yet (deferred mode, the deferred-sync
// flag, an open batch) stay in the page cache when the process dies; the
// next open finds them past the header's next offset, and stops after the
// newest: each append zeroes the length field after its frame, so a frame
// an earlier life left there is never read.
TEST(RotatingLogOpen, UncountedAppendsSurviveTheProcess) {
  enum class Mode { kDeferred, kDeferredSync, kBatch };
  TempDir dir;
  for (Mode mode : {Mode::kDeferred, Mode::kDeferredSync, Mode::kBatch}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string path = dir.file("d" + std::to_string(int(mode)));
    // No frame counted; an older frame in the sixth slot.
    std::string old = log_file(LogUse::kVerbEndpoints, 0, "", 1 << 20);
    const std::string stale = fixed_frame(9);
    old.replace(4096 + 5 * kFixedFrameSize, stale.size(), stale);
    write_bytes(path, old);
    {
      auto opened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                                LogUse::kVerbEndpoints);
      ASSERT_OK(opened);
      ASSERT_TRUE(opened->records.empty());
      RotatingLog& log = opened->log;
      ASSERT_OK(log.append_fixed_record(record(1)));  // counted
      if (mode == Mode::kDeferred)
        ASSERT_OK(log.set_durability(LogDurability::kDeferred));
      if (mode == Mode::kDeferredSync) ASSERT_OK(log.set_deferred_sync(true));
      if (mode == Mode::kBatch) log.begin_batch();
      for (uint64_t s = 2; s <= 5; ++s)
        ASSERT_OK(log.append_fixed_record(record(s)));
    }  // dropped without a sync: what a killed process leaves
    EXPECT_EQ(testing::header_u64(read_bytes(path), 24),
              4096u + kFixedFrameSize);
    auto reopened = open_use(path, LogUse::kVerbEndpoints);
    ASSERT_OK(reopened);
    EXPECT_EQ(*reopened, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  }
}

TEST(RotatingLogOpen, NextAppendOverwritesATornFrame) {
  TempDir dir;
  const std::string path = dir.file("delta.log");
  write_bytes(path, log_file(LogUse::kIntToUuid, 0,
                             fixed_frame(1) + fixed_frame(2) +
                                 fixed_frame(3).substr(0, 40),
                             1 << 20, false, 4096 + 3 * 52));
  {
    auto opened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                              LogUse::kIntToUuid);
    ASSERT_OK(opened);
    EXPECT_EQ(opened->log.write_position(), 4096u + 104);
    EXPECT_EQ(opened->log.open_report().torn_tail_bytes, 52u);
    ASSERT_OK(opened->log.append_fixed_record(record(9)));
  }
  auto reopened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                              LogUse::kIntToUuid);
  ASSERT_OK(reopened);
  EXPECT_EQ(sequences(reopened->records), (std::vector<uint64_t>{1, 2, 9}));
  EXPECT_EQ(reopened->log.open_report().torn_tail_bytes, 0u);
}

TEST(RotatingLogOpen, RecordsComeBackSortedStablyBySequence) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  write_bytes(path, log_file(LogUse::kMemtable, 0,
                             kv_frame(3, "c", "") + kv_frame(1, "a", "x") +
                                 kv_frame(1, "a", "y") + kv_frame(2, "b", ""),
                             1 << 20));
  auto opened =
      RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
  ASSERT_OK(opened);
  ASSERT_EQ(sequences(opened->records), (std::vector<uint64_t>{1, 1, 2, 3}));
  EXPECT_EQ(opened->records[0].value, "x");
  EXPECT_EQ(opened->records[1].value, "y");
}

TEST(RotatingLogOpen, ReplayBoundDropsRecordsAboveIt) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  {
    auto opened =
        RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
    ASSERT_OK(opened);
    ASSERT_OK(opened->log.append_kv_record(1, 0, "f", "v", 10, /*second=*/5));
    ASSERT_OK(opened->log.append_kv_record(2, 0, "f", "w", 11, /*second=*/6));
    ASSERT_OK(opened->log.append_kv_record(3, 1, "f", "v", 10, /*second=*/0));
  }
  auto bounded =
      RotatingLog::open_memtable_log(posix_file_system(), path, false, 5);
  ASSERT_OK(bounded);
  EXPECT_EQ(sequences(bounded->records), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(bounded->log.open_report().live_records,
            3u);  // counted before the bound
}

TEST(RotatingLogAppend, PayloadCapIsSixteenMebibytes) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  auto opened =
      RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  const std::string value(16777216 - 26 - 1, 'v');
  ::testing::internal::CaptureStderr();
  ASSERT_OK(log.append_kv_record(1, 0, "k", value, 0, 0));
  ::testing::internal::GetCapturedStderr();
  const uint64_t position = log.write_position();
  const uint64_t capacity = log.capacity();
  const uint64_t flushes = log.flush_count();

  LogStatus st = log.append_kv_record(2, 0, "kk", value, 0, 0);
  EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kPayloadTooLarge);
  EXPECT_EQ(
      st.error().message(),
      "rotating_log: record payload too large (16777217 bytes; cap is 16 MiB)");
  EXPECT_EQ(log.write_position(), position);
  EXPECT_EQ(log.capacity(), capacity);
  EXPECT_EQ(log.flush_count(), flushes);
}

TEST(RotatingLogAppend, RecordsTheScanWouldRefuseAreNotWritten) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  const std::string kv = dir.file("shard.log");
  {
    auto opened = RotatingLog::open_memtable_log(fs, kv, false, {});
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    ASSERT_OK(log.append_kv_record(1, 0, "a", "b", 0, 0));
    const LogStatus refused[] = {
        log.append_kv_record(2, 2, "a", "b", 0, 0),
        log.append_kv_record(3, 0, "\xFF", "b", 0, 0),
        log.append_kv_record(4, 0, "a", "\xC3", 0, 0),
    };
    for (const LogStatus& st : refused)
      EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kInvalidRecord)
          << st.error().message();
    EXPECT_EQ(log.write_position(), 4096u + 16 + 28);
    ASSERT_OK(log.append_kv_record(5, 1, "c", "d", 0, 0));
  }
  auto reopened = RotatingLog::open_memtable_log(fs, kv, false, {});
  ASSERT_OK(reopened);
  EXPECT_EQ(sequences(reopened->records), (std::vector<uint64_t>{1, 5}));

  auto tomb = RotatingLog::open_tombstone_log(fs, dir.file("tomb.log"));
  ASSERT_OK(tomb);
  EXPECT_EQ(tomb->log.append_tombstone_record(1, 3, 0, 0).error().kind(),
            RotatingLogError::Kind::kInvalidRecord);
  auto fixed =
      RotatingLog::open_fixed_log(fs, dir.file("d.log"), LogUse::kUuidToInt);
  ASSERT_OK(fixed);
  FixedRecord r = record(1);
  r.kind = 2;
  EXPECT_EQ(fixed->log.append_fixed_record(r).error().kind(),
            RotatingLogError::Kind::kInvalidRecord);
  EXPECT_EQ(fixed->log.write_position(), 4096u);
}

TEST(RotatingLogAppend, FileCutUnderTheOpenLogIsRefusedWithoutTouchingIt) {
  // Someone else shortens the live file while the log has it mapped: the
  // next append must fail with an error naming the cut, not fault on the
  // mapping (SIGBUS) nor regrow the file over the lost records.
  struct Case {
    const char* name;
    uint64_t cut_to;
    LogDurability mode;
    size_t value_size;  // key/value log only: 2 MiB makes the append grow
    bool reopens;       // the records before the cut are all still there
  };
  const Case cases[] = {
      {"empty file", 0, LogDurability::kAtAck, 1, false},
      {"inside the frames", 4096 + 20, LogDurability::kDeferred, 1, false},
      {"inside the frames, growing", 4096 + 20, LogDurability::kAtAck, 2097152,
       false},
      {"last byte", 1048575, LogDurability::kDeferred, 1, true},
      {"last byte, growing", 1048575, LogDurability::kAtAck, 2097152, true},
  };
  FileSystem& fs = posix_file_system();
  // Runs `body` on the opened log of `use` (the record types differ).
  auto with_opened = [&](LogUse use, const std::string& path, auto&& body) {
    switch (use) {
      case LogUse::kMemtable: {
        auto opened = RotatingLog::open_memtable_log(fs, path, false, {});
        return body(opened);
      }
      case LogUse::kTombstone: {
        auto opened = RotatingLog::open_tombstone_log(fs, path);
        return body(opened);
      }
      default: {
        auto opened = RotatingLog::open_fixed_log(fs, path, use);
        return body(opened);
      }
    }
  };
  auto append = [](RotatingLog& log, uint64_t seq, size_t value_size) {
    switch (log.use()) {
      case LogUse::kMemtable:
        return log.append_kv_record(seq, 0, "k", std::string(value_size, 'v'),
                                    0, 0);
      case LogUse::kTombstone:
        return log.append_tombstone_record(seq, 0, seq, 0);
      default:
        return log.append_fixed_record(record(seq));
    }
  };
  for (LogUse use : {LogUse::kMemtable, LogUse::kTombstone, LogUse::kUuidToInt,
                     LogUse::kIntToUuid, LogUse::kVerbEndpoints}) {
    for (const Case& c : cases) {
      if (c.value_size > 1 && use != LogUse::kMemtable) continue;
      const std::string name =
          std::string(c.name) + " / use " + std::to_string(int(use));
      TempDir dir;
      const std::string path = dir.file("live.log");
      with_opened(use, path, [&](auto& opened) {
        ASSERT_OK(opened);
        RotatingLog& log = opened->log;
        for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_OK(append(log, seq, 1));
        ASSERT_OK(log.set_durability(c.mode));
        const uint64_t position = log.write_position();

        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.cut_to)), 0);
        ::close(fd);

        LogStatus st = append(log, 4, c.value_size);
        EXPECT_EQ(st.error().kind(), RotatingLogError::Kind::kIo) << name;
        EXPECT_EQ(st.error().message(),
                  "rotating_log I/O: " + path + ": cut to " +
                      std::to_string(c.cut_to) +
                      " bytes under the open store (expected at least "
                      "1048576)")
            << name;
        EXPECT_EQ(log.write_position(), position) << name;
        EXPECT_EQ(log.capacity(), 1048576u) << name;
        EXPECT_EQ(file_size(path), c.cut_to) << name;
        auto flushed = log.flush_pending();  // nothing of it left pending
        ASSERT_OK(flushed);
        EXPECT_EQ(*flushed, 0u) << name;
      });
      // The refused record is never replayed, and a cut that took counted
      // records is refused rather than opened as a shorter log.
      with_opened(use, path, [&](auto& reopened) {
        if (c.reopens) {
          ASSERT_OK(reopened);
          EXPECT_EQ(sequences(reopened->records),
                    (std::vector<uint64_t>{1, 2, 3}))
              << name;
        } else {
          ASSERT_FALSE(reopened) << name;
          EXPECT_EQ(reopened.error().kind(), RotatingLogError::Kind::kHeader)
              << name;
        }
      });
    }
  }
}

TEST(RotatingLogGrowth, TargetIsTheLargestOfTheThreeCandidates) {
  struct Case {
    uint64_t capacity, end, want;
  };
  const uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {MiB, MiB + 1, 2 * MiB},        // doubling
      {4096, 4096 + 52, MiB + 4096},  // capacity + 1 MiB
      {MiB, 5004112, 5 * MiB},        // end rounded up
      {MiB, 10 * MiB, 10 * MiB},      // already a multiple
      {3 * MiB, 3 * MiB + 10, 6 * MiB},
      {UINT64_MAX - 5, UINT64_MAX, UINT64_MAX},  // saturates
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_growth_target(c.capacity, c.end), c.want)
        << c.capacity << " " << c.end;
}

TEST(RotatingLogGrowth, GrowsOnceAndAnnouncesOnlyNewHighWater) {
  TempDir dir;
  const std::string path = dir.file("shard.log");
  auto opened =
      RotatingLog::open_memtable_log(posix_file_system(), path, false, {});
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  const std::string value(5000000 - 26 - 1, 'v');  // end 5,004,112

  ::testing::internal::CaptureStderr();
  ASSERT_OK(log.append_kv_record(1, 0, "k", value, 0, 0));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[tavrin] rotating log " + path + " GROWS 1048576 -> 5242880 bytes\n");
  EXPECT_EQ(log.capacity(), 5242880u);
  EXPECT_EQ(file_size(path), 5242880u);

  // After a rotation the file is 1 MiB again; growing back to the earlier
  // high water says nothing.
  auto kept = log.commit_through(1);
  ASSERT_OK(kept);
  EXPECT_EQ(log.capacity(), 1048576u);
  ::testing::internal::CaptureStderr();
  ASSERT_OK(log.append_kv_record(2, 0, "k", value, 0, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.capacity(), 5242880u);
  EXPECT_EQ(log.high_water_capacity(), 5242880u);
}

TEST(RotatingLogDurability, TextsRoundTrip) {
  EXPECT_EQ(log_durability_name(LogDurability::kAtAck), "at-ack");
  EXPECT_EQ(log_durability_name(LogDurability::kDeferred), "deferred");
  EXPECT_EQ(parse_log_durability("at-ack"), LogDurability::kAtAck);
  EXPECT_EQ(parse_log_durability("deferred"), LogDurability::kDeferred);
  for (const char* text : {"", "AtAck", "at-ack ", "Deferred", "immediate"})
    EXPECT_FALSE(parse_log_durability(text).has_value()) << text;
}

// Counts per mode: the log's own count and the process-wide one move alike.
TEST(RotatingLogDurability, FlushCountsPerMode) {
  TempDir dir;
  auto opened = RotatingLog::open_fixed_log(
      posix_file_system(), dir.file("d.log"), LogUse::kUuidToInt);
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  uint64_t seq = 0;
  auto delta = [&](auto&& step) {
    const uint64_t own = log.flush_count(), all = rotating_log_flushes();
    step();
    EXPECT_EQ(rotating_log_flushes() - all, log.flush_count() - own);
    return log.flush_count() - own;
  };

  EXPECT_EQ(delta([&] { ASSERT_OK(log.append_fixed_record(record(++seq))); }),
            2u);

  EXPECT_EQ(delta([&] {
              log.begin_batch();
              for (int i = 0; i < 100; ++i)
                ASSERT_OK(log.append_fixed_record(record(++seq)));
            }),
            0u);
  EXPECT_EQ(delta([&] { ASSERT_OK(log.sync_dirty_range()); }), 2u);
  EXPECT_FALSE(log.batch_start().has_value());
  EXPECT_EQ(delta([&] { ASSERT_OK(log.sync_dirty_range()); }), 0u);  // no batch

  ASSERT_OK(log.set_durability(LogDurability::kDeferred));
  const uint64_t deferred_from = log.write_position();
  EXPECT_EQ(delta([&] {
              for (int i = 0; i < 10; ++i)
                ASSERT_OK(log.append_fixed_record(record(++seq)));
            }),
            0u);
  EXPECT_EQ(log.pending_start(), deferred_from);
  EXPECT_EQ(delta([&] {
              auto n = log.flush_pending();
              ASSERT_OK(n);
              EXPECT_EQ(*n, 2u);
            }),
            2u);
  EXPECT_EQ(delta([&] { EXPECT_EQ(*log.flush_pending(), 0u); }), 0u);

  // A batch in deferred mode joins the pending range.
  const uint64_t batch_from = log.write_position();
  log.begin_batch();
  ASSERT_OK(log.append_fixed_record(record(++seq)));
  EXPECT_EQ(delta([&] { ASSERT_OK(log.sync_dirty_range()); }), 0u);
  EXPECT_EQ(log.pending_start(), batch_from);
  // Switching back to at-ack syncs what is pending.
  EXPECT_EQ(
      delta([&] { ASSERT_OK(log.set_durability(LogDurability::kAtAck)); }), 2u);
  EXPECT_FALSE(log.pending_start().has_value());

  // Deferred sync: nothing is synced or tracked until it is switched off.
  ASSERT_OK(log.set_deferred_sync(true));
  ASSERT_OK(log.set_durability(LogDurability::kDeferred));
  EXPECT_EQ(delta([&] {
              log.begin_batch();
              ASSERT_OK(log.append_fixed_record(record(++seq)));
              ASSERT_OK(log.sync_dirty_range());
              ASSERT_OK(log.append_fixed_record(record(++seq)));
              EXPECT_EQ(*log.flush_pending(), 0u);
            }),
            0u);
  EXPECT_FALSE(log.pending_start().has_value());
  log.begin_batch();
  EXPECT_EQ(delta([&] { ASSERT_OK(log.set_deferred_sync(false)); }), 1u);
  EXPECT_EQ(log.batch_start(), log.write_position());
}

// A batch ended as appends: one sync of its frames and the header page,
// counted as the appends would have been one by one; a failed sync takes
// every record of the batch back, so a reopening replays none of them.
TEST(RotatingLogDurability, BatchEndedAsAppendsCountsAndTakesBack) {
  struct Case {
    const char* name;
    // 0: none; 1: the batch's; 2: also the one that puts the old header back.
    int failing_syncs;
    // Counted for a batch of 3 records: 2 per record when the sync worked,
    // plus the header sync that puts the old offset back after a failure.
    uint64_t flushes;
  };
  for (const Case& c : {Case{"synced", 0, 6}, Case{"sync fails", 1, 1},
                        Case{"sync and take-back fail", 2, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem faults;
    const std::string path = dir.file("d.log");
    {
      auto opened =
          RotatingLog::open_fixed_log(faults, path, LogUse::kUuidToInt);
      ASSERT_OK(opened);
      RotatingLog& log = opened->log;
      ASSERT_OK(log.append_fixed_record(record(1)));
      const uint64_t before = log.write_position();
      const uint64_t own = log.flush_count(), all = rotating_log_flushes();
      log.begin_batch();
      for (uint64_t seq = 2; seq <= 4; ++seq)
        ASSERT_OK(log.append_fixed_record(record(seq)));
      EXPECT_TRUE(log.batch_syncs());
      for (int i = 0; i < c.failing_syncs; ++i)
        faults.fail(FaultOp::kRegionSync);
      const LogStatus st = log.sync_batch_as_appends();
      EXPECT_EQ(st.is_ok(), c.failing_syncs == 0)
          << ::tavrin::testing::error_text(st);
      EXPECT_EQ(log.flush_count() - own, c.flushes);
      EXPECT_GE(rotating_log_flushes() - all, c.flushes);
      EXPECT_FALSE(log.batch_start().has_value());
      EXPECT_EQ(log.write_position(),
                c.failing_syncs == 0 ? before + 3 * kFixedFrameSize : before);
      faults.clear();
    }
    auto reopened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                                LogUse::kUuidToInt);
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->records.size(), c.failing_syncs == 0 ? 4u : 1u);
  }

  // Not at-ack: the batch ends as sync_dirty_range ends it.
  TempDir dir;
  auto opened = RotatingLog::open_fixed_log(
      posix_file_system(), dir.file("d.log"), LogUse::kUuidToInt);
  ASSERT_OK(opened);
  RotatingLog& log = opened->log;
  ASSERT_OK(log.set_durability(LogDurability::kDeferred));
  const uint64_t from = log.write_position();
  log.begin_batch();
  ASSERT_OK(log.append_fixed_record(record(1)));
  EXPECT_FALSE(log.batch_syncs());
  const uint64_t own = log.flush_count();
  ASSERT_OK(log.sync_batch_as_appends());
  EXPECT_EQ(log.flush_count(), own);
  EXPECT_EQ(log.pending_start(), from);
}

}  // namespace rotating_log_test
}  // namespace
}  // namespace tavrin::durable

namespace tavrin::durable {
namespace {
namespace rotating_log_test {

// Appends the records of sequences [from, to] (fill s * times) to `log`
// and to `expected`.
void append_run(RotatingLog& log, uint64_t from, uint64_t to, uint64_t times,
                std::vector<FixedRecord>* expected) {
  for (uint64_t s = from; s <= to; ++s) {
    expected->push_back(record(s, static_cast<uint8_t>(s * times)));
    ASSERT_OK(log.append_fixed_record(expected->back()));
  }
}

// Giving the read pages back keeps every byte: frames written and not yet
// synced (dirty pages) included, and appends after it land where they must.
TEST(RotatingLogPages, ReleasedReadPagesKeepEveryFrame) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  const std::string path = dir.file("d.log");
  constexpr uint64_t kFirst = 3000, kAll = 3500;  // many pages of frames
  std::vector<FixedRecord> expected;
  {
    auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kUuidToInt);
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    ASSERT_OK(log.set_durability(LogDurability::kDeferred));
    ASSERT_NO_FATAL_FAILURE(append_run(log, 1, kFirst, 7, &expected));
    const std::string before = read_bytes(path);
    log.release_read_pages();  // the pages are dirty: nothing synced yet
    EXPECT_EQ(read_bytes(path), before);
    ASSERT_NO_FATAL_FAILURE(append_run(log, kFirst + 1, kAll, 7, &expected));
    ASSERT_OK(log.flush_pending());
  }
  {
    auto reopened = RotatingLog::open_fixed_log(fs, path, LogUse::kUuidToInt);
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->records, expected);
    reopened->log.release_read_pages();
    expected.push_back(record(kAll + 1, 1));
    ASSERT_OK(reopened->log.append_fixed_record(expected.back()));
  }
  auto last = RotatingLog::open_fixed_log(fs, path, LogUse::kUuidToInt);
  ASSERT_OK(last);
  EXPECT_EQ(last->records, expected);
}

// Writeback started ahead of the sync (the pages given back, their writes
// begun) changes no byte, and appends after it, into the page it left
// mapped and on, land where they must; the sync still counts as one.
TEST(RotatingLogPages, StartedWritebackKeepsEveryFrame) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  const std::string path = dir.file("w.log");
  constexpr uint64_t kFirst = 2001, kAll = 4003;  // many pages, odd ends
  std::vector<FixedRecord> expected;
  {
    auto opened = RotatingLog::open_fixed_log(fs, path, LogUse::kUuidToInt);
    ASSERT_OK(opened);
    RotatingLog& log = opened->log;
    ASSERT_OK(log.set_durability(LogDurability::kDeferred));
    for (auto [from, to] : {std::pair{uint64_t{1}, kFirst},
                            std::pair{kFirst + 1, kAll}}) {
      ASSERT_NO_FATAL_FAILURE(append_run(log, from, to, 5, &expected));
      const std::string before = read_bytes(path);
      log.start_pending_writeback();
      EXPECT_EQ(read_bytes(path), before) << "after " << to;
    }
    auto flushed = log.flush_pending();
    ASSERT_OK(flushed);
    EXPECT_EQ(*flushed, 2u);
    EXPECT_EQ(*log.flush_pending(), 0u);
    log.start_pending_writeback();  // nothing pending: nothing to do
  }
  auto reopened = RotatingLog::open_fixed_log(fs, path, LogUse::kUuidToInt);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->records, expected);
}

}  // namespace rotating_log_test
}  // namespace
}  // namespace tavrin::durable
