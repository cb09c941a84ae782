/*
 * Checks the JSON that comes back when fields are looked up for a list of entity ids. One table
 * test builds a small store per case and states which mix of segment, tail, tombstone and revival
 * leaves a single live row to serve. The other tests cover the shape of the answer, one entry per
 * requested position, and how lookups follow segments that are added or replaced under an existing
 * id.
 */
#include "column_store/scalars_for_ids.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace scalars_for_ids_test {

using Bytes = LargeBytes;

Bytes floats(std::vector<double> values, std::vector<uint64_t> ids) {
  return write_u64_float_segment("f", values, ids, 0).value();
}

std::string read(const ColumnStore& store, std::vector<std::string> fields,
                 std::vector<uint64_t> ids) {
  return scalars_for_ids(store, fields, ids);
}

TEST(ScalarsForIds, ServesOnlyExactlyOneLiveRow) {
  struct Case {
    const char* name;
    // Runs on a fresh store for each case, so the order of appends, deletes and loads inside it is
    // the whole history.
    std::function<void(ColumnStore&)> steps;
    std::string want;  // for ids [5]
  };
  auto load = [](ColumnStore& s, const char* id, const Bytes& b) {
    ASSERT_OK(s.load_segment_from_buffer("f", id, b));
  };
  const std::vector<Case> cases = {
      {"one row in a segment", [&](ColumnStore& s) { load(s, "1", floats({2.5}, {5})); },
       "[{\"f\":2.5}]"},
      {"a segment row and a tail row",
       [&](ColumnStore& s) {
         load(s, "1", floats({2.5}, {5}));
         // The tail row does not override the segment row. Both are live, so the field has two
         // candidates and is served from neither.
         s.append_float("f", 5, 3.5);
       },
       "[null]"},
      {"two segments",
       [&](ColumnStore& s) {
         load(s, "1", floats({2.5}, {5}));
         load(s, "2", floats({1.0}, {5}));
       },
       "[null]"},
      {"tombstoned with a tail row",
       [&](ColumnStore& s) {
         s.append_float("f", 5, 1.0);
         // The delete comes after the append, so it covers the tail row as well.
         s.delete_entity("f", 5);
       },
       "[null]"},
      {"revived: older segments ignored, the tail row served",
       [&](ColumnStore& s) {
         load(s, "1", floats({2.5}, {5}));
         load(s, "3", floats({4.5}, {5}));
         s.delete_entity("f", 5);
         // Appending to a deleted entity revives it with an epoch one above the highest segment
         // id, here 3 + 1. Segments 1 and 3 both lie below 4, which leaves the tail row alone.
         s.append_float("f", 5, 6.5);  // epoch 4
       },
       "[{\"f\":6.5}]"},
      {"revived: a row in the epoch's segment served",
       [&](ColumnStore& s) {
         load(s, "3", floats({4.5}, {5}));
         s.delete_entity("f", 5);
         s.append_float("f", 5, 6.5);  // epoch 4
         // The flush empties the tail, so 6.5 is gone before segment 4 arrives. Without it two
         // rows would be live, as in the next case.
         ASSERT_OK(s.flush_tail_buffer("f", 0));
         load(s, "4", floats({7.5}, {5}));
       },
       "[{\"f\":7.5}]"},
      {"revived: rows in the epoch's segment and the tail",
       [&](ColumnStore& s) {
         load(s, "3", floats({4.5}, {5}));
         s.delete_entity("f", 5);
         s.append_float("f", 5, 6.5);  // epoch 4
         load(s, "4", floats({7.5}, {5}));
       },
       "[null]"},
      {"NaN serves nothing",
       [&](ColumnStore& s) {
         s.append_float("f", 5, std::numeric_limits<double>::quiet_NaN());
       },
       "[null]"},
      {"negative zero", [&](ColumnStore& s) { s.append_float("f", 5, -0.0); },
       "[{\"f\":-0.0}]"},
      {"smallest integer",
       [&](ColumnStore& s) {
         s.append_numeric("f", 5, std::numeric_limits<int64_t>::min());
       },
       "[{\"f\":-9223372036854775808}]"},
      {"text", [&](ColumnStore& s) { s.append_string("f", 5, "a\"b"); },
       "[{\"f\":\"a\\\"b\"}]"},
  };
  for (const Case& c : cases) {
    ColumnStore store;
    c.steps(store);
    EXPECT_EQ(read(store, {"f"}, {5}), c.want) << c.name;
  }
}

TEST(ScalarsForIds, PositionsFieldsAndEmptyInputs) {
  ColumnStore store;
  store.append_float("b", 5, 2.5);
  store.append_numeric("a", 5, 7);
  store.append_string("c", 6, "x");
  // The answer follows the ids by position, so the repeated 5 is answered twice and the unknown 9
  // gives null. Within an object the keys are sorted and the second "b" is dropped.
  EXPECT_EQ(read(store, {"c", "b", "a", "nope", "b"}, {5, 6, 5, 9}),
            "[{\"a\":7,\"b\":2.5},{\"c\":\"x\"},{\"a\":7,\"b\":2.5},null]");
  EXPECT_EQ(read(store, {}, {5}), "[null]");
  EXPECT_EQ(read(store, {"a"}, {}), "[]");
}

TEST(ScalarsForIds, IndexFollowsLoadsAndReplacements) {
  ColumnStore store;
  std::vector<double> values;
  std::vector<uint64_t> ids;
  for (uint64_t e = 0; e < 1000; ++e) {
    values.push_back(static_cast<double>(e) / 2);
    ids.push_back(e);
  }
  ASSERT_OK(store.load_segment_from_buffer("f", "1", floats(values, ids)));
  // Each value is half its entity, so 999 reads 499.5 and 4 reads 2.0. This read comes before the
  // next load, so later answers show that lookups pick up new segments.
  EXPECT_EQ(read(store, {"f"}, {999, 4}), "[{\"f\":499.5},{\"f\":2.0}]");
  // A later segment with one of the entities: the index takes its rows in.
  ASSERT_OK(store.load_segment_from_buffer("f", "2", floats({9}, {4})));
  EXPECT_EQ(read(store, {"f"}, {4, 5}), "[null,{\"f\":2.5}]");
  // Far ints make the index sparse; lookups stay exact.
  ASSERT_OK(store.load_segment_from_buffer(
      "f", "3", floats({1, 2}, {uint64_t{1} << 50, UINT64_MAX})));
  EXPECT_EQ(read(store, {"f"}, {UINT64_MAX, uint64_t{1} << 50, 6}),
            "[{\"f\":2.0},{\"f\":1.0},{\"f\":3.0}]");
  // Replacing segment 2 drops its row of entity 4.
  ASSERT_OK(store.load_segment_from_buffer("f", "2", floats({9}, {7})));
  // Entity 4 is back to its one row in segment 1, while entity 7 now has rows in segments 1 and 2
  // and so reads as null.
  EXPECT_EQ(read(store, {"f"}, {4, 7}), "[{\"f\":2.0},null]");
}

}  // namespace scalars_for_ids_test
}  // namespace
}  // namespace tavrin::column_store
