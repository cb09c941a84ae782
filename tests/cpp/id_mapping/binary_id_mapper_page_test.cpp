// Pages of get-or-assign (the batch door's path): the answers of the calls
// one by one, with each log synced once per page, and what failures and
// power cuts leave.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "durable/rotating_log.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "id_mapping/i2u_store_test_util.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "support/power_cut.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_page_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;
using Kind = BinaryIdMapperError::Kind;

std::vector<UuidBytes> uuids_of(const std::vector<uint64_t>& numbers) {
  std::vector<UuidBytes> out;
  for (uint64_t n : numbers) out.push_back(uuid(n));
  return out;
}

TEST(BinaryIdMapperPage, AnswersAsCallsOneByOneWithOneSyncPerLogPerPage) {
  struct Case {
    std::string name;
    std::vector<uint64_t> page;  // uuid numbers; 0 and 1 are minted first
    std::vector<uint64_t> ints;  // expected answers
    std::vector<uint8_t> known;  // expected "had an int before"
    uint64_t new_pairs;
  };
  const std::vector<Case> cases = {
      {"one new", {7}, {2}, {0}, 1},
      {"known, new, repeated, new",
       {1, 7, 7, 8, 0},
       {1, 2, 2, 3, 0},
       {1, 0, 1, 0, 1},
       2},
      {"only known", {0, 1, 0}, {0, 1, 0}, {1, 1, 1}, 0},
      {"empty", {}, {}, {}, 0},
  };
  std::vector<uint64_t> fifty;
  std::vector<uint64_t> fifty_ints;
  for (uint64_t n = 0; n < 50; ++n) {
    fifty.push_back(100 + n);
    fifty_ints.push_back(2 + n);
  }
  std::vector<Case> all = cases;
  all.push_back(
      {"fifty new", fifty, fifty_ints, std::vector<uint8_t>(50, 0), 50});

  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    durable::FaultFileSystem faults;
    faults.enable_power_cuts();  // counts the durability calls
    auto mapper = open_mapper(small_params(dir.path()), true, faults);
    ASSERT_TRUE(mapper);
    ASSERT_OK(mapper->get_or_assign(uuid(0)));
    ASSERT_OK(mapper->get_or_assign(uuid(1)));

    const uint64_t calls_before = faults.durability_calls();
    const uint64_t flushes_before = durable::rotating_log_flushes();
    const std::vector<UuidBytes> page = uuids_of(c.page);
    BinaryIdMapper::AssignedPage answered = mapper->get_or_assign_page(page);
    ASSERT_FALSE(answered.error) << answered.error->message();
    EXPECT_EQ(answered.done, c.page.size());
    EXPECT_EQ(answered.ints, c.ints);
    EXPECT_EQ(answered.known, c.known);
    // One sync of range and header page in each of the two logs, once for
    // the page; the logs count the flushes of the appends one by one.
    EXPECT_EQ(faults.durability_calls() - calls_before,
              c.new_pairs == 0 ? 0u : 2u);
    EXPECT_EQ(durable::rotating_log_flushes() - flushes_before,
              4 * c.new_pairs);
    EXPECT_EQ(mapper->next_int(), 2 + c.new_pairs);
    for (size_t i = 0; i < c.page.size(); ++i) {
      EXPECT_EQ(int_of(*mapper, page[i]), int64_t(c.ints[i])) << "row " << i;
      EXPECT_EQ(mapper->get_uuid(c.ints[i]), page[i]) << "row " << i;
    }
  }
}

// The first failing row ends the page; the rows before it stay answered
// and written, as the calls one by one would have left them.
TEST(BinaryIdMapperPage, StopsAtTheFirstFailingRow) {
  // The id space's ceiling: a replayed tombstone just below it.
  {
    SCOPED_TRACE("id space spent after one more int");
    TempDir dir;
    const BinaryIdMapperParams params = small_params(dir.path());
    ASSERT_TRUE(open_mapper(params, false));
    i2u_testing::append_records(
        params.int_to_uuid_path + "/delta-1.log",
        {i2u_testing::tombstone_record(1, 4294967293ull)});
    auto mapper = open_mapper(params);
    ASSERT_TRUE(mapper);
    BinaryIdMapper::AssignedPage answered =
        mapper->get_or_assign_page(uuids_of({3, 4, 3, 5}));
    ASSERT_TRUE(answered.error);
    EXPECT_EQ(answered.done, 1u);
    EXPECT_FALSE(answered.lookup_failed);
    EXPECT_EQ(answered.error->kind(), Kind::kIntOverflow);
    EXPECT_EQ(answered.ints[0], 4294967294ull);
    EXPECT_EQ(int_of(*mapper, uuid(3)), int64_t(4294967294ull));
    EXPECT_EQ(int_of(*mapper, uuid(4)), -1);
    EXPECT_EQ(int_of(*mapper, uuid(5)), -1);
    EXPECT_EQ(mapper->next_int(), 4294967295ull);
  }
  // The brake, checked per row before its lookup.
  {
    SCOPED_TRACE("write brake");
    TempDir dir;
    auto mapper = open_mapper(small_params(dir.path()));
    ASSERT_TRUE(mapper);
    ASSERT_OK(mapper->get_or_assign(uuid(0)));
    mapper->uuid_to_int().debt().consecutive_failures = 3;
    mapper->uuid_to_int().debt().delta_bytes = 67108864;
    BinaryIdMapper::AssignedPage answered =
        mapper->get_or_assign_page(uuids_of({0, 5}));
    ASSERT_TRUE(answered.error);
    EXPECT_EQ(answered.done, 0u);
    EXPECT_EQ(answered.error->kind(), Kind::kWriteBrake);
    EXPECT_EQ(mapper->next_int(), 1u);
    EXPECT_EQ(int_of(*mapper, uuid(5)), -1);
  }
}

