// The arena trims of the two id stores: targets, the rows of a mapper's
// trim, stores that go on after a trim (mints past the new capacity, a
// compaction, reopening), and every refusal: a build holding a base, failed
// steps before and after a cut, a failed delta log, a failed archive.
#include "durable/shadow_store/store_trim.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "durable/fault_file_system.h"
#include "durable/log_trim.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_trim_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kEio = "Input/output error (os error 5)";

TEST(IdStoreTrim, Targets) {
  const std::pair<uint64_t, uint64_t> slots[] = {
      {0, 1},
      {1, 2},
      {3, 8},
      {4, 8},
      {5, 16},
      {uint64_t{1} << 62, uint64_t{1} << 63},
      {(uint64_t{1} << 62) + 1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
  };
  for (auto [next_int, want] : slots)
    EXPECT_EQ(int_to_uuid_trim_slots(next_int), want) << next_int;

  // (allocated end, minimum, current) -> target
  const std::array<uint64_t, 4> lengths[] = {
      {21056, 21632, 8388608, 21632},    // one bucket: the minimum
      {900000, 21632, 8388608, 900000},  // the allocated buckets
      {900000, 21632, 500000, 500000},   // never longer than the file
  };
  for (const auto& c : lengths)
    EXPECT_EQ(uuid_to_int_trim_target(c[0], c[1], c[2]), c[3]);
}

// Default store sizes (8 MiB bases, 1 MiB logs) under `root`.
BinaryIdMapperParams default_params(const std::string& root, IdSpace space) {
  return BinaryIdMapperParams::for_paths(root + "/u2i", root + "/i2u", space);
}

void expect_mapped(const BinaryIdMapper& mapper, uint64_t count) {
  for (uint64_t n = 0; n < count; ++n) {
    EXPECT_EQ(int_of(mapper, uuid(n)), int64_t(n)) << n;
    EXPECT_EQ(mapper.get_uuid(n), uuid(n)) << n;
  }
  EXPECT_EQ(mapper.len(), count);
}

class TrimBySpace : public ::testing::TestWithParam<IdSpace> {};

TEST_P(TrimBySpace,
       TrimmedStoresKeepEveryMappingThroughMintsCompactionAndReopen) {
  TempDir dir;
  const BinaryIdMapperParams params = default_params(dir.path(), GetParam());
  const uint64_t u2i_min = GetParam() == IdSpace::kU64 ? 21632 : 21376;
  {
    auto mapper = open_mapper(params);
    ASSERT_TRUE(mapper);
    for (uint64_t n = 0; n < 10; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));
    const auto rows = mapper->trim_arenas();
    ASSERT_EQ(rows.size(), 4u);
    const std::pair<uint64_t, uint64_t> sizes[] = {
        {8388608, u2i_min},
        {kMiB, 4096 + 10 * 52},
        {8388608, 4120},  // the generation-0 base has watermark 0: one slot
        {kMiB, 4096 + 10 * 52}};
    const char* labels[] = {"uuid_to_int", "uuid_to_int delta", "int_to_uuid",
                            "int_to_uuid delta"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i].arena, labels[i]);
      EXPECT_FALSE(rows[i].refusal) << *rows[i].refusal;
      EXPECT_EQ(rows[i].before_bytes, sizes[i].first) << labels[i];
      EXPECT_EQ(rows[i].after_bytes, sizes[i].second) << labels[i];
    }
    EXPECT_EQ(rows[0].path, params.uuid_to_int_path + "/base-0.mkv");
    EXPECT_EQ(std::filesystem::file_size(rows[2].path), 4120u);
    const auto status = mapper->maintenance_status();
    EXPECT_EQ(status[0].arena_reserved_bytes, u2i_min);
    EXPECT_EQ(status[1].arena_reserved_bytes, 4120u);

    // Mints far past the one slot left, lookups of ints beyond it, then a
    // compaction that must grow the int_to_uuid base again.
    for (uint64_t n = 10; n < 300; ++n)
      ASSERT_OK(mapper->get_or_assign(uuid(n)));
    EXPECT_EQ(mapper->get_uuid(100000), std::nullopt);
    expect_mapped(*mapper, 300);
    const auto passes = mapper->maintain_forced(std::chrono::seconds(30));
    EXPECT_EQ(passes[0].outcome, "compacted") << passes[0].detail;
    EXPECT_EQ(passes[1].outcome, "compacted") << passes[1].detail;
    expect_mapped(*mapper, 300);
  }
  auto mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  expect_mapped(*mapper, 300);
  // The compacted base records watermark 300: 1024 slots stay.
  const auto rows = mapper->trim_arenas();
  EXPECT_EQ(rows[2].after_bytes, 4096u + 24 * 1024);
  expect_mapped(*mapper, 300);
  mapper.reset();
  mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  expect_mapped(*mapper, 300);
  ASSERT_OK(mapper->get_or_assign(uuid(300)));
}

