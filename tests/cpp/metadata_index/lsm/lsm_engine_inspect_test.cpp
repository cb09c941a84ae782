/*
 * Exercises what a host needs from LsmEngine around its tables: checking where a table may be
 * written, reading a flushed table back row by row, and giving up a flush that was frozen but not
 * finished. The destination test runs on a directory engine, because it needs a real log on disk,
 * while the other two use in-memory engines. Those two make their input with ordinary writes
 * followed by flush() or freeze_for_flush(), so the results depend on the order of the writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metadata_index/lsm/lsm_engine.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_engine_inspect_test {

using testing::TempDir;

// Tables go wherever the host says, except over the engine's own logs.
TEST(LsmTableDestination, AnywhereButTheMemtableLogs) {
  TempDir root;
  const std::string dir = root.file("engine");
  auto opened = LsmEngine::open({}, dir, nullptr, {});
  ASSERT_OK(opened);
  LsmEngine& engine = **opened;
  ASSERT_OK(engine.insert_one("f", "v", 1));  // opens a shard log
  const std::string logs = dir + "/memtable";
  std::string log;
  // The log's name is read from the directory rather than assumed, and the cases below need a log
  // file that exists.
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    log = entry.path().string();
  ASSERT_FALSE(log.empty());
  std::filesystem::create_directories(root.file("outside"));
  std::filesystem::create_directories(dir + "/tables");
  // These links make a path's spelling disagree with its target: escape leads out of the engine's
  // directory and is accepted, while logs-link and log-alias lead to the logs and are refused.
  // Comparing the text alone would get them wrong.
  std::filesystem::create_directory_symlink(root.file("outside"),
                                            dir + "/escape");
  std::filesystem::create_directory_symlink(logs, root.file("logs-link"));
  std::filesystem::create_symlink(log, root.file("log-alias"));
  const std::string log_name = std::filesystem::path(log).filename();

  const struct {
    std::string path;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {dir + "/t.sst", nullptr},
      {dir + "/new/deeper/t.sst", nullptr},
      {dir + "/../outside/t.sst", nullptr},
      {root.file("outside/t.sst"), nullptr},
      {dir + "/escape/t.sst", nullptr},
      {"relative.sst", nullptr},
      {logs + "/new/t.sst", nullptr},  // below it, not in it
      {"", "does not name a file"},
      {"/", "does not name a file"},
      {dir + "/tables/..", "does not name a file"},
      {logs + "/t.sst", "memtable log directory"},
      {log, "memtable log directory"},
      {dir + "/tables/../memtable/t.sst", "memtable log directory"},
      {root.file("logs-link/") + log_name, "memtable log directory"},
      {root.file("log-alias"), "memtable log directory"},
  };
  for (const auto& c : cases) {
    Status st = engine.check_table_destination(c.path, "flushAsync");
    if (!c.refusal) {
      EXPECT_TRUE(st.is_ok()) << c.path << ": " << st.message();
      continue;
    }
    ASSERT_FALSE(st.is_ok()) << c.path;
    // Finding the text at position 0 makes this a prefix test: the message opens with the
    // operation name passed in.
    EXPECT_EQ(st.message().rfind("flushAsync: ", 0), 0u) << st.message();
    EXPECT_NE(st.message().find(c.refusal), std::string::npos)
        << c.path << ": " << st.message();
  }
  // Looking created nothing.
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  // This directory was offered both directly and through escape, so a file left by the check would
  // show up here.
  EXPECT_TRUE(std::filesystem::is_empty(root.file("outside")));

  // An in-memory engine has no logs to guard.
  auto memory = LsmEngine::create({});
  // The directory engine refused this same path above.
  EXPECT_OK(memory->check_table_destination(logs + "/t.sst", "flushAsync"));
}

// The three writes take epochs 1, 2 and 3, and the rows come back ordered by field, then value.
// Deleting id 9, which was never inserted, still yields a row, with no additions and 9 in its
// deletions.
TEST(LsmEngineInspect, ScanAndFigures) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("a", "1", 1));
  ASSERT_OK(engine->insert_one("a", "2", 2));
  ASSERT_OK(engine->delete_one("b", "1", 9));  // a tombstone row
  auto out = engine->flush();
  ASSERT_OK(out);
  ASSERT_TRUE(out->has_value());
  auto rows = engine->scan_sstable((*out)->table);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  const struct {
    const char* field;
    const char* value;
    std::vector<uint64_t> additions, deletions;
    uint64_t epoch;
    bool tombstone;
  } want[] = {{"a", "1", {1}, {}, 1, false},
              {"a", "2", {2}, {}, 2, false},
              {"b", "1", {}, {9}, 3, true}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.field, want[i].field);
    EXPECT_EQ(row.value, want[i].value);
    EXPECT_EQ(row.additions.to_vector(), want[i].additions);
    EXPECT_EQ(row.deletions.to_vector(), want[i].deletions);
    EXPECT_EQ(row.epoch, want[i].epoch);
    EXPECT_EQ(row.tombstone, want[i].tombstone);
  }

  std::vector<uint8_t> damaged = (*out)->table;
  // XOR with 0xFF flips every bit, so the last byte changes whatever it held, and scanning must
  // fail rather than return rows.
  damaged.back() ^= 0xFF;
  auto bad = engine->scan_sstable(damaged);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message().rfind("scanSstable.openSstable: ", 0), 0u)
      << bad.error().message();

  // The table was only handed back by flush() and not registered with the engine, so both table
  // counts below are 0.
  EXPECT_EQ(engine->body_hash_attribution_json(), "[]");
  EXPECT_EQ(engine->posting_key_typing_json(),
            "{\"legacyKeySstables\":0,\"mayHoldUntypedKeys\":true,"
            "\"typedKeySstables\":0}");
}

// Rows put back must not override newer writes. Id 1 returns with its insert, while the frozen
// delete of id 2 is older than the insert made after the freeze, so id 2 stays and the list reads
// {1, 2}.
TEST(LsmFlushAsync, AbandonedDrainPutsTheRowsBack) {
  auto engine = LsmEngine::create({});
  ASSERT_OK(engine->insert_one("f", "v", 1));
  ASSERT_OK(engine->delete_one("f", "v", 2));
  auto frozen = engine->freeze_for_flush("/nowhere/t.sst");
  ASSERT_OK(frozen);
  ASSERT_NE(*frozen, nullptr);
  ASSERT_OK(engine->insert_one("f", "v", 2));  // later than the frozen delete
  engine->abandon_drain(*frozen);
  EXPECT_EQ(engine->frozen_count(), 0u);
  auto list = engine->snapshot()->read_posting_list("f", "v");
  ASSERT_OK(list);
  EXPECT_EQ(list->to_vector(), (std::vector<uint64_t>{1, 2}));
  // The path is free again, and the rows drain with the next flush.
  auto again = engine->flush();
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  // Both ids sit under the one key ("f", "v"), so the restored rows and the later insert drain as
  // a single entry.
  EXPECT_EQ((*again)->entry_count, 1u);
}

}  // namespace lsm_engine_inspect_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
