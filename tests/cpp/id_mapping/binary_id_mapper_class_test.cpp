// The native side of NativeBinaryIdMapper where JavaScript cannot reach:
// the options turned into open parameters, failed syncs of flush and of a
// durability switch, the id space's ceiling through the single-row and
// batch doors, and pins while the stores' generations differ.
#include "id_mapping/mapper/binary_id_mapper_class.h"

#include <gtest/gtest.h>

#include "durable/fault_file_system.h"
#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "id_mapping/i2u_store_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_class_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;

constexpr const char* kEio = "Input/output error (os error 5)";

std::unique_ptr<BinaryIdMapperClass> open_class(
    const BinaryIdMapperParams& params,
    durable::FileSystem& file_system = fs()) {
  auto opened = BinaryIdMapperClass::open_existing(file_system, params);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  return opened.is_ok() ? std::move(*opened) : nullptr;
}

TEST(BinaryIdMapperClass, OptionsBecomeOpenParameters) {
  BinaryIdMapperConfig config{"u", "i", {}, {}, {}, {}, {}};
  auto defaults = binary_id_mapper_params(config);
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->uuid_to_int_path, "u");
  EXPECT_EQ(defaults->int_to_uuid_path, "i");
  EXPECT_EQ(defaults->int_to_uuid_size, 8388608u);
  EXPECT_EQ(defaults->uuid_to_int_size, 8388608u);
  EXPECT_EQ(defaults->key_size, 16u);
  EXPECT_EQ(defaults->value_size, 8u);
  EXPECT_EQ(defaults->bucket_capacity, 16u);
  EXPECT_EQ(defaults->max_global_depth, 12u);
  EXPECT_EQ(defaults->id_space, IdSpace::kU64);

  config.int_to_uuid_size = BigIntArg{false, 5000};
  config.uuid_to_int_size = BigIntArg{false, 1 << 20};
  config.bucket_capacity = 0;  // the store checks the limits
  config.max_global_depth = 40;
  config.id_space = "U32";
  auto given = binary_id_mapper_params(config);
  ASSERT_OK(given);
  EXPECT_EQ(given->int_to_uuid_size, 5000u);
  EXPECT_EQ(given->uuid_to_int_size, uint64_t{1} << 20);
  EXPECT_EQ(given->bucket_capacity, 0u);
  EXPECT_EQ(given->max_global_depth, 40u);
  EXPECT_EQ(given->id_space, IdSpace::kU32);
  EXPECT_EQ(given->value_size, 4u);

  struct Case {
    BinaryIdMapperConfig config;
    const char* message;
  };
  const Case refused[] = {
      {{"u", "i", BigIntArg{true, 1}, BigIntArg{true, 1}, {}, {}, "x"},
       "BigInt must be non-negative"},
      {{"u", "i", {}, BigIntArg{true, 0}, {}, {}, "x"},
       "BigInt must be non-negative"},
      {{"u", "i", {}, {}, {}, {}, "u16"},
       "idSpace must be \"u32\" or \"u64\", got \"u16\""},
      {{"u", "i", {}, {}, {}, {}, ""},
       "idSpace must be \"u32\" or \"u64\", got \"\""},
  };
  for (const Case& c : refused) {
    auto r = binary_id_mapper_params(c.config);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BinaryIdMapperClass, AFailedFlushKeepsWhatIsPending) {
  TempDir dir;
  durable::FaultFileSystem faults;
  auto m = open_class(small_params(dir.path()), faults);
  ASSERT_TRUE(m);
  ASSERT_OK(m->set_log_durability("deferred"));
  ASSERT_OK(m->get_or_assign(uuid(0)));
  faults.fail(durable::FaultOp::kRegionSync, "u2i/delta-1.log");
  Status failed = m->flush();
  EXPECT_EQ(failed.message(), std::string("flush failed: ") + kEio);
  // The two logs are synced together: the one whose sync failed keeps its
  // range pending, the other's range is durable.
  auto synced = m->mapper()->flush();
  ASSERT_OK(synced);
  EXPECT_EQ(*synced, 2u) << "only uuid_to_int still had its range pending";
  auto again = m->mapper()->flush();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);
}