INSTANTIATE_TEST_SUITE_P(Spaces, TrimBySpace,
                         ::testing::Values(IdSpace::kU32, IdSpace::kU64),
                         [](const auto& info) {
                           return std::string(id_space_name(info.param));
                         });

TEST(IdStoreTrim, ABaseThatAMaintenanceBuildHoldsIsRefused) {
  TempDir dir;
  const BinaryIdMapperParams params = default_params(dir.path(), IdSpace::kU32);
  auto mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  for (uint64_t n = 0; n < 5; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));

  std::vector<ArenaTrimReport> during_u2i, during_i2u;
  MaintenanceHooks u2i_hooks;
  u2i_hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken)
      during_u2i = mapper->trim_arenas();
  };
  mapper->uuid_to_int().set_maintenance_hooks_for_testing(u2i_hooks);
  MaintenanceHooks i2u_hooks;
  i2u_hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken)
      during_i2u = mapper->trim_arenas();
  };
  mapper->int_to_uuid().set_maintenance_hooks_for_testing(i2u_hooks);
  const auto passes = mapper->maintain_forced(std::chrono::seconds(30));
  EXPECT_EQ(passes[0].outcome, "compacted");
  EXPECT_EQ(passes[1].outcome, "compacted");

  ASSERT_EQ(during_u2i.size(), 4u);
  EXPECT_EQ(during_u2i[0].refusal, std::string(kBuildHoldsBaseRefusal));
  EXPECT_EQ(during_u2i[0].before_bytes, 8388608u);
  EXPECT_EQ(during_u2i[0].after_bytes, 8388608u);
  EXPECT_FALSE(during_u2i[1].refusal);  // its delta log is trimmed
  EXPECT_FALSE(during_u2i[2].refusal);  // no build holds int_to_uuid yet
  ASSERT_EQ(during_i2u.size(), 4u);
  EXPECT_FALSE(during_i2u[0].refusal);  // the uuid_to_int build is over
  EXPECT_EQ(during_i2u[2].refusal, std::string(kBuildHoldsBaseRefusal));
  EXPECT_EQ(during_i2u[2].before_bytes, 4120u);  // trimmed the first time
  expect_mapped(*mapper, 5);
}

// A mapper of 10 ints over a fault file system, and the rows of one trim
// with `op` failing on the `nth` call at a path containing `part`.
struct FaultCase {
  const char* name;
  durable::FaultOp op;
  const char* part;
  size_t row;          // the refused row
  std::string reason;  // its refusal
  uint64_t size;       // its before and after bytes
};

