/*
 * Follows one tree's tables through their life: flushed from the memtable, written to a file and
 * mapped back, compacted, and listed in a manifest that can be loaded and purged. A tree's
 * manifest and its attached tables are separate records, and the index is healthy when they agree
 * on ids and levels. Trees are chosen by name, and the last test fixes what an unknown name gets.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_tables_test {

using ::tavrin::testing::TempDir;

// The limit sets how many tables a level may hold before it is due for compaction; the compaction
// test lowers it.
std::unique_ptr<GraphAdjacencyIndex> in_memory(uint32_t max_per_level = 10) {
  GraphAdjacencyOptions o;
  o.max_sstables_per_level = max_per_level;
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// Short names serve as ids directly, since these indexes are in memory and need no UUID text.
void add(GraphAdjacencyIndex& index, std::string_view id, uint64_t source,
         uint64_t target) {
  EXPECT_TRUE(index.add_verb(id, source, target, 3, "", 1).is_ok());
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // caller maps it.
  std::ofstream(path, std::ios::binary) << bytes;
}

size_t tables_at(const GraphAdjacencyIndex& index, uint32_t level) {
  const auto& levels = index.serving().source().levels();
  auto it = levels.find(level);
  // A level without tables may be missing from the map, which counts as 0.
  return it == levels.end() ? 0 : it->second.size();
}

TEST(GraphTables, FiguresOfANewAndAOneVerbIndex) {
  auto index = in_memory();
  EXPECT_EQ(index->size(), 0u);
  // Empty is healthy but not ready; the first verb makes it ready.
  EXPECT_FALSE(index->is_ready());
  EXPECT_TRUE(index->is_healthy());
  EXPECT_TRUE(index->stats().load_complete);
  EXPECT_EQ(index->verb_endpoints_count(), 0u);
  add(*index, "v", 1, 2);
  GraphIndexStats s = index->stats();
  EXPECT_EQ(index->size(), 1u);
  EXPECT_TRUE(index->is_ready());
  EXPECT_EQ(s.verb_id_count, 1u);
  EXPECT_EQ(s.relationship_type_count, 1u);
  EXPECT_EQ(s.source_memtable_size, 1u);
  EXPECT_EQ(s.source_memtable_memory, 8u + 24u);
  EXPECT_EQ(index->verb_endpoints_count(), 1u);
}

TEST(GraphTables, FlushWriteRegisterReplacesTheBuiltTableInPlace) {
  TempDir dir;
  auto index = in_memory();
  add(*index, "a", 1, 2);
  add(*index, "b", 1, 3);
  auto flushed = index->flush_tree("source");
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->level, 0u);
  // Both verbs have source 1, so the table has one key with the two values 2 and 3.
  EXPECT_EQ(flushed->entry_count, 1u);
  EXPECT_EQ(flushed->value_count, 2u);
  EXPECT_FALSE(index->flush_tree("source").has_value());  // now empty
  EXPECT_TRUE(index->mem_table_is_empty("source"));

  const std::string path = dir.file("t.bssu");
  write_file(path, flushed->data);
  // The same id at the same level takes the place of the table the flush built, so reads do not
  // meet the pairs twice.
  ASSERT_OK(
      index->register_mmap_sstable("source", flushed->sstable_id, 0, path));
  EXPECT_EQ(tables_at(*index, 0), 1u);
  EXPECT_EQ(index->manifest_sstable_ids("source"),
            (std::vector<std::string>{flushed->sstable_id}));
  EXPECT_EQ(index->serving().source().get(1), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(index->is_healthy());

  // Another id appends and is recorded; the same call again replaces.
  ASSERT_OK(index->register_mmap_sstable("source", "other", 0, path));
  ASSERT_OK(index->register_mmap_sstable("source", "other", 0, path));
  // Three registrations leave two tables: the flushed one, and "other", whose second call replaced
  // its first.
  EXPECT_EQ(tables_at(*index, 0), 2u);
  EXPECT_EQ(index->manifest_sstable_ids("source").size(), 2u);
  // A file load never replaces: two tables, one manifest entry.
  ASSERT_OK(index->load_sstable_from_file("source", "loaded", 1, path));
  ASSERT_OK(index->load_sstable_from_file("source", "loaded", 1, path));
  EXPECT_EQ(tables_at(*index, 1), 2u);
  EXPECT_EQ(index->manifest_sstable_level("source", "loaded"),
            std::optional<uint32_t>(1));
}

TEST(GraphTables, CompactionAtTheLevelLimit) {
  auto index = in_memory(/*max_per_level=*/2);
  EXPECT_FALSE(index->needs_compaction("source", 0));
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < 2; ++i) {
    add(*index, "v" + std::to_string(i), i, i + 10);
    // Runs before each flush, with 0 and then 1 table at level 0, both under the limit of 2, so
    // nothing is merged.
    EXPECT_EQ(index->compact_tree("source", 0), std::nullopt);
    ids.push_back(index->flush_tree("source")->sstable_id);
  }
  EXPECT_TRUE(index->needs_compaction("source", 0));
  auto merged = index->compact_tree("source", 0);
  ASSERT_TRUE(merged.has_value());
  // The merged ids come in flush order, oldest first.
  EXPECT_EQ(merged->old_ids, ids);
  EXPECT_EQ(merged->new_level, 1u);
  EXPECT_FALSE(index->needs_compaction("source", 0));
  // The manifest drops both inputs and keeps just the merged table, now at level 1.
  EXPECT_EQ(index->manifest_sstable_ids("source"),
            (std::vector<std::string>{merged->new_sstable_id}));

  // With a limit of 0 an emptied level stays due.
  auto zero = in_memory(/*max_per_level=*/0);
  add(*zero, "v", 1, 2);
  ASSERT_TRUE(zero->flush_tree("source").has_value());
  ASSERT_TRUE(zero->compact_tree("source", 0).has_value());
  // A level is due when its count reaches the limit, and 0 tables already reach a limit of 0. A
  // loop that compacts until nothing is due would not end here.
  EXPECT_TRUE(zero->needs_compaction("source", 0));
}

