// Shadow generations over persistent engines: the swap's durability barrier
// (one sync per open shard log, and every acknowledged posting surviving a
// power cut), and leaving bulk-load mode when a shadow ends early.
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "durable/file_system.h"
#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/index_test_base.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/value_key.h"
#include "support/power_cut.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace shadow_generation_test {

std::string U(uint64_t n) {
  return durable::format_uuid(id_mapping::mapper_testing::uuid(n));
}

std::shared_ptr<lsm::LsmEngine> open_engine(
    const std::string& dir, durable::FileSystem* fs = nullptr,
    const lsm::LsmManifest* manifest = nullptr) {
  auto engine = lsm::LsmEngine::open(
      MetadataIndex::own_engine_config(IdSpace::kU32), dir, manifest,
      std::nullopt, lsm::LsmEngineEnv{fs, nullptr});
  EXPECT_TRUE(engine.is_ok()) << engine.error().message();
  return engine.is_ok() ? *engine : nullptr;
}

// A page of rows first..first+count-1, row i holding {"f": "v<i>"}.
void page(std::vector<std::string>& ids, std::vector<std::string>& records,
          uint64_t first, uint64_t count) {
  ids.clear();
  records.clear();
  for (uint64_t i = first; i < first + count; ++i) {
    ids.push_back(U(i));
    records.push_back("{\"metadata\":{\"f\":\"v" + std::to_string(i) + "\"}}");
  }
}

bool holds(lsm::LsmEngine& engine, uint64_t row, uint64_t n) {
  auto list = engine.snapshot()->read_posting_list(
      "f", encode_value_key(ValueKind::kString, "v" + std::to_string(row)));
  return list.is_ok() && list->contains(n);
}