TEST(IdStoreTrim, FailedStepsBecomeRefusedRowsAndTheStoresGoOn) {
  const std::string u2i_io = std::string("shadow_page_mmap_kv I/O: ") + kEio;
  const FaultCase cases[] = {
      {"uuid_to_int cut", durable::FaultOp::kSetLength, "u2i/base-0.mkv", 0,
       durable::trim_refusal_reason("base", u2i_io), 8388608},
      {"uuid_to_int re-open after the cut", durable::FaultOp::kMap,
       "u2i/base-0.mkv", 0,
       durable::trim_refusal_reason(
           "base", std::string("shadow_page_mmap_kv base store: i/o: ") + kEio),
       8388608},
      {"int_to_uuid sync of the old mapping", durable::FaultOp::kRegionSync,
       "i2u/base-0.bin", 2,
       durable::trim_refusal_reason("base", std::string("i/o: ") + kEio),
       8388608},
      {"int_to_uuid cut", durable::FaultOp::kSetLength, "i2u/base-0.bin", 2,
       durable::trim_refusal_reason("base", std::string("i/o: ") + kEio),
       8388608},
      {"int_to_uuid re-open after the cut", durable::FaultOp::kMap,
       "i2u/base-0.bin", 2,
       durable::trim_refusal_reason("base", std::string("i/o: ") + kEio),
       8388608},
      {"uuid_to_int delta log", durable::FaultOp::kRegionSync,
       "u2i/delta-1.log", 1,
       durable::trim_refusal_reason("delta log",
                                    std::string("rotating_log I/O: ") + kEio),
       kMiB},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    durable::FaultFileSystem fs;
    const BinaryIdMapperParams params =
        default_params(dir.path(), IdSpace::kU32);
    {
      auto mapper = open_mapper(params, true, fs);
      ASSERT_TRUE(mapper);
      for (uint64_t n = 0; n < 10; ++n)
        ASSERT_OK(mapper->get_or_assign(uuid(n)));
      fs.fail(c.op, c.part);
      const auto rows = mapper->trim_arenas();
      ASSERT_EQ(rows.size(), 4u);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i != c.row) {
          EXPECT_FALSE(rows[i].refusal) << rows[i].arena;
          continue;
        }
        EXPECT_EQ(rows[i].refusal, c.reason);
        EXPECT_EQ(rows[i].before_bytes, c.size);
        EXPECT_EQ(rows[i].after_bytes, c.size);
      }
      // The store serves on, also for ints that a shorter file no longer
      // holds, and takes new mints.
      expect_mapped(*mapper, 10);
      for (uint64_t far : {uint64_t{64}, uint64_t{5000}, uint64_t{349353}})
        EXPECT_EQ(mapper->get_uuid(far), std::nullopt);
      EXPECT_EQ(int_of(*mapper, uuid(1000)), -1);
      ASSERT_OK(mapper->get_or_assign(uuid(10)));
      // A second trim finishes the work.
      for (const ArenaTrimReport& row : mapper->trim_arenas())
        EXPECT_FALSE(row.refusal) << row.arena << ": " << *row.refusal;
      expect_mapped(*mapper, 11);
    }
    auto reopened = open_mapper(params);
    ASSERT_TRUE(reopened);
    expect_mapped(*reopened, 11);
  }
}

// An archive beside each delta log: a copy of the live log under an archive
// name, as an interrupted rotation leaves one.
TEST(IdStoreTrim, ArchivesAreTrimmedAfterTheirLogAndNotAfterAFailedOne) {
  TempDir dir;
  const BinaryIdMapperParams params = default_params(dir.path(), IdSpace::kU32);
  {
    auto mapper = open_mapper(params);
    ASSERT_TRUE(mapper);
    for (uint64_t n = 0; n < 3; ++n) ASSERT_OK(mapper->get_or_assign(uuid(n)));
  }
  for (const std::string& store :
       {params.uuid_to_int_path, params.int_to_uuid_path})
    std::filesystem::copy_file(store + "/delta-1.log",
                               store + "/delta-1.log.7.archive");

  durable::FaultFileSystem fs;
  auto mapper = open_mapper(params, true, fs);
  ASSERT_TRUE(mapper);
  expect_mapped(*mapper, 3);
  // The uuid_to_int log fails: no archive row for it; the int_to_uuid
  // archive fails alone.
  fs.fail(durable::FaultOp::kRegionSync, "u2i/delta-1.log");
  fs.fail(durable::FaultOp::kSetLength, "i2u/delta-1.log.7.archive");
  auto rows = mapper->trim_arenas();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].arena, "uuid_to_int delta");
  EXPECT_TRUE(rows[1].refusal);
  EXPECT_EQ(rows[2].arena, "int_to_uuid");
  EXPECT_EQ(rows[4].arena, "int_to_uuid delta archive @7");
  EXPECT_EQ(rows[4].path, params.int_to_uuid_path + "/delta-1.log.7.archive");
  EXPECT_EQ(rows[4].refusal,
            durable::trim_refusal_reason(
                "archive", std::string("rotating_log I/O: ") + kEio));
  EXPECT_EQ(rows[4].before_bytes, kMiB);

  rows = mapper->trim_arenas();
  ASSERT_EQ(rows.size(), 6u);
  const char* labels[] = {
      "uuid_to_int", "uuid_to_int delta", "uuid_to_int delta archive @7",
      "int_to_uuid", "int_to_uuid delta", "int_to_uuid delta archive @7"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].arena, labels[i]);
    EXPECT_FALSE(rows[i].refusal) << labels[i] << ": " << *rows[i].refusal;
  }
  EXPECT_EQ(rows[2].before_bytes, kMiB);
  EXPECT_EQ(rows[2].after_bytes, 4096u + 3 * 52);
  mapper.reset();
  mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  expect_mapped(*mapper, 3);
}

}  // namespace id_store_trim_test
}  // namespace
}  // namespace tavrin::id_mapping