TEST(GraphTables, ManifestAdoptionResolvesKeysAndRefusesALyingClaim) {
  // The snake_case key wins when both spellings are given, so the total is 4 and not 9. A null
  // counts as absent and falls through to the camelCase key, giving 7, and a key missing in both
  // forms gives 0.
  struct Case {
    const char* json;
    double last_compaction;
    uint64_t total;
  } cases[] = {
      {R"({"sstables":{},"lastCompaction":5})", 5, 0},
      {R"({"sstables":{},"last_compaction":null,"lastCompaction":7})", 7, 0},
      {R"({"sstables":{}})", 0, 0},
      {R"({"sstables":{"x":2},"total_relationships":4,"totalRelationships":9})",
       0, 4},
  };
  auto index = in_memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_OK(index->load_manifest_json("target", c.json));
    EXPECT_EQ(index->serving().target().last_compaction(), c.last_compaction);
    EXPECT_EQ(index->serving().target().total_relationships(), c.total);
  }
  Status refused = index->load_manifest_json("target", R"({"total":1})");
  EXPECT_EQ(refused.message().rfind(
                "tree 'target': LSM manifest JSON refused: missing field "
                "`sstables`",
                0),
            0u)
      << refused.message();
  // This entry comes from the last accepted manifest, so the refused one changed nothing.
  EXPECT_EQ(index->manifest_sstable_level("target", "x"),
            std::optional<uint32_t>(2));
  // "{}" lacks the required field too, yet the answer is about the tree: the name is checked
  // first.
  EXPECT_EQ(index->load_manifest_json("edges", "{}").message(),
            "Unknown tree: edges");
}

TEST(GraphTables, PurgeDropsUnresidentEntriesAndLoadCompletion) {
  auto index = in_memory();
  add(*index, "v", 1, 2);
  auto flushed = index->flush_tree("source");
  ASSERT_TRUE(flushed.has_value());
  std::vector<uint8_t> bytes(flushed->data.begin(), flushed->data.end());

  // A manifest of two ids, one attached at another level than recorded.
  ASSERT_OK(index->load_manifest_json(
      "source", R"({"sstables":{"kept":0,"gone":0},"total_relationships":7})"));
  // Two recorded ids have no table attached, which makes the index neither healthy nor ready.
  EXPECT_FALSE(index->is_healthy());
  EXPECT_FALSE(index->is_ready());
  EXPECT_EQ(index->size(), 0u);  // the memtable's count, not the manifest's
  // Attaching "kept" at level 3 records it there; the manifest adopted again
  // records it at 0.
  ASSERT_OK(index->load_sstable_from_binary("source", "kept", 3, bytes));
  ASSERT_OK(index->load_manifest_json(
      "source", R"({"sstables":{"kept":0,"gone":0},"total_relationships":7})"));
  EXPECT_FALSE(index->is_healthy());  // held at another level than recorded

  auto purged = index->purge_unresident_manifest_entries("source");
  ASSERT_TRUE(purged.is_ok());
  // "kept" is resident at some level, so the purge keeps it.
  EXPECT_EQ(*purged, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(index->manifest_sstable_ids("source"),
            (std::vector<std::string>{"kept"}));
  // The purge removes missing entries but corrects no levels: "kept" is still recorded at 0 and
  // held at 3.
  EXPECT_FALSE(index->is_healthy());
  EXPECT_TRUE(index->purge_unresident_manifest_entries("source")->empty());
  EXPECT_EQ(index->purge_unresident_manifest_entries("edges").error().message(),
            "Unknown tree: edges");
}

TEST(GraphTables, UnknownTreeAnswers) {
  auto index = in_memory();
  // Tree names are case-sensitive, so "Source" is unknown.
  EXPECT_EQ(index->flush_tree("Source"), std::nullopt);
  EXPECT_EQ(index->compact_tree("x", 0), std::nullopt);
  EXPECT_EQ(index->manifest_json("edges"), "{}");
  EXPECT_TRUE(index->manifest_sstable_ids("edges").empty());
  EXPECT_EQ(index->manifest_sstable_level("edges", "a"), std::nullopt);
  EXPECT_TRUE(index->mem_table_is_empty("edges"));
  EXPECT_FALSE(index->needs_compaction("edges", 0));
  // Reads answer an unknown tree with an empty value, but loads return an error. The path does not
  // exist either, so the message shows that the name is checked before the file is opened.
  for (Status s : {index->load_sstable_from_file("e", "i", 0, "/nonexistent"),
                   index->register_mmap_sstable("e", "i", 0, "/nonexistent"),
                   index->load_sstable_from_binary("e", "i", 0, {})})
    EXPECT_EQ(s.message(), "Unknown tree: e");
}

}  // namespace graph_tables_test
}  // namespace
}  // namespace tavrin::graph