// A page whose uuid_to_int half fails: its new pairs are torn (their
// int_to_uuid halves landed), the page fails at its first new row, and a
// retry completes every pair with the int it already holds. The half fails
// at its sync, or, for a page long enough to reach the log in one write,
// at that write.
TEST(BinaryIdMapperPage, FailedSecondHalfIsCompletedByTheRetryWithTheSameInts) {
  struct Case {
    const char* name;
    durable::FaultOp op;
    uint64_t fresh;  // new UUIDs in the page, after a known one
  };
  for (const Case& c : {Case{"sync fails", durable::FaultOp::kRegionSync, 2},
                        Case{"write fails", durable::FaultOp::kWrite, 100}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const BinaryIdMapperParams params = small_params(dir.path());
    durable::FaultFileSystem faults;
    // uuid(0), then uuid(1) .. uuid(fresh), then uuid(1) again.
    std::vector<uint64_t> numbers{0};
    for (uint64_t i = 1; i <= c.fresh; ++i) numbers.push_back(i);
    numbers.push_back(1);
    const std::vector<UuidBytes> page = uuids_of(numbers);
    {
      auto mapper = open_mapper(params, true, faults);
      ASSERT_TRUE(mapper);
      ASSERT_OK(mapper->get_or_assign(uuid(0)));  // int 0
      faults.fail(c.op, "u2i/delta");
      BinaryIdMapper::AssignedPage failed = mapper->get_or_assign_page(page);
      ASSERT_TRUE(failed.error);
      EXPECT_EQ(failed.done, 1u);  // row 0 was known
      EXPECT_EQ(failed.error->kind(), Kind::kShadowPageKv);
      EXPECT_EQ(int_of(*mapper, uuid(1)), -1);
      for (uint64_t i = 1; i <= c.fresh; ++i)
        EXPECT_EQ(mapper->get_uuid(i), uuid(i));  // the halves that landed

      BinaryIdMapper::AssignedPage retried = mapper->get_or_assign_page(page);
      ASSERT_FALSE(retried.error) << retried.error->message();
      std::vector<uint64_t> ints = numbers;
      std::vector<uint8_t> known(numbers.size(), 0);
      known.front() = known.back() = 1;
      EXPECT_EQ(retried.ints, ints);
      EXPECT_EQ(retried.known, known);
      EXPECT_EQ(mapper->next_int(), c.fresh + 1);
    }
    std::shared_ptr<BinaryIdMapper> reopened;
    const std::vector<std::string> lines =
        stderr_lines([&] { reopened = open_mapper(params); });
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(lines.empty());
    for (uint64_t i = 1; i <= c.fresh; ++i)
      EXPECT_EQ(int_of(*reopened, uuid(i)), static_cast<int64_t>(i));
    EXPECT_EQ(reopened->len(), c.fresh + 1);
  }
}

// Pages acknowledged whole survive every power cut; the page in flight
// leaves each of its new pairs whole or absent after the verified reopen.
constexpr uint64_t kPages = 4;
constexpr size_t kPageRows = 5;
using PageInts = std::array<uint64_t, kPageRows>;  // one acknowledged page

// Page p: uuid(10p) .. uuid(10p + 3), then uuid(10p) again.
std::vector<UuidBytes> page_uuids(uint64_t p) {
  return uuids_of({10 * p, 10 * p + 1, 10 * p + 2, 10 * p + 3, 10 * p});
}

TEST(BinaryIdMapperPage, AcknowledgedPagesSurviveEveryPowerCut) {
  auto work = [](durable::FileSystem& file_system, const std::string& dir,
                 const std::function<void(const PageInts&)>& ack) {
    auto opened =
        BinaryIdMapper::open_or_create(file_system, small_params(dir));
    if (!opened) return;
    for (uint64_t p = 0; p < kPages; ++p) {
      BinaryIdMapper::AssignedPage answered =
          (*opened)->get_or_assign_page(page_uuids(p));
      if (answered.error) return;
      PageInts ints;
      std::copy(answered.ints.begin(), answered.ints.end(), ints.begin());
      ack(ints);
    }
  };
  auto check = [](const std::vector<PageInts>& acked, const std::string& dir) {
    const BinaryIdMapperParams params = small_params(dir);
    std::shared_ptr<BinaryIdMapper> mapper;
    (void)stderr_lines([&] {
      auto opened = BinaryIdMapper::open_existing(fs(), params);
      if (!opened && acked.empty())
        opened = BinaryIdMapper::open_or_create(fs(), params);
      ASSERT_TRUE(opened.is_ok()) << opened.error().message();
      mapper = std::move(*opened);
    });
    ASSERT_TRUE(mapper);
    for (uint64_t p = 0; p < acked.size(); ++p) {
      const std::vector<UuidBytes> page = page_uuids(p);
      for (size_t i = 0; i < kPageRows; ++i)
        ASSERT_EQ(int_of(*mapper, page[i]), int64_t(acked[p][i]))
            << "page " << p << " row " << i;
    }
    uint64_t count = 4 * acked.size();
    if (acked.size() < kPages) {
      const std::vector<UuidBytes> page = page_uuids(acked.size());
      for (size_t i = 0; i < 4; ++i) {
        const int64_t in_flight = int_of(*mapper, page[i]);
        if (in_flight < 0) continue;
        EXPECT_EQ(mapper->get_uuid(in_flight), page[i]);
        ++count;
      }
    }
    expect_whole_pairs(*mapper, count);
  };
  ::tavrin::testing::for_each_power_cut<PageInts>(work, check);
}

}  // namespace binary_id_mapper_page_test
}  // namespace
}  // namespace tavrin::id_mapping
