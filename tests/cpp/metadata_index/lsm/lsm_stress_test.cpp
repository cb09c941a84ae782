/*
 * Runs the stress workloads against real engines and checks the counts, errors and files they
 * leave behind. The first test passes one engine through four workloads in turn, so each starts
 * from the entries and byte limit the previous one left. The second checks that refused arguments
 * leave the engine as it was. The last works on an engine opened in a temporary directory and goes
 * through flush, commit and log trimming in that order.
 */
#include "metadata_index/lsm/lsm_stress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_stress_test {

using testing::TempDir;

TEST(LsmStress, WorkloadsCountWhatTheyDid) {
  auto engine = LsmEngine::create({});
  auto wrote = stress_writer_throughput(engine, 3, 200);
  ASSERT_OK(wrote);
  EXPECT_EQ(wrote->total_inserts, 600u);
  // Must be checked before the next workload writes to the same engine: 3 writers x 200 inserts
  // give 600 entries.
  EXPECT_EQ(engine->memtable().entry_count(), 600u);

  auto rwf = stress_reader_writer_flusher(engine, 3, 300, 3, 300, 4, 0);
  ASSERT_OK(rwf);
  EXPECT_EQ(rwf->torn_reads, 0u);
  EXPECT_EQ(rwf->reads_done, 900u);
  EXPECT_EQ(rwf->writes_done, 900u);
  // Reads and writes are exact products (3 x 300), but the number of flushes varies with timing,
  // so only a lower bound holds.
  EXPECT_GE(rwf->flushes_done, 1u);

  auto admitted = stress_concurrent_admission(engine, 3, 300, 8000);
  ASSERT_OK(admitted);
  EXPECT_GT(admitted->peak_memtable_bytes, 0u);
  // The limit passed to the workload stays set on the engine after it returns.
  EXPECT_EQ(engine->allowed_bytes(), 8000u);

  auto latencies = stress_admission_latency(engine, 2, 100, 8000);
  ASSERT_OK(latencies);
  EXPECT_EQ(latencies->size(), 200u);
  EXPECT_TRUE(std::is_sorted(latencies->begin(), latencies->end()));
}

TEST(LsmStress, RefusalsChangeNothing) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 1));
  const struct {
    Status status;
    const char* message;
  } cases[] = {
      {stress_writer_throughput(engine, 65, 1).error(),
       "_testWriterThroughput: workers 65 exceeds the limit of 64"},
      {stress_concurrent_admission(engine, 1, 1000001, 0).error(),
       "_testStressConcurrentAdmission: insertsPerWorker 1000001 exceeds the "
       "limit of 1000000"},
      {stress_reader_writer_flusher(engine, 1, 1, 1, 1, 0, 0).error(),
       "LsmEngine.write: _test_stress_reader_writer_flusher: n_preload_keys "
       "must be > 0"},
      {stress_reader_writer_flusher(engine, 1, 1, 65, 1, 1, 0).error(),
       "_testStressReaderWriterFlusher: writers 65 exceeds the limit of 64"},
  };
  // All four calls already ran while the array was being initialised, so the state checks below
  // cover every refusal together.
  for (const auto& c : cases) EXPECT_EQ(c.status.message(), c.message);
  EXPECT_EQ(engine->memtable().entry_count(), 1u);
  // The refused admission call passed a limit of 0, which must not have been applied.
  EXPECT_EQ(engine->allowed_bytes(), LsmEngine::kNoLimit);
}

TEST(LsmStress, FlushThroughputWritesWhereItIsToldButNotAmongTheLogs) {
  TempDir root;
  auto opened = LsmEngine::open({}, root.file("engine"), nullptr, {});
  ASSERT_OK(opened);
  auto engine = *opened;
  ASSERT_OK(engine->set_deferred_sync(true));
  const std::string among_logs = root.file("engine/memtable/o.sst");
  auto refused = stress_flush_throughput_with_fsync(engine, 1, among_logs);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_NE(refused.error().message().find("memtable log directory"),
            std::string::npos)
      << refused.error().message();
  // The refusal has to come before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(among_logs));

  // Outside the engine's directory.
  const std::string path = root.file("out.sst");
  auto timed = stress_flush_throughput_with_fsync(engine, 1, path);
  ASSERT_OK(timed);
  EXPECT_GE(timed->memtable_bytes_pre, 1u << 20);
  EXPECT_EQ(std::filesystem::file_size(path), timed->sstable_bytes);
  auto none = stress_flush_throughput_with_fsync(engine, 0, path);
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.error().message(), "LsmEngine.write: flush returned None");
  // With nothing to flush, the table written by the previous call keeps its size.
  EXPECT_EQ(std::filesystem::file_size(path), timed->sstable_bytes);

  // The shard logs shrink to their used length, archives too.
  ASSERT_OK(engine->commit_flush_through(engine->next_epoch() - 1));
  auto rows = engine->trim_logs();
  ASSERT_EQ(rows.size(), 16u);  // 8 fields: 8 logs, 8 archives
  for (const auto& row : rows) {
    EXPECT_FALSE(row.refusal.has_value()) << row.arena;
    EXPECT_LE(row.after_bytes, row.before_bytes);
    // The reported size is compared with the file on disk.
    EXPECT_EQ(std::filesystem::file_size(row.path), row.after_bytes);
  }
  EXPECT_EQ(rows[0].arena.rfind("metadata memtable shard ", 0), 0u);
  EXPECT_NE(rows[1].arena.find(" archive @"), std::string::npos);
}

}  // namespace lsm_stress_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