class ShadowGeneration : public IndexTestBase {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_index(nullptr, "/map")); }
  void apply(uint64_t first, uint64_t count) {
    std::vector<std::string> ids, records;
    page(ids, records, first, count);
    auto r = index_->apply_canonical_page_to_shadow(ids, records);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
  void add(uint64_t e, const std::string& json) {
    auto r = index_->add_to_index(U(e), json, std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }

};

TEST_F(ShadowGeneration, SwapSyncsEachOpenShardLogOnce) {
  auto engine = open_engine(dir_.path() + "/shadow");
  ASSERT_NE(engine, nullptr);
  ASSERT_OK(index_->begin_shadow_generation(engine));
  apply(0, 4);
  apply(4, 4);
  add(100, "{\"metadata\":{\"g\":\"x\"}}");  // a dual write
  const lsm::Memtable& memtable = engine->memtable();
  ASSERT_GT(memtable.open_log_count(), 1u);
  EXPECT_EQ(memtable.log_sync_count(), 0u) << "bulk load syncs nothing";
  EXPECT_EQ(index_->shadow_log_barriers(), 0u);

  ASSERT_TRUE(index_->swap_shadow_generation().is_ok());
  EXPECT_EQ(memtable.log_sync_count(), memtable.open_log_count());
  EXPECT_EQ(index_->lsm(), engine);
  // Out of bulk load: the next write syncs its log.
  const uint64_t before = memtable.log_sync_count();
  add(101, "{\"metadata\":{\"g\":\"y\"}}");
  EXPECT_GT(memtable.log_sync_count(), before);
}

TEST_F(ShadowGeneration, LargePagesThenAPhantomScanAcrossRuns) {
  // Pages large enough that rows, shards and statistics are worked on side
  // by side, and a field of more values than one run of the phantom scan.
  ASSERT_TRUE(mapper_->set_log_durability(durable::LogDurability::kDeferred).is_ok());
  auto engine = lsm::LsmEngine::create(MetadataIndex::own_engine_config(IdSpace::kU32));
  ASSERT_OK(index_->begin_shadow_generation(engine));
  apply(0, 2500);
  apply(2500, 2500);
  ASSERT_TRUE(index_->swap_shadow_generation().is_ok());
  EXPECT_EQ(index_->fields().find("f")->values.size(), 5000u);
  for (uint64_t row : {0u, 2499u, 2500u, 4999u}) EXPECT_TRUE(holds(*engine, row, row));
  EXPECT_EQ(index_->detect_cross_bucket_phantoms(0), "[]");
  // Entity 7 also under the value of entity 4321: a bucket of another run.
  ASSERT_OK(engine->insert_one("f", encode_value_key(ValueKind::kString, "v4321"), 7));
  EXPECT_EQ(index_->detect_cross_bucket_phantoms(0),
            "[{\"field\":\"f\",\"uuid\":\"" + U(7) + "\"}]");
}

TEST_F(ShadowGeneration, StatisticsCountedAfterThePageAreSettledByEveryReader) {
  // A page's statistics are counted beside the caller, also after the call
  // returns: every reader, a dual write and the swap must wait for the
  // count (pages of many values, read the moment the call returns).
  auto engine = lsm::LsmEngine::create(MetadataIndex::own_engine_config(IdSpace::kU32));
  ASSERT_OK(index_->begin_shadow_generation(engine));
  auto counts = [&](const std::string& json) {
    auto doc = codecs::JsonDocument::parse(json);
    EXPECT_TRUE(doc.is_ok());
    return doc ? MetadataFieldIndex::from_json(*doc, doc->root()).values
               : ValueCounts();
  };
  const std::string v1 = encode_value_key(ValueKind::kString, "v1");
  // Each page brings 3000 new values of field f (and of its words).
  auto next_page = [&](uint64_t k) {
    std::vector<std::string> ids, records;
    page(ids, records, 3000 * k, 3000);
    ASSERT_TRUE(index_->apply_canonical_page_to_shadow(ids, records).is_ok());
  };
  next_page(0);
  EXPECT_EQ(counts(index_->save_shadow_field_index("f").value()).size(), 3000u);
  next_page(1);
  EXPECT_EQ(index_->shadow_stats_json().value(),
            "{\"distinctValues\":12000,\"fields\":2,\"memtableBytes\":"
            "864000,\"memtableEntries\":24000,\"postedVerbs\":0}");
  next_page(2);
  // A dual write reads and changes the statistics: the page's count comes
  // first (v1 counted once, then its entity's dual write).
  add(1, "{\"metadata\":{\"f\":\"v1\"}}");
  EXPECT_EQ(counts(index_->save_shadow_field_index("f").value())[v1], 2);
  next_page(3);
  ASSERT_TRUE(index_->swap_shadow_generation().is_ok());
  EXPECT_EQ(index_->fields().find("f")->values.size(), 12000u);
}

TEST_F(ShadowGeneration, AbortAndFailureTakeTheEngineOutOfBulkLoad) {
  {
    auto engine = open_engine(dir_.path() + "/aborted");
    ASSERT_OK(index_->begin_shadow_generation(engine));
    apply(0, 3);
    EXPECT_EQ(engine->memtable().log_sync_count(), 0u);
    EXPECT_TRUE(index_->abort_shadow_generation());
    EXPECT_EQ(engine->memtable().log_sync_count(),
              engine->memtable().open_log_count());
  }
  // One epoch left: the first dual write takes it, the second fails.
  lsm::LsmManifest manifest;
  manifest.version = lsm::kLsmManifestVersion;
  manifest.last_durable_epoch = UINT64_MAX - 2;
  auto engine = open_engine(dir_.path() + "/failed", nullptr, &manifest);
  ASSERT_NE(engine, nullptr);
  ASSERT_OK(index_->begin_shadow_generation(engine));
  add(200, "{\"metadata\":{\"g\":\"x\"}}");
  ASSERT_TRUE(index_->has_shadow());
  ASSERT_GT(engine->memtable().open_log_count(), 0u);
  EXPECT_EQ(engine->memtable().log_sync_count(), 0u);
  add(201, "{\"metadata\":{\"g\":\"y\"}}");  // the serving write stands
  EXPECT_FALSE(index_->has_shadow());
  ASSERT_TRUE(index_->shadow_failure().has_value());
  EXPECT_TRUE(index_->shadow_failure()->starts_with(
      "dual-write add for entity '" + U(201) +
      "' (int 4): shadow lsm "
      "insert_batch (dual-write add): LsmEngine: the epoch counter is "
      "exhausted"))
      << *index_->shadow_failure();
  EXPECT_EQ(engine->memtable().log_sync_count(),
            engine->memtable().open_log_count());
}

// What the power-cut child acknowledges: the swap (row = UINT64_MAX) or an
// entity indexed after it.
struct Acked {
  uint64_t row = 0;
  uint64_t entity_int = 0;
};
constexpr uint64_t kSwapped = UINT64_MAX;
constexpr uint64_t kPages = 2;
constexpr uint64_t kPageRows = 1;

TEST(ShadowGenerationPowerCut, SwappedBuildAndLaterWritesSurvive) {
  auto work = [](durable::FileSystem& fs, const std::string& dir,
                 const std::function<void(const Acked&)>& ack) {
    // Only the engine is cut; the mapper's file system models durability
    // too, so that it never waits for the disk, but is never cut.
    durable::FaultFileSystem mapper_fs;
    mapper_fs.enable_power_cuts();
    auto mapper = id_mapping::mapper_testing::open_mapper(
        id_mapping::mapper_testing::small_params(dir + "/map"), false,
        mapper_fs);
    MetadataIndex index(MetadataIndexConfig{}, IdSpace::kU32);
    if (!mapper || !index.set_id_mapper(mapper).is_ok()) return;
    auto engine = lsm::LsmEngine::open(
        MetadataIndex::own_engine_config(IdSpace::kU32), dir + "/shadow",
        nullptr, std::nullopt, lsm::LsmEngineEnv{&fs, nullptr});
    if (!engine.is_ok() || !index.begin_shadow_generation(*engine).is_ok())
      return;
    std::vector<std::string> ids, records;
    for (uint64_t first = 0; first < kPages * kPageRows; first += kPageRows) {
      page(ids, records, first, kPageRows);
      if (!index.apply_canonical_page_to_shadow(ids, records).is_ok()) return;
    }
    if (!index.swap_shadow_generation().is_ok()) return;
    ack({kSwapped, 0});
    for (uint64_t row = kPages * kPageRows; row < kPages * kPageRows + 1;
         ++row) {
      const std::string json =
          "{\"metadata\":{\"f\":\"v" + std::to_string(row) + "\"}}";
      if (!index.add_to_index(U(row), json, std::nullopt).is_ok()) return;
      auto n = index.uuid_to_int(U(row));
      if (!n.is_ok() || !n->has_value()) return;
      ack({row, **n});
    }
  };
  auto check = [](const std::vector<Acked>& acked, const std::string& dir) {
    if (acked.empty()) return;
    ASSERT_EQ(acked.front().row, kSwapped);
    auto engine = open_engine(dir + "/shadow");
    ASSERT_NE(engine, nullptr);
    // Rows were minted in order from 0 by a fresh mapper.
    for (uint64_t row = 0; row < kPages * kPageRows; ++row)
      EXPECT_TRUE(holds(*engine, row, row)) << "page row " << row;
    for (size_t i = 1; i < acked.size(); ++i)
      EXPECT_TRUE(holds(*engine, acked[i].row, acked[i].entity_int))
          << "row " << acked[i].row;
  };
  testing::for_each_power_cut<Acked>(work, check);
}

}  // namespace shadow_generation_test
}  // namespace
}  // namespace tavrin::metadata_index
