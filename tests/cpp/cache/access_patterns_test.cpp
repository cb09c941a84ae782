/*
 * Fixes the JSON that UnifiedCache writes for its access history and what it takes back from such
 * a document. Saving is compared byte for byte, which works because member names are sorted and
 * there is no whitespace. Loading restores per-key counts and per-type counters but creates no
 * items; a restored count shows up later, through insert or through the choice of eviction
 * victims. Malformed documents and rows are covered too, mostly through the ledger and once
 * through decode_access_patterns directly.
 */
#include "cache/access_patterns_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cache/unified_cache.h"

namespace tavrin::cache {
namespace {
namespace access_patterns_test {

using ::testing::ElementsAre;

TEST(AccessPatternsSave, EmptyLedgerIsCompactWithSortedKeys) {
  UnifiedCache c(10);
  EXPECT_EQ(c.save_access_patterns(),
            "{\"patterns\":[],\"timestamp\":0,\"typeAccessCounts\":"
            "{\"embedding\":0,\"metadata\":0,\"other\":0,\"vectors\":0}}");
}

TEST(AccessPatternsSave, OneRowWithItsMembersInByteOrder) {
  UnifiedCache c(1000);
  // Inserting is itself an access: it gives the row its count of 1 and raises the metadata counter
  // to 1.
  c.insert("a", CacheItemType::kMetadata, 100, 7);
  EXPECT_EQ(c.save_access_patterns(),
            "{\"patterns\":[{\"accessCount\":1,\"key\":\"a\",\"rebuildCost\":7,"
            "\"size\":100,\"type\":1}],\"timestamp\":0,\"typeAccessCounts\":"
            "{\"embedding\":0,\"metadata\":1,\"other\":0,\"vectors\":0}}");
}

TEST(AccessPatternsSave, RowsByDescendingCountAndKeysEscaped) {
  // The largest possible limit leaves room for the sizes 2^64 - 11, 1 and 2 together, so no insert
  // evicts anything.
  UnifiedCache c(18446744073709551615ull);
  c.insert("once", CacheItemType::kOther, 1, 1);
  c.insert("thrice", CacheItemType::kOther, 18446744073709551605ull, 4294967295u);
  c.record_access("thrice");
  c.record_access("thrice");
  c.insert("q\"\\\b\t\n\f\r\x01\x1f\xC3\xA9", CacheItemType::kVectors, 2, 1);
  c.record_access("q\"\\\b\t\n\f\r\x01\x1f\xC3\xA9");
  c.remove("once");  // removed items are not saved, their counts stay
  // The counter for other is 4: one access from the removed item and three from the one still
  // held.
  EXPECT_EQ(c.save_access_patterns(),
            "{\"patterns\":["
            "{\"accessCount\":3,\"key\":\"thrice\",\"rebuildCost\":4294967295,"
            "\"size\":18446744073709551605,\"type\":3},"
            "{\"accessCount\":2,\"key\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f"
            "\xC3\xA9\",\"rebuildCost\":1,\"size\":2,\"type\":0}],"
            "\"timestamp\":0,\"typeAccessCounts\":{\"embedding\":0,"
            "\"metadata\":0,\"other\":4,\"vectors\":2}}");
}

TEST(AccessPatternsLoad, RoundTripRestoresCountsButNoItems) {
  UnifiedCache c(1000);
  c.insert("k", CacheItemType::kEmbedding, 5, 1);
  for (int i = 0; i < 3; ++i) c.record_access("k");
  c.insert("m", CacheItemType::kMetadata, 5, 1);
  UnifiedCache fresh(1000);
  fresh.load_access_patterns(c.save_access_patterns());
  const CacheStats s = fresh.stats();
  EXPECT_EQ(s.item_count, 0u);
  // Embedding has one insert plus three recorded accesses; metadata has one insert.
  EXPECT_EQ(s.type_access_counts, (std::array<uint64_t, 4>{0, 1, 4, 0}));
  EXPECT_EQ(s.total_access_count, 5u);
  // The insert adds one to the restored count of 4.
  fresh.insert("k", CacheItemType::kEmbedding, 5, 1);
  EXPECT_NE(fresh.save_access_patterns().find("{\"accessCount\":5,\"key\":\"k\""),
            std::string::npos);
}

TEST(AccessPatternsLoad, LenientReading) {
  // What each document leaves of a ledger whose counters are {1, 2, 3, 4}.
  const struct {
    const char* doc;
    std::array<uint64_t, 4> counters;
  } cases[] = {
      {"not json", {1, 2, 3, 4}},
      {"{\"patterns\":[", {1, 2, 3, 4}},
      {"[]", {1, 2, 3, 4}},
      {"12", {1, 2, 3, 4}},
      {"{}", {1, 2, 3, 4}},
      {"{\"typeAccessCounts\":{\"vectors\":5}}", {5, 2, 3, 4}},
      {"{\"typeAccessCounts\":7}", {1, 2, 3, 4}},
      {"{\"typeAccessCounts\":{\"vectors\":-1,\"metadata\":2.5,"
       "\"embedding\":\"9\",\"other\":18446744073709551615}}",
       {1, 2, 3, 18446744073709551615ull}},
      {"{\"typeAccessCounts\":{\"other\":18446744073709551616}}", {1, 2, 3, 4}},
  };
  for (const auto& tc : cases) {
    UnifiedCache c(1000);
    // Gives the ledger known counters first, so the second load shows which ones a document
    // replaces and which it leaves alone.
    c.load_access_patterns(
        "{\"typeAccessCounts\":{\"vectors\":1,\"metadata\":2,"
        "\"embedding\":3,\"other\":4}}");
    c.load_access_patterns(tc.doc);
    const CacheStats s = c.stats();
    EXPECT_EQ(s.type_access_counts, tc.counters) << tc.doc;
    uint64_t sum = 0;
    // The expected total saturates: 1 + 2 + 3 + (2^64 - 1) would wrap to 5, and a sum smaller than
    // its own operand reveals the wrap.
    for (uint64_t v : tc.counters)
      sum = sum + v < sum ? UINT64_MAX : sum + v;
    EXPECT_EQ(s.total_access_count, sum) << tc.doc;
  }
}

TEST(AccessPatternsLoad, RowsOfTheWrongKindAreSkipped) {
  // Counts must be non-negative integers that fit 64 bits, so even 1e3 is skipped. The kept count
  // is cut to its low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. A bad type does not reject a
  // row, and a repeated key keeps both rows in document order.
  const auto update = decode_access_patterns(
      "{\"patterns\":["
      "{\"key\":\"a\",\"accessCount\":2.5},"
      "{\"key\":\"b\",\"accessCount\":-1},"
      "{\"key\":\"c\",\"accessCount\":1e3},"
      "{\"key\":\"d\",\"accessCount\":\"7\"},"
      "{\"key\":5,\"accessCount\":1},"
      "{\"accessCount\":1},"
      "[\"e\",1],"
      "{\"key\":\"f\",\"accessCount\":4294967297,\"type\":\"junk\"},"
      "{\"key\":\"g\",\"accessCount\":3},"
      "{\"key\":\"g\",\"accessCount\":9},"
      "{\"key\":\"h\",\"accessCount\":18446744073709551616}"
      "],\"timestamp\":\"ignored\"}");
  ASSERT_TRUE(update.has_value());
  EXPECT_THAT(update->counts,
              ElementsAre(std::pair<std::string, uint32_t>{"f", 1},
                          std::pair<std::string, uint32_t>{"g", 3},
                          std::pair<std::string, uint32_t>{"g", 9}));
  EXPECT_FALSE(update->has_type_access_counts);
  // Text after the closing brace rejects the document as a whole.
  EXPECT_FALSE(decode_access_patterns("{\"patterns\":[]} x").has_value());
}

// Without the load, cold would go first with 3 against 11. Loading must therefore change the order
// for an item already in the table, not just for later inserts.
TEST(AccessPatternsLoad, ALowerCountLowersPriorityAtOnce) {
  UnifiedCache c(1000);
  c.insert("hot", CacheItemType::kOther, 1, 1);
  for (int i = 0; i < 10; ++i) c.record_access("hot");
  c.insert("cold", CacheItemType::kOther, 1, 3);
  // hot: 1 * 11; cold: 3 * 1. Loading count 1 for hot makes it 1 * 1.
  c.load_access_patterns("{\"patterns\":[{\"key\":\"hot\",\"accessCount\":1}]}");
  EXPECT_THAT(c.evict_for_size(1).evicted_keys, ElementsAre("hot"));
}

TEST(AccessPatternsLoad, CountsOfKeysNotInTheTableWaitForTheirInsert) {
  UnifiedCache c(1000);
  c.load_access_patterns(
      "{\"patterns\":[{\"key\":\"later\",\"accessCount\":4}]}");
  // The loaded row must not show up as an item, though its count is kept for the insert that
  // follows.
  EXPECT_EQ(c.item_count(), 0u);
  c.insert("later", CacheItemType::kOther, 1, 1);
  c.insert("new", CacheItemType::kOther, 1, 2);
  // later: 1 * 5 outranks new: 2 * 1.
  EXPECT_THAT(c.evict_for_size(1).evicted_keys, ElementsAre("new"));
}

}  // namespace access_patterns_test
}  // namespace
}  // namespace tavrin::cache
