/*
 * Checks that add_values_batch applies a page of column lanes as a whole or not at all. The
 * refusal test places a faulty lane behind a good one and compares the full message, then looks
 * for traces of the good lane in the store's fields, generation and counters. The other tests
 * apply valid pages and follow their rows into the tails, including how a page brings back
 * entities deleted earlier.
 */
#include "column_store/batch_lanes.h"

#include <gtest/gtest.h>

#include "common/coding.h"
#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace batch_lanes_test {

using Bytes = std::vector<uint8_t>;

// Packs numbers into the raw 8-byte elements of an id or value column, so two numbers give 16
// bytes.
Bytes u64s(std::vector<uint64_t> values) {
  Bytes out(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) store_u64(&out[i * 8], values[i]);
  return out;
}

const std::string kTail =
    ". Nothing was applied: a half-applied page is indistinguishable "
    "afterwards from one that never started, so this door refuses the page "
    "whole (batch-apply law L3).";

TEST(BatchLanes, RefusalsNameTheLaneAndTheRule) {
  const Bytes two_ids = u64s({1, 2});
  const Bytes one_value = u64s({5});
  const Bytes two_values = u64s({5, 6});
  // Parentheses give seven zero bytes, one short of a whole element; braces would give a single
  // byte holding 7.
  const Bytes seven(7);
  const std::vector<std::string_view> two_texts = {"a", "b"};
  const std::vector<std::string_view> no_texts;
  const ColumnLane good{"ok", "numeric", two_ids, two_values, std::nullopt};

  struct Case {
    const char* name;
    ColumnLane lane;
    std::string message;
  };
  // Each case breaks one rule and keeps the others, so the message does not depend on the order of
  // the checks. A column counts as present even when it is empty: R4 passes zero value bytes and
  // R6 zero texts, and both are refused as an extra column.
  const std::vector<Case> cases = {
      {"R1", {"", "float", two_ids, two_values, std::nullopt},
       "(<page>) — lane has an empty field name — the column store keys its "
       "tails by field, and an empty key would collide every unnamed lane "
       "into one column"},
      {"R2", {"s", "Float\n\"x\\", two_ids, two_values, std::nullopt},
       "(s) — unknown lane kind \"Float\\n\\\"x\\\\\" — expected \"numeric\", "
       "\"float\" or \"string\""},
      {"R3 ids", {"s", "numeric", seven, two_values, std::nullopt},
       "(s) — entityInts is 7 bytes, which is not a whole number of 8-byte "
       "little-endian u64 elements"},
      {"R4", {"s", "string", two_ids, Bytes(), two_texts},
       "(s) — string lane carries a numeric values column — a lane carries "
       "exactly one value column, and the extra one names values that would "
       "be dropped"},
      {"R5", {"s", "string", two_ids, std::nullopt, std::nullopt},
       "(s) — string lane has no strings column — its entity ints would land "
       "with no value"},
      {"R6", {"s", "float", two_ids, two_values, no_texts},
       "(s) — lane kind \"float\" carries a strings column — a lane carries "
       "exactly one value column, and the extra one names values that would "
       "be dropped"},
      {"R7", {"s", "numeric", two_ids, std::nullopt, std::nullopt},
       "(s) — lane kind \"numeric\" has no values column — 2 entity int(s) "
       "would land with no value"},
      {"R3 values", {"s", "float", two_ids, seven, std::nullopt},
       "(s) — values is 7 bytes, which is not a whole number of 8-byte "
       "little-endian u64 elements"},
      {"R8 values", {"s", "float", two_ids, one_value, std::nullopt},
       "(s) — lane has 2 entity int(s) but 1 value(s) — a lane's columns are "
       "positionally aligned, so a length disagreement means at least one "
       "value or id has no partner"},
      {"R8 strings", {"s", "string", u64s({1}), std::nullopt, two_texts},
       "(s) — lane has 1 entity int(s) but 2 value(s) — a lane's columns are "
       "positionally aligned, so a length disagreement means at least one "
       "value or id has no partner"},
  };
  for (const Case& c : cases) {
    ColumnStore store;
    // The faulty lane stands twice, so index 1 in the message shows that the first fault is the
    // one reported. The good lane at index 0 would leave rows behind if lanes were applied while
    // later ones were still unchecked.
    const std::vector<ColumnLane> page = {good, c.lane, c.lane};
    auto r = add_values_batch(store, page);
    ASSERT_FALSE(r.is_ok()) << c.name;
    EXPECT_EQ(r.error().message(),
              "columnAddValuesBatch: REFUSED the whole page at index 1 " +
                  c.message + kTail)
        << c.name;
    // Nothing of the first lane landed; only the refusal is counted.
    EXPECT_FALSE(store.has_field("ok")) << c.name;
    EXPECT_EQ(store.generation(), 0u) << c.name;
    EXPECT_EQ(store.batch_counters().refused.load(), 1u) << c.name;
    EXPECT_EQ(store.batch_counters().pages.load(), 0u) << c.name;
    EXPECT_EQ(store.batch_counters().rows.load(), 0u) << c.name;
  }
}

