// Logs of fixed frames are verified in chunks on several threads and may be
// handed to a visitor straight from the mapping: the records, the torn tail
// and the refusals must be those of a scan frame by frame, wherever in the
// file (in which chunk) the fault lies.
#include <optional>
#include <string>
#include <vector>

#include "durable/log_test_util.h"
#include "durable/rotating_log.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_scan_test {

using ::tavrin::testing::TempDir;
using testing::fixed_frame;
using testing::log_file;
using testing::write_bytes;

// Frames enough for several chunks of the scan.
constexpr uint64_t kFrames = 40000;

struct Case {
  std::string name;
  uint64_t committed = 0;
  // The frames' sequence numbers in file order (empty: 1 to kFrames) and
  // a damaged byte.
  std::vector<uint64_t> file_sequences;
  std::optional<uint64_t> damaged;  // frame index whose CRC is flipped
  uint64_t trailing_zeros = 0;      // bytes after the frames, below `next`
  // Expected: the records' sequences in order, or a refusal.
  std::vector<uint64_t> sequences;
  uint64_t torn_tail_bytes = 0;
  std::optional<uint64_t> refused_at;  // the damaged frame's offset
  RotatingLogError::Kind refusal = RotatingLogError::Kind::kDamagedFrame;
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

std::string frames_of(const Case& c) {
  const std::vector<uint64_t> sequence =
      c.file_sequences.empty() ? range(1, kFrames) : c.file_sequences;
  std::string frames;
  frames.reserve(kFrames * kFixedFrameSize);
  for (uint64_t i = 0; i < kFrames; ++i)
    frames += fixed_frame(sequence[i], static_cast<uint8_t>(i));
  if (c.damaged)
    frames[*c.damaged * kFixedFrameSize + kFixedFrameSize - 1] ^= 1;
  return frames;
}

TEST(RotatingLogScan, ChunkedScanAndVisitorAgreeWithAFrameByFrameScan) {
  const uint64_t last = kFrames - 1;
  // Frame 25000 carries sequence 5: the list is sorted stably.
  std::vector<uint64_t> one_back = range(1, kFrames);
  one_back[25000] = 5;
  std::vector<uint64_t> one_back_sorted = range(1, kFrames);
  one_back_sorted.erase(one_back_sorted.begin() + 25000);
  one_back_sorted.insert(one_back_sorted.begin() + 5, 5);
  // The second half of the file numbered below the first: wherever the
  // chunks split the file, each half is ascending on its own.
  std::vector<uint64_t> halves = range(kFrames / 2 + 1, kFrames);
  for (uint64_t s = 1; s <= kFrames / 2; ++s) halves.push_back(s);
  const std::vector<Case> cases = {
      {"intact", 0, {}, {}, 0, range(1, kFrames), 0, {}},
      // A commit moves the frames it covers out of the live file: live
      // frames at or below the committed point mean a damaged header.
      {"committed through the middle",
       20000,
       {},
       {},
       0,
       {},
       0,
       kLogHeaderSize,
       RotatingLogError::Kind::kHeader},
      {"last frame torn",
       0,
       {},
       last,
       0,
       range(1, kFrames - 1),
       kFixedFrameSize,
       {}},
      {"zeros after the last frame", 0, {}, {}, 20, range(1, kFrames), 20, {}},
      {"damaged frame with intact frames after it",
       0,
       {},
       30000,
       0,
       {},
       0,
       kLogHeaderSize + 30000 * kFixedFrameSize},
      {"damaged first frame", 0, {}, 0, 0, {}, 0, kLogHeaderSize},
      {"one sequence that goes back",
       0,
       one_back,
       {},
       0,
       one_back_sorted,
       0,
       {}},
      {"a second half numbered below the first",
       0,
       halves,
       {},
       0,
       range(1, kFrames),
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("d.log");
    const std::string frames = frames_of(c);
    const uint64_t next = kLogHeaderSize + frames.size() + c.trailing_zeros;
    const std::string file = log_file(LogUse::kUuidToInt, c.committed, frames,
                                      next + 4096, false, next);

    write_bytes(path, file);
    auto listed = RotatingLog::open_fixed_log(posix_file_system(), path,
                                              LogUse::kUuidToInt);
    write_bytes(path, file);
    uint64_t expected_count = UINT64_MAX;
    std::vector<FixedRecord> visited;
    auto streamed = RotatingLog::open_fixed_log_visiting(
        posix_file_system(), path, LogUse::kUuidToInt,
        [&](uint64_t count) { expected_count = count; },
        [&](const FixedRecord& r) { visited.push_back(r); });

    if (c.refused_at) {
      for (const auto* opened : {&listed, &streamed}) {
        ASSERT_FALSE(opened->is_ok());
        EXPECT_EQ(opened->error().kind(), c.refusal);
        EXPECT_NE(opened->error().message().find(
                      " at offset " + std::to_string(*c.refused_at)),
                  std::string::npos)
            << opened->error().message();
      }
      EXPECT_TRUE(visited.empty());
      continue;
    }
    ASSERT_OK(listed);
    ASSERT_OK(streamed);
    std::vector<uint64_t> sequences;
    for (const FixedRecord& r : listed->records)
      sequences.push_back(r.sequence);
    EXPECT_EQ(sequences, c.sequences);
    EXPECT_EQ(listed->log.open_report().torn_tail_bytes, c.torn_tail_bytes);
    EXPECT_EQ(listed->log.open_report().live_records, c.sequences.size());
    EXPECT_EQ(listed->log.write_position(), next - c.torn_tail_bytes);
    // The visitor sees the same records, in the same order, and no list.
    EXPECT_EQ(visited, listed->records);
    EXPECT_EQ(expected_count, c.sequences.size());
    EXPECT_TRUE(streamed->records.empty());
    EXPECT_EQ(streamed->log.open_report().torn_tail_bytes, c.torn_tail_bytes);
    EXPECT_EQ(streamed->log.open_report().live_records, c.sequences.size());
    EXPECT_EQ(streamed->log.write_position(), listed->log.write_position());
  }
}

}  // namespace rotating_log_scan_test
}  // namespace
}  // namespace tavrin::durable
