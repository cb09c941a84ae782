// The mapper's maintenance over its two stores: the two rows and their
// order, a second pass while the first runs, a budget spent before the
// first build, and the status rows with their arena fields.
#include <gtest/gtest.h>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_maintenance_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;

std::vector<std::pair<std::string, std::string>> outcomes(
    const std::vector<MaintenanceReport>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MaintenanceReport& r : rows) out.emplace_back(r.store, r.outcome);
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(BinaryIdMapperMaintenance, TwoRowsUuidToIntFirstWhateverEachPassDoes) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  for (uint64_t n = 0; n < 5; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));

  EXPECT_EQ(outcomes(mapper->maintain(std::chrono::seconds(5))),
            (Rows{{"uuid_to_int", "below-threshold"},
                  {"int_to_uuid", "below-threshold"}}));
  // A budget already spent fails the uuid_to_int build before it starts;
  // the int_to_uuid pass has no budget.
  const auto spent = mapper->maintain_forced(std::chrono::nanoseconds(0));
  EXPECT_EQ(outcomes(spent),
            (Rows{{"uuid_to_int", "failed"}, {"int_to_uuid", "compacted"}}));
  EXPECT_NE(spent[0].detail.find("exceeded its 0ns wall-clock budget"),
            std::string::npos)
      << spent[0].detail;
  EXPECT_EQ(mapper->uuid_to_int().current_generation(), 0u);
  EXPECT_EQ(mapper->int_to_uuid().current_generation(), 1u);
  EXPECT_EQ(outcomes(mapper->maintain(std::chrono::seconds(5)))[0].second,
            "backing-off");

  const auto status = mapper->maintenance_status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].store, "uuid_to_int");
  EXPECT_EQ(status[0].consecutive_failures, 1u);
  EXPECT_EQ(status[0].last_pass_outcome, MaintenancePassOutcome::kFailed);
  EXPECT_EQ(status[1].store, "int_to_uuid");
  EXPECT_EQ(status[1].last_pass_outcome, MaintenancePassOutcome::kCompleted);
  for (const MaintenanceStatus& row : status)
    EXPECT_EQ(row.threshold_bytes, 8388608u);

  const auto forced = mapper->maintain_forced(std::chrono::seconds(30));
  EXPECT_EQ(outcomes(forced),
            (Rows{{"uuid_to_int", "compacted"}, {"int_to_uuid", "compacted"}}));
  EXPECT_EQ(mapper->current_generation(), 2u);
  for (uint64_t n = 0; n < 5; ++n)
    EXPECT_EQ(int_of(*mapper, uuid(n)), int64_t(n));
}

// The second call starts while the first holds the uuid_to_int pass.
TEST(BinaryIdMapperMaintenance, ASecondCallFindsTheFirstRunning) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  ASSERT_OK(mapper->get_or_assign(uuid(0)));
  std::vector<MaintenanceReport> inner;
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken && inner.empty())
      inner = mapper->maintain_forced(std::chrono::seconds(30));
  };
  mapper->uuid_to_int().set_maintenance_hooks_for_testing(hooks);
  const auto outer = mapper->maintain_forced(std::chrono::seconds(30));
  EXPECT_EQ(outcomes(inner), (Rows{{"uuid_to_int", "already-running"},
                                   {"int_to_uuid", "compacted"}}));
  EXPECT_EQ(outcomes(outer),
            (Rows{{"uuid_to_int", "compacted"}, {"int_to_uuid", "compacted"}}));
  EXPECT_EQ(mapper->uuid_to_int().current_generation(), 1u);
  EXPECT_EQ(mapper->int_to_uuid().current_generation(), 2u);
}

TEST(BinaryIdMapperMaintenance, StatusRowsCarryTheArenaFields) {
  TempDir dir;
  BinaryIdMapperParams params = small_params(dir.path(), IdSpace::kU64);
  params.int_to_uuid_size = 8388608;
  auto mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  for (uint64_t n = 0; n < 10; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));
  const auto rows = mapper->maintenance_status();
  EXPECT_EQ(rows[0].arena_reserved_bytes, uint64_t{1} << 20);
  EXPECT_EQ(rows[0].arena_needed_bytes, 8388608u);  // the planned minimum
  EXPECT_EQ(rows[1].arena_reserved_bytes, 8388608u);
  EXPECT_EQ(rows[1].arena_needed_bytes, 4096u + 48 * 10);
  for (const MaintenanceStatus& row : rows) {
    EXPECT_EQ(row.delta_bytes, 4096u + 10 * 52) << row.store;
    EXPECT_EQ(row.last_pass_outcome, MaintenancePassOutcome::kNever);
  }
}

}  // namespace binary_id_mapper_maintenance_test
}  // namespace
}  // namespace tavrin::id_mapping
