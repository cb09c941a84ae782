// Power cuts at every sync of an at-ack log that appends and commits: the
// reopened log holds every acknowledged record above the commit, each whole,
// and nothing but them and the one append in flight.
#include <set>

#include "durable/rotating_log.h"
#include "support/power_cut.h"

namespace tavrin::durable {
namespace {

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

struct Acked {
  std::set<uint64_t> records;
  uint64_t committed = 0;         // the highest commit acknowledged
  uint64_t in_flight = 0;         // the append that failed, if one did
  uint64_t commit_in_flight = 0;  // the commit that failed, if one did
};

TEST(RotatingLogPowerCut, AcknowledgedRecordsSurviveEveryCut) {
  auto work = [](FileSystem& fs, const std::string& dir) {
    Acked acked;
    auto opened = RotatingLog::open_verb_endpoints_log(fs, dir + "/v.log");
    if (!opened) return acked;
    RotatingLog& log = opened->log;
    for (uint64_t s = 1; s <= 60; ++s) {
      if (!log.append_fixed_record(record(s)).is_ok()) {
        acked.in_flight = s;
        return acked;
      }
      acked.records.insert(s);
      if (s % 20 == 0) {
        if (!log.commit_through(s - 5).is_ok()) {
          acked.commit_in_flight = s - 5;
          return acked;
        }
        acked.committed = s - 5;
      }
    }
    return acked;
  };
  auto check = [](const Acked& acked, const std::string& dir) {
    auto opened = RotatingLog::open_verb_endpoints_log(posix_file_system(),
                                                       dir + "/v.log");
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    std::set<uint64_t> present;
    for (const FixedRecord& r : opened->records) {
      EXPECT_EQ(r, record(r.sequence));
      EXPECT_TRUE(acked.records.count(r.sequence) ||
                  r.sequence == acked.in_flight)
          << "unexpected record " << r.sequence;
      EXPECT_TRUE(present.insert(r.sequence).second)
          << "duplicate " << r.sequence;
    }
    const uint64_t may_be_committed =
        std::max(acked.committed, acked.commit_in_flight);
    for (auto it = acked.records.upper_bound(may_be_committed);
         it != acked.records.end(); ++it)
      EXPECT_TRUE(present.count(*it)) << "lost " << *it;
  };
  testing::for_each_power_cut<Acked>(work, check);
}

}  // namespace
}  // namespace tavrin::durable
