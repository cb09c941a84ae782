// Power cuts at every sync of an at-ack log that appends and commits, before
// the sync or in its middle: the reopened log holds every acknowledged
// record above the commit, each whole, and nothing but them and the append
// in flight.
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "durable/rotating_log.h"
#include "support/power_cut.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_power_cut_test {

FixedRecord record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.kind = sequence & 1;
  for (int i = 0; i < 16; ++i) {
    r.first_field[i] = static_cast<uint8_t>(sequence * 31 + i);
    r.second_field[i] = static_cast<uint8_t>(~sequence + i);
  }
  return r;
}

// The logs the tests append to: "VEND" with 52-byte frames, and "MMTB" with
// values of several lengths, so that frames cross pages, and one covers a
// page whole.
struct FixedLog {
  static auto open(FileSystem& fs, const std::string& path) {
    return RotatingLog::open_verb_endpoints_log(fs, path);
  }
  static FixedRecord record(uint64_t sequence) {
    return rotating_log_power_cut_test::record(sequence);
  }
  static LogStatus append(RotatingLog& log, uint64_t sequence) {
    return log.append_fixed_record(record(sequence));
  }
};

struct KvLog {
  static auto open(FileSystem& fs, const std::string& path) {
    return RotatingLog::open_memtable_log(fs, path, false, std::nullopt);
  }
  static KvRecord record(uint64_t sequence) {
    static constexpr size_t kValueSizes[] = {10, 3000, 2000, 6000,
                                             30, 4100, 9000};
    KvRecord r;
    r.sequence = sequence;
    r.kind = sequence & 1;
    r.key = "k" + std::to_string(sequence);
    r.value = std::string(kValueSizes[(sequence - 1) % std::size(kValueSizes)],
                          static_cast<char>('a' + sequence % 26));
    r.first = sequence * 7;
    r.second = sequence * 11;
    return r;
  }
  static LogStatus append(RotatingLog& log, uint64_t sequence) {
    const KvRecord r = record(sequence);
    return log.append_kv_record(r.sequence, r.kind, r.key, r.value, r.first,
                                r.second);
  }
};

// Reopens the log at `path` and checks that it holds the records 1..n, each
// whole, in order; returns n (0 after a failed check).
template <class Log = FixedLog>
uint64_t reopened_prefix(const std::string& path) {
  auto opened = Log::open(posix_file_system(), path);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  if (!opened) return 0;
  uint64_t expect = 1;
  for (const auto& r : opened->records) {
    EXPECT_EQ(r.sequence, expect) << "records form a prefix";
    EXPECT_TRUE(r == Log::record(r.sequence)) << "record " << r.sequence;
    if (r.sequence != expect) return 0;
    ++expect;
  }
  return expect - 1;
}

// After a cut left the records 1..`held` at `path`: an at-ack append of the
// next record works, and a power cut right after it keeps it.
template <class Log>
void next_append_survives(const std::string& path, uint64_t held) {
  {
    FaultFileSystem fs;
    fs.enable_power_cuts();
    auto opened = Log::open(fs, path);
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    const LogStatus appended = Log::append(opened->log, held + 1);
    ASSERT_OK(appended);
    ASSERT_TRUE(fs.power_cut().is_ok());
  }
  EXPECT_EQ(reopened_prefix<Log>(path), held + 1) << "the next append";
}

// Acknowledgements: an appended sequence, or a commit (kCommit + q).
constexpr uint64_t kCommit = uint64_t{1} << 63;
constexpr uint64_t kAppends = 60;

TEST(RotatingLogPowerCut, AcknowledgedRecordsSurviveEveryCut) {
  auto work = [](FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    auto opened = RotatingLog::open_verb_endpoints_log(fs, dir + "/v.log");
    if (!opened) return;
    RotatingLog& log = opened->log;
    for (uint64_t s = 1; s <= kAppends; ++s) {
      if (!log.append_fixed_record(record(s)).is_ok()) return;
      ack(s);
      if (s % 20 == 0) {
        if (!log.commit_through(s - 5).is_ok()) return;
        ack(kCommit + s - 5);
      }
    }
  };
  auto check = [](const std::vector<uint64_t>& acks, const std::string& dir) {
    std::set<uint64_t> acked;
    uint64_t committed = 0;
    for (uint64_t a : acks) {
      if (a & kCommit) {
        committed = a - kCommit;
      } else {
        acked.insert(a);
      }
    }
    // The call in flight: the next append, or the commit after a 20th.
    const uint64_t newest = acked.empty() ? 0 : *acked.rbegin();
    const bool commit_in_flight =
        newest % 20 == 0 && newest > 0 && committed != newest - 5;
    const uint64_t in_flight = commit_in_flight ? 0 : newest + 1;
    const uint64_t may_be_committed = commit_in_flight ? newest - 5 : committed;

    auto opened = RotatingLog::open_verb_endpoints_log(posix_file_system(),
                                                       dir + "/v.log");
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    std::set<uint64_t> present;
    for (const FixedRecord& r : opened->records) {
      EXPECT_EQ(r, record(r.sequence));
      EXPECT_TRUE(acked.count(r.sequence) || r.sequence == in_flight)
          << "unexpected record " << r.sequence;
      EXPECT_TRUE(present.insert(r.sequence).second)
          << "duplicate " << r.sequence;
    }
    for (auto it = acked.upper_bound(may_be_committed); it != acked.end(); ++it)
      EXPECT_TRUE(present.count(*it)) << "lost " << *it;
  };
  testing::for_each_power_cut<uint64_t>(work, check);
}

