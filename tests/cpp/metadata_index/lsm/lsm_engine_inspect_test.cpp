#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metadata_index/lsm/lsm_engine.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {

using testing::TempDir;

TEST(LsmTableDestination, OnlyBelowTheEngineDirectory) {
  TempDir root;
  const std::string dir = root.file("engine");
  auto opened = LsmEngine::open({}, dir, nullptr, {});
  ASSERT_OK(opened);
  const LsmEngine& engine = **opened;
  std::filesystem::create_directories(dir + "/tables");
  std::filesystem::create_directories(root.file("outside"));
  std::ofstream(dir + "/plain") << "x";
  std::filesystem::create_directory_symlink(root.file("outside"),
                                            dir + "/escape");

  const struct {
    std::string path;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {dir + "/t.sst", nullptr},
      {dir + "/tables/t.sst", nullptr},
      {dir + "/new/deeper/t.sst", nullptr},  // parents created later
      {dir + "//tables/./t.sst", nullptr},
      {"", "does not name a file"},
      {"/", "does not name a file"},
      {dir + "/tables/..", "does not name a file"},
      {dir + "/tables/../t.sst", "has a '..' component"},
      {dir + "/../outside/t.sst", "has a '..' component"},
      {root.file("outside/t.sst"), "lies outside the engine's directory"},
      {"/t.sst", "lies outside the engine's directory"},
      {"relative.sst", "lies outside the engine's directory"},
      {dir + "/escape/t.sst", "which is not a directory of its own"},
      {dir + "/plain/t.sst", "which is not a directory of its own"},
      {dir + "/memtable/t.sst", "memtable log directory"},
      {dir + "/memtable", "memtable log directory"},
  };
  for (const auto& c : cases) {
    Status st = engine.check_table_destination(c.path, "flushAsync");
    if (!c.refusal) {
      EXPECT_TRUE(st.is_ok()) << c.path << ": " << st.message();
      continue;
    }
    ASSERT_FALSE(st.is_ok()) << c.path;
    EXPECT_EQ(st.message().rfind("flushAsync: ", 0), 0u) << st.message();
    EXPECT_NE(st.message().find(c.refusal), std::string::npos)
        << c.path << ": " << st.message();
  }
  // Looking created nothing.
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  EXPECT_TRUE(std::filesystem::is_empty(root.file("outside")));

  auto memory = LsmEngine::create({});
  Status st = memory->check_table_destination(dir + "/t.sst", "flushAsync");
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("an in-memory engine writes no files"),
            std::string::npos);
}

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
  damaged.back() ^= 0xFF;
  auto bad = engine->scan_sstable(damaged);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message().rfind("scanSstable.openSstable: ", 0), 0u)
      << bad.error().message();

  EXPECT_EQ(engine->body_hash_attribution_json(), "[]");
  EXPECT_EQ(engine->posting_key_typing_json(),
            "{\"legacyKeySstables\":0,\"mayHoldUntypedKeys\":true,"
            "\"typedKeySstables\":0}");
}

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
  EXPECT_EQ((*again)->entry_count, 1u);
}

}  // namespace
}  // namespace tavrin::metadata_index::lsm
