/*
 * Checks what reads of the adjacency index return: neighbour lists, verb ids filtered by type and
 * subtype, level-by-level walks, and edge steps as of a generation. Each test writes with add and
 * remove_verb, then compares whole results, mostly against a table of cases. Names are hashed to
 * UUID text, so using a name twice addresses the same verb, which is how tests re-point or remove
 * one. The test of past generations opens a persistent index in a temporary directory, while the
 * others stay in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_reads_test {

using ::tavrin::testing::TempDir;
using Ints = std::vector<uint64_t>;

constexpr uint32_t kRelatedTo = 3;

std::unique_ptr<GraphAdjacencyIndex> in_memory() {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), {});
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// A canonical UUID text per short name, as a persistent namespace needs.
std::string uuid(std::string_view name) {
  // XORs each byte in and then multiplies, letting the 64-bit product wrap. The result depends on
  // the name alone, so "d" removed later is the "d" added earlier.
  uint64_t h = 1469598103934665603ULL;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
  char text[40];
  // The text is 8 + 4 + 4 + 4 + 12 hex digits with four dashes, 36 characters, which fits the
  // buffer with its terminator. The first group holds the top 32 bits and the last the low 48, so
  // the whole hash is kept.
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx",
                static_cast<unsigned>(h >> 32),
                static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
  return text;
}

// Adding a name that already exists re-points that verb under its old int. A failed add is
// recorded by EXPECT_TRUE and yields 0, so the test runs on.
uint64_t add(GraphAdjacencyIndex& index, std::string_view id, uint64_t source,
             uint64_t target, uint32_t type = kRelatedTo,
             std::string_view subtype = "", uint64_t generation = 1) {
  auto r = index.add_verb(uuid(id), source, target, type, subtype, generation);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
  return r.is_ok() ? r->verb_int : 0;
}

TEST(GraphReads, WindowOverTenNeighbours) {
  auto index = in_memory();
  for (uint64_t t = 1; t <= 10; ++t)
    add(*index, "v" + std::to_string(t), 100, t);
  // The offset skips first and the limit then cuts: offset 2 with limit 3 skips 1 and 2 and keeps
  // 3, 4, 5. An unset limit means no bound, while a limit of 0 returns nothing.
  struct Case {
    std::optional<uint32_t> limit, offset;
    Ints want;
  } cases[] = {
      {std::nullopt, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, std::nullopt, {1, 2, 3}},
      {3, 0, {1, 2, 3}},  // offset 0 is no offset
      {0, std::nullopt, {}},
      {std::nullopt, 10, {}},
      {std::nullopt, 99, {}},
      {3, 2, {3, 4, 5}},
      {50, 8, {9, 10}},
      {std::nullopt, 7, {8, 9, 10}},
  };
  for (const Case& c : cases) {
    // In the failure text 999 stands for an unset limit or offset.
    EXPECT_EQ(index->neighbors(100, "out", {c.limit, c.offset}), c.want)
        << c.limit.value_or(999) << "/" << c.offset.value_or(999);
    // Each of the ten neighbours has its own verb, so the same window must keep as many verb ids
    // as neighbours. The ints were not saved, so just the sizes are compared.
    EXPECT_EQ(index
                  ->verb_ids(true, 100, std::nullopt, std::nullopt,
                             {c.limit, c.offset})
                  .size(),
              c.want.size());
  }
}

TEST(GraphReads, NeighbourDirectionsAndRemovedVerbs) {
  auto index = in_memory();
  add(*index, "a", 1, 2);
  add(*index, "b", 3, 1);
  add(*index, "c", 2, 1);  // 2 is both an out- and an in-neighbour of 1
  add(*index, "d", 1, 5);
  // Removing the verb does not take its pair out of the neighbour lists: 5 is still expected under
  // "out" and "both".
  ASSERT_TRUE(index->remove_verb(uuid("d"), kRelatedTo, "", 2).is_ok());
  struct Case {
    const char* direction;
    // Just the exact lower-case words "out" and "in" select one side. Other text, such as "" or
    // "OUT", reads both sides and merges them, with 2 listed once.
    Ints want;
  } cases[] = {{"out", {2, 5}}, {"in", {2, 3}},     {"both", {2, 3, 5}},
               {"", {2, 3, 5}}, {"OUT", {2, 3, 5}}, {"In", {2, 3, 5}}};
  for (const Case& c : cases)
    EXPECT_EQ(index->neighbors(1, c.direction, {}), c.want) << c.direction;
  EXPECT_EQ(index->neighbors(42, "both", {}), Ints{});
}

TEST(GraphReads, VerbIdsKeepTrackedOnesOnce) {
  auto index = in_memory();
  const uint64_t a = add(*index, "a", 1, 2);
  add(*index, "b", 1, 3);
  const uint64_t c = add(*index, "c", 4, 1);
  // The flush moves the first pairs into a table, so the second pair of a lands in a different
  // place and the read has to merge both without repeating a.
  ASSERT_TRUE(index->flush_tree("verbs-source").has_value());
  add(*index, "a", 1,
      7);  // re-pointed: a second pair of verb a, in the memtable
  ASSERT_TRUE(index->remove_verb(uuid("b"), kRelatedTo, "", 2).is_ok());
  // Source 1 now holds two pairs of a and one of b. The first two collapse to one id and the
  // removed b is left out.
  EXPECT_EQ(index->verb_ids(true, 1, std::nullopt, std::nullopt, {}), Ints{a});
  EXPECT_EQ(index->verb_ids(false, 1, std::nullopt, std::nullopt, {}), Ints{c});
  // Target 2 still lists a although the verb now points at 7, because this read checks whether a
  // verb is tracked and not where its endpoints are now.
  EXPECT_EQ(index->verb_ids(false, 2, std::nullopt, std::nullopt, {}), Ints{a});
}

TEST(GraphReads, VerbIdsTypeAndSubtypeFilters) {
  auto index = in_memory();
  // The ints are minted in order of adding, and the expected lists below rely on that ascending
  // order.
  const uint64_t plain = add(*index, "plain", 1, 2, 5, "");
  const uint64_t x5 = add(*index, "x5", 1, 3, 5, "x");
  const uint64_t y5 = add(*index, "y5", 1, 4, 5, "y");
  const uint64_t x9 = add(*index, "x9", 1, 5, 9, "x");
  struct Case {
    std::optional<uint32_t> type;
    std::optional<std::string> subtype;
    Ints want;
  } cases[] = {
      {std::nullopt, std::nullopt, {plain, x5, y5, x9}},
      {200, std::nullopt, {plain, x5, y5, x9}},  // out of range: no filter
      {127, "", {plain, x5, y5, x9}},            // empty subtype: no filter
      {5, std::nullopt, {x5, y5}},  // a verb of the type without subtype is not
      {5, "", {x5, y5}},
      {std::nullopt, "x", {x5, x9}},
      {5, "x", {x5}},
      {9, "y", {}},
      {6, std::nullopt, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index->verb_ids(true, 1, c.type, c.subtype, {}), c.want)
        << c.type.value_or(999) << "/" << c.subtype.value_or("-");
}

TEST(GraphReads, FindConnectedSubtype) {
  auto index = in_memory();
  // 1 -x-> 2 -x-> 3 -x-> 1 (cycle), 2 -y-> 4, 1 -other type-> 6,
  // 3 -x-> 5, and an untracked 1 -x-> 8.
  add(*index, "a", 1, 2, 5, "x");
  add(*index, "b", 2, 3, 5, "x");
  add(*index, "c", 3, 1, 5, "x");
  add(*index, "d", 2, 4, 5, "y");
  add(*index, "e", 1, 6, 9, "x");
  add(*index, "f", 3, 5, 5, "x");
  add(*index, "g", 1, 8, 5, "x");
  // The pair 1 -> 8 stays in the trees but its verb is no longer tracked, so no case may reach 8.
  ASSERT_TRUE(index->remove_verb(uuid("g"), 5, "x", 2).is_ok());
  struct Case {
    uint32_t type;
    std::optional<std::string> subtype;
    // Depth counts levels from node 1. With type 5 and no subtype, level one is {2} and level two
    // {3, 4}; depth 0 gives nothing. Type 127 matches no verb here, whereas in verb_ids it lifts
    // the filter.
    uint32_t depth;
    std::optional<uint32_t> limit;
    Ints want;
  } cases[] = {
      {5, "x", 1, std::nullopt, {2}},
      {5, "x", 9, std::nullopt, {2, 3, 5}},  // never the source
      {5, std::nullopt, 2, std::nullopt, {2, 3, 4}},
      {5, "", 2, 0, {2, 3, 4}},  // limit 0 unbounded, "" no subtype
      {5, std::nullopt, 2, 1, {2}},
      {5, "x", 0, std::nullopt, {}},
      {127, std::nullopt, 3, std::nullopt, {}},
      {9, "x", 3, std::nullopt, {6}},
      {5, "zz", 3, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Ints got =
        index->find_connected_subtype(1, c.type, c.subtype, c.depth, c.limit);
    // Order within one level is the tree's; compare levels as sets.
    if (c.want.size() == 3 && c.want[2] == 4) {
      // The condition picks the cases that want {2, 3, 4}. Node 2 is alone on level one and must
      // come first; the two nodes of level two are sorted before the comparison.
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], 2u);
      std::sort(got.begin() + 1, got.end());
    }
    EXPECT_EQ(got, c.want) << c.type << " depth " << c.depth;
  }
}

TEST(GraphReads, StepsConfirmAgainstTheEndpoints) {
  TempDir dir;
  GraphAdjacencyOptions o;
  o.persistence_dir = dir.path();
  auto opened = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  ASSERT_TRUE(opened.is_ok()) << opened.error().message();
  GraphAdjacencyIndex& index = **opened;
  ASSERT_TRUE(
      index.set_log_durability(durable::LogDurability::kDeferred).is_ok());
  const uint64_t a = add(index, "a", 1, 2, 4, "", 10);
  const uint64_t b = add(index, "b", 1, 3, 6, "", 10);
  // The trees keep the old pair beside the new one, so a now has two pairs under source 1 and b
  // has two under target 3.
  add(index, "a", 1, 9, 4, "", 20);  // re-pointed target
  add(index, "b", 7, 3, 6, "", 30);  // moved to another source
  const uint64_t c = add(index, "c", 1, 4, 2, "", 40);
  ASSERT_TRUE(index.remove_verb(uuid("c"), 2, "", 50).is_ok());
  struct Case {
    uint64_t as_of;
    // A step looks up each pair's verb at as_of and reports the endpoints it had then. At 10 both
    // pairs of a resolve to target 2, hence the doubled edge. At 40 b has already moved to source
    // 7 and drops out, while c is present; after generation 50 c is gone too.
    std::vector<NeighborEdge> out_of_1;
  } cases[] = {
      {5, {}},
      {10, {{2, a, 4}, {2, a, 4}, {3, b, 6}}},  // two pairs of a, side by side
      {20, {{9, a, 4}, {9, a, 4}, {3, b, 6}}},
      {40, {{4, c, 2}, {9, a, 4}, {9, a, 4}}},
      {kCurrentGeneration, {{9, a, 4}, {9, a, 4}}},
  };
  for (const Case& k : cases) {
    auto out = index.out_edges_at(index.serving(), 1, k.as_of);
    ASSERT_TRUE(out.is_ok()) << out.error().message();
    auto want = k.out_of_1;
    // The rows above are written for reading; sorting them gives the order in which out_edges_at
    // returns its edges.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*out, want) << k.as_of;
  }
  // Both pairs of b under target 3 resolve to its current source 7, including the one written when
  // the source was 1.
  auto in3 = index.in_edges_at(index.serving(), 3, kCurrentGeneration);
  ASSERT_TRUE(in3.is_ok());
  EXPECT_EQ(*in3, (std::vector<NeighborEdge>{{7, b, 6}, {7, b, 6}}));
  auto inc = index.incident_edges_at(index.serving(), 3, 10, true, true);
  ASSERT_TRUE(inc.is_ok());
  // Both pairs of b under 3 confirm to its endpoints as of 10.
  EXPECT_EQ(*inc, (std::vector<GraphEdge>{{1, 3, b, 6}, {1, 3, b, 6}}));
}

TEST(GraphReads, InMemoryStepRefusesARealGeneration) {
  auto index = in_memory();
  add(*index, "a", 1, 2);
  // The in-memory index answers for the current generation but refuses 5 as soon as a pair has to
  // be confirmed.
  auto out = index->out_edges_at(index->serving(), 1, 5);
  ASSERT_FALSE(out.is_ok());
  // rfind with position 0 matches just at the start, so this is a prefix test.
  EXPECT_EQ(out.error().message().rfind("verb-endpoints store: as-of", 0), 0u)
      << out.error().message();
  // Nothing to confirm: no read, no refusal.
  auto none = index->out_edges_at(index->serving(), 77, 5);
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->empty());
  auto now = index->out_edges_at(index->serving(), 1, kCurrentGeneration);
  ASSERT_TRUE(now.is_ok());
  EXPECT_EQ(now->size(), 1u);
}

}  // namespace graph_reads_test
}  // namespace
}  // namespace tavrin::graph