// Deferred appends after a flush, then a cut that keeps a random subset of
// the unflushed pages (the kernel writes dirty pages back in no set order):
// the open holds every flushed record, returns a prefix of the appends, and
// never refuses the log for a gap the writeback left in its unflushed tail.
TEST(RotatingLogPowerCut, DeferredTailWithWritebackGapsOpens) {
  constexpr uint64_t kFlushed = 100;
  constexpr uint64_t kUnflushed = 400;  // several pages
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("writeback seed " + std::to_string(seed));
    testing::TempDir dir;
    const std::string path = dir.path() + "/v.log";
    {
      FaultFileSystem fs;
      fs.enable_power_cuts();
      auto opened = RotatingLog::open_verb_endpoints_log(fs, path);
      ASSERT_TRUE(opened.is_ok()) << opened.error().message();
      RotatingLog& log = opened->log;
      ASSERT_TRUE(log.set_durability(LogDurability::kDeferred).is_ok());
      for (uint64_t s = 1; s <= kFlushed + kUnflushed; ++s) {
        ASSERT_TRUE(log.append_fixed_record(record(s)).is_ok());
        if (s == kFlushed) {
          ASSERT_TRUE(log.flush_pending().is_ok());
        }
      }
      ASSERT_TRUE(fs.power_cut(seed).is_ok());
    }
    const uint64_t held = reopened_prefix(path);
    EXPECT_GE(held, kFlushed) << "flushed records lost";
  }
}

// At-ack batches of several sizes, each synced as its appends would be
// (range, then header page): a cut at any sync keeps every record of every
// acknowledged batch, in order, and of the batch in flight at most a prefix.
TEST(RotatingLogPowerCut, AtAckBatchesSurviveEveryCut) {
  constexpr uint64_t kBatches[] = {1, 3, 17, 90, 2, 40};  // 90: across a page
  auto work = [&](FileSystem& fs, const std::string& dir,
                  const std::function<void(const uint64_t&)>& ack) {
    auto opened = RotatingLog::open_verb_endpoints_log(fs, dir + "/v.log");
    if (!opened) return;
    RotatingLog& log = opened->log;
    uint64_t s = 0;
    for (uint64_t size : kBatches) {
      log.begin_batch();
      for (uint64_t i = 0; i < size; ++i)
        if (!log.append_fixed_record(record(++s)).is_ok()) return;
      if (!log.sync_batch_as_appends().is_ok()) return;
      ack(s);  // every record up to s is durable
    }
  };
  auto check = [&](const std::vector<uint64_t>& acks, const std::string& dir) {
    const uint64_t acked = acks.empty() ? 0 : acks.back();
    uint64_t in_flight_end = acked;  // the batch after the last acknowledged
    uint64_t total = 0;
    for (uint64_t size : kBatches) {
      total += size;
      if (total > acked) {
        in_flight_end = total;
        break;
      }
    }
    const uint64_t held = reopened_prefix(dir + "/v.log");
    EXPECT_GE(held, acked) << "acknowledged records lost";
    EXPECT_LE(held, in_flight_end) << "records never appended";
    next_append_survives<FixedLog>(dir + "/v.log", held);
  };
  testing::for_each_power_cut<uint64_t>(work, check);
  testing::for_each_torn_sync<uint64_t>(work, check);
}

// At-ack appends, each synced with the header page in one sync: a cut in
// the middle of any sync, keeping any subset of the pages it writes (header
// alone, frame alone, part of a frame that crosses pages, all, none), keeps
// every acknowledged record, adds at most the one in flight, and leaves a
// log whose next append works and survives.
TEST(RotatingLogPowerCut, AtAckAppendsSurviveACutInsideEverySync) {
  constexpr uint64_t kRecords = 7;
  auto work = [](FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    auto opened = KvLog::open(fs, dir + "/m.log");
    if (!opened) return;
    for (uint64_t s = 1; s <= kRecords; ++s) {
      if (!KvLog::append(opened->log, s).is_ok()) return;
      ack(s);
    }
  };
  auto check = [](const std::vector<uint64_t>& acks, const std::string& dir) {
    const uint64_t acked = acks.empty() ? 0 : acks.back();
    const uint64_t held = reopened_prefix<KvLog>(dir + "/m.log");
    EXPECT_GE(held, acked) << "acknowledged records lost";
    EXPECT_LE(held, acked + 1) << "records never appended";
    next_append_survives<KvLog>(dir + "/m.log", held);
  };
  testing::for_each_torn_sync<uint64_t>(work, check);
}

}  // namespace rotating_log_power_cut_test
}  // namespace
}  // namespace tavrin::durable