TEST(BatchLanes, AppliedPagesAppendInLaneOrderAndCount) {
  ColumnStore store;
  const Bytes ids3 = u64s({1, 2, 3});
  const Bytes values3 = u64s({10, 20, 30});
  const Bytes ids2 = u64s({4, 5});
  const std::vector<std::string_view> texts = {"x", "y"};
  // Present but empty, unlike std::nullopt: R7 refuses a numeric lane with no values column, while
  // this float lane is accepted with zero rows.
  const Bytes none;
  store.delete_entity("n", 2);  // revived by the page
  const std::vector<ColumnLane> page = {
      {"n", "numeric", ids3, values3, std::nullopt},
      {"t", "string", ids2, std::nullopt, texts},
      {"e", "float", none, none, std::nullopt},
  };
  auto r = add_values_batch(store, page);
  ASSERT_OK(r);
  EXPECT_EQ(r->lanes, 3u);
  EXPECT_EQ(r->accepted, 5u);
  ASSERT_EQ(r->per_lane.size(), 3u);
  EXPECT_EQ(r->per_lane[0].accepted, 3u);
  EXPECT_EQ(r->per_lane[1].kind, ColumnValueKind::kString);
  EXPECT_EQ(r->per_lane[2].accepted, 0u);
  EXPECT_EQ(r->generation, 6u);  // the deletion, then five rows
  EXPECT_EQ(store.batch_counters().pages.load(), 1u);
  EXPECT_EQ(store.batch_counters().rows.load(), 5u);
  EXPECT_EQ(store.field("e"), nullptr);  // no rows, no tail
  // One 16-byte record, for entity 2, the only one deleted before the page.
  EXPECT_EQ(store.revived_pairs("n").size(), 16u);
  const auto rows = store.field("n")->numeric_tail()->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].value, 20);
  EXPECT_EQ(store.field("t")->string_tail()->text_of(
                store.field("t")->string_tail()->rows()[1]),
            "y");

  // A page without lanes is accepted and still counts as an applied page.
  auto empty = add_values_batch(store, {});
  ASSERT_OK(empty);
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(store.batch_counters().pages.load(), 2u);
}

TEST(BatchLanes, RowsOfOneEntityWithinALaneReviveOnce) {
  ColumnStore store;
  store.append_numeric("n", 7, 1);
  store.delete_entity("n", 7);
  // The first row lifts the tombstone and purges the old row with value 1. The second finds no
  // tombstone and purges nothing; a purge for each row would leave only the value 3.
  const Bytes ids = u64s({7, 7});
  const Bytes values = u64s({2, 3});
  ASSERT_OK(add_values_batch(
      store, std::vector<ColumnLane>{{"n", "numeric", ids, values, std::nullopt}}));
  const auto rows = store.field("n")->numeric_tail()->rows();
  ASSERT_EQ(rows.size(), 2u);  // the old row purged, both new rows kept
  EXPECT_EQ(rows[0].value, 2);
  EXPECT_EQ(rows[1].value, 3);
}

}  // namespace batch_lanes_test
}  // namespace
}  // namespace tavrin::column_store