TEST(BinaryIdMapperClass, AFailedSwitchLeavesEachStoresModesInAgreement) {
  struct Case {
    const char* path;
    std::string message;
    bool u2i_switched;
  };
  const Case cases[] = {
      {"u2i/delta-1.log",
       std::string("setLogDurability failed: shadow-page kv: "
                   "shadow_page_mmap_kv delta log: rotating_log I/O: ") +
           kEio,
       false},
      {"i2u/delta-1.log",
       std::string("setLogDurability failed: shadow-page i2u: "
                   "shadow_page_i2u_store delta log: rotating_log I/O: ") +
           kEio,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    durable::FaultFileSystem faults;
    auto m = open_class(small_params(dir.path()), faults);
    ASSERT_TRUE(m);
    ASSERT_OK(m->set_log_durability("deferred"));
    ASSERT_OK(m->get_or_assign(uuid(0)));
    faults.fail(durable::FaultOp::kRegionSync, c.path);
    EXPECT_EQ(m->set_log_durability("at-ack").message(), c.message);
    const ShadowPageMmapKv& u2i = m->mapper()->uuid_to_int();
    const ShadowPageI2uStore& i2u = m->mapper()->int_to_uuid();
    // The current log and the logs a compaction creates next agree.
    EXPECT_EQ(u2i.durability() == durable::LogDurability::kAtAck,
              c.u2i_switched);
    EXPECT_EQ(u2i.future_logs_deferred(), !c.u2i_switched);
    EXPECT_EQ(i2u.durability(), durable::LogDurability::kDeferred);
    EXPECT_TRUE(i2u.future_logs_deferred());
    ASSERT_OK(m->set_log_durability("at-ack"));
    EXPECT_FALSE(u2i.future_logs_deferred());
    EXPECT_FALSE(i2u.future_logs_deferred());
  }
}

// The watermark raised next to the U32 ceiling by one crafted int_to_uuid
// tombstone record.
TEST(BinaryIdMapperClass, TheCeilingThroughBothDoors) {
  TempDir dir;
  const BinaryIdMapperParams params = small_params(dir.path(), IdSpace::kU32);
  ASSERT_TRUE(open_mapper(params, false));
  i2u_testing::append_records(params.int_to_uuid_path + "/delta-1.log",
                              {i2u_testing::tombstone_record(1, 4294967293)});
  auto m = open_class(params);
  ASSERT_TRUE(m);
  const std::string texts[] = {durable::format_uuid(uuid(1)),
                               durable::format_uuid(uuid(2)),
                               durable::format_uuid(uuid(3))};
  auto page = m->mapper_get_int_batch(texts, /*mint=*/true);
  ASSERT_FALSE(page.is_ok());
  EXPECT_EQ(page.error().message(),
            "mapperGetIntBatch: get_or_assign failed at index 1 (" + texts[1] +
                ") — int overflow: assigned more than 4294967294 ints. "
                "Indices before this one are already minted.");
  const BatchCounters& counters = m->mapper_batch_counters();
  EXPECT_EQ(
      counters.pages.load() + counters.rows.load() + counters.refused.load(),
      0u);
  auto first = m->get_int(uuid(1));
  ASSERT_OK(first);
  EXPECT_EQ(*first, 4294967294u);  // index 0 kept its int

  auto refused = m->get_or_assign(uuid(9));
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "get_or_assign failed: int overflow: assigned more than "
            "4294967294 ints");
  auto watermark = m->next_int();
  ASSERT_OK(watermark);
  EXPECT_EQ(*watermark, 4294967295u);
  const BinaryIdMapperDiagnosticsRow d = m->diagnostics();
  EXPECT_EQ(d.next_int, 4294967295u);
  EXPECT_EQ(d.size, 1u);
}

TEST(BinaryIdMapperClass, PinsWhileTheStoresGenerationsDiffer) {
  TempDir dir;
  auto m = open_class(small_params(dir.path()));
  ASSERT_TRUE(m);
  ASSERT_OK(m->get_or_assign(uuid(0)));
  ASSERT_OK(m->mapper()->uuid_to_int().maintain(std::chrono::seconds(30),
                                                /*force=*/true));
  EXPECT_EQ(m->current_generation(), 1u);
  auto refused = m->pin(BigIntArg{false, m->current_generation()});
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "pin(1) failed: inconsistency at open: pin int_to_uuid: "
            "shadow_page_i2u_store invariant: pin: requested generation 1 > "
            "current generation 0 (no such state exists in this store)");
  EXPECT_EQ(m->min_pinned_generation(), std::nullopt)
      << "the uuid_to_int pin taken on the way was released";

  auto pin = m->pin(BigIntArg{false, 0});
  ASSERT_OK(pin);
  EXPECT_EQ(m->min_pinned_generation(), 0u);
  auto as_of = m->get_int_at_generation(uuid(0), BigIntArg{false, 0});
  ASSERT_OK(as_of);
  EXPECT_EQ(*as_of, 0u);
  (*pin)->release();
  EXPECT_EQ(m->min_pinned_generation(), std::nullopt);
}

}  // namespace binary_id_mapper_class_test
}  // namespace
}  // namespace tavrin::id_mapping
