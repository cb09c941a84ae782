/*
 * Pins the JSON text of a graph manifest and the way it is read back. Written text is compared
 * character for character, then fed to the reader to show that tables, time and count survive the
 * trip. The reader accepts two spellings of the time and the count as well as an array form, and
 * the resolved_ methods settle which value wins. Malformed input is checked by its exact message,
 * position included, so a change in wording or in the order of parsing shows up here.
 */
#include "graph/graph_manifest.h"

#include <cmath>
#include <limits>

#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_manifest_test {

TEST(GraphManifest, WritesThreeKeysInOrder) {
  EXPECT_EQ(ManifestDataWire::serialize({{"sstable-u64-1-0000001", 0}},
                                        1700000000000.0, 42),
            "{\"sstables\":{\"sstable-u64-1-0000001\":0},"
            "\"last_compaction\":1700000000000.0,\"total_relationships\":42}");
  // Infinity has no JSON form and is written as null. The quote and the newline in the table name
  // are escaped, and the largest u64 is written as a bare integer with all its digits.
  EXPECT_EQ(ManifestDataWire::serialize(
                {{"a\"b\n", 7}}, std::numeric_limits<double>::infinity(),
                UINT64_MAX),
            "{\"sstables\":{\"a\\\"b\\n\":7},\"last_compaction\":null,"
            "\"total_relationships\":18446744073709551615}");
}

// Whole numbers keep a ".0" so that they still read as floating point. The table also fixes where
// the exponent form starts: 1e15 is written out but 1e16 is not, and 0.00001 is written out but
// 1.5e-6 is not.
TEST(GraphManifest, ShortestDoubleTexts) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{0.0, "0.0"},        {5.0, "5.0"},
               {0.25, "0.25"},      {-1.5, "-1.5"},
               {1e15, "1000000000000000.0"}, {1e16, "1e16"},
               {1.5e17, "1.5e17"},  {0.00001, "0.00001"},
               {1.5e-6, "1.5e-6"},  {1700000000123.456, "1700000000123.456"}};
  for (const Case& c : cases) EXPECT_EQ(shortest_double_text(c.x), c.text);
}

TEST(GraphManifest, RoundTrip) {
  const std::map<std::string, uint32_t> tables = {
      {"x", 0}, {"y", 4294967295u}, {"\xc3\xa9", 3}};
  // Times are compared for exact equality, so the short text must parse to the very same double.
  // 0.1 has no exact binary form, and 5e-324 is the smallest positive double.
  for (double t : {0.0, 1700000000000.5, 0.1, 1e300, -3.25, 5e-324}) {
    const std::string text = ManifestDataWire::serialize(tables, t, 1u << 31);
    auto back = ManifestDataWire::deserialize(text);
    ASSERT_TRUE(back.is_ok()) << back.error().message();
    EXPECT_EQ(back->sstables, tables);
    EXPECT_EQ(back->resolved_last_compaction(), t) << text;
    EXPECT_EQ(back->resolved_total_relationships(), 1u << 31);
  }
  // NaN is written as null, read back as an absent time, and resolved to 0.0.
  auto nan = ManifestDataWire::deserialize(
      ManifestDataWire::serialize({}, std::nan(""), 0));
  ASSERT_TRUE(nan.is_ok());
  EXPECT_FALSE(nan->last_compaction);
  EXPECT_EQ(nan->resolved_last_compaction(), 0.0);
}

TEST(GraphManifest, ResolutionOfSpellings) {
  struct Case {
    const char* json;
    double time;
    uint64_t count;
  } cases[] = {
      {"{\"sstables\":{}}", 0, 0},
      {"{\"lastCompaction\":2,\"sstables\":{},\"last_compaction\":1}", 1, 0},
      {"{\"sstables\":{},\"last_compaction\":null,\"lastCompaction\":2}", 2, 0},
      {"{\"sstables\":{},\"totalRelationships\":9,\"total_relationships\":8}",
       0, 8},
      {"{\"sstables\":{},\"totalRelationships\":9,\"extra\":[1,{}]}", 0, 9},
      {"[{\"a\":1},3.5,null,7]", 3.5, 7},
      {"[{}]", 0, 0},
  };
  for (const Case& c : cases) {
    auto m = ManifestDataWire::deserialize(c.json);
    ASSERT_TRUE(m.is_ok()) << c.json << ": " << m.error().message();
    EXPECT_EQ(m->resolved_last_compaction(), c.time) << c.json;
    EXPECT_EQ(m->resolved_total_relationships(), c.count) << c.json;
  }
}

TEST(GraphManifest, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"{\"sstables\":{\"a\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"{\"sstables\":{\"a\":-1}}",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"{\"sstables\":{},\"total_relationships\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {"{\"sstables\":{},\"total_relationships\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {"{\"sstables\":{},\"last_compaction\":\"x\"}",
       "invalid type: string \"x\", expected f64 at line 1 column 36"},
      {"{\"sstables\":[]}", "invalid type: sequence, expected a map at line 1 column 14"},
      {"{\"last_compaction\":1}", "missing field `sstables` at line 1 column 21"},
      {"{\"sstables\":{},\n\"sstables\":{}}",
       "duplicate field `sstables` at line 2 column 13"},
      {"5", "invalid type: integer `5`, expected struct ManifestDataWire at "
            "line 1 column 1"},
      {"[]", "invalid length 0, expected struct ManifestDataWire with 5 "
             "elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto m = ManifestDataWire::deserialize(c.json);
    ASSERT_FALSE(m.is_ok()) << c.json;
    EXPECT_EQ(m.error().message(), c.error) << c.json;
  }
  // Only the presence of a position is checked for text after the closing brace, not the wording
  // of the message.
  auto trailing = ManifestDataWire::deserialize("{\"sstables\":{}} x");
  ASSERT_FALSE(trailing.is_ok());
  EXPECT_NE(trailing.error().message().find(" at line 1 column "),
            std::string::npos);
}

}  // namespace graph_manifest_test
}  // namespace
}  // namespace tavrin::graph
