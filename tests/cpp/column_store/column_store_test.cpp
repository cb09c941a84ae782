/*
 * Follows column values through a store: appended rows gather in typed tails, a flush turns one
 * tail into segment bytes, and loading those bytes under a segment id makes them part of the field
 * again. The tests check this path along with deletion and revival, where a write to a deleted
 * entity purges its old tail rows and records an epoch taken from the highest loaded segment id.
 * They also fix the sort order inside segments, the accepted id texts and the store's state after
 * a failed load or restore. The helpers shorten the parse, flush and load steps.
 */
#include "column_store/column_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "common/coding.h"
#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace column_store_test {

using Bytes = LargeBytes;

// Wraps a copy of the bytes, so the caller's buffer stays usable for further loads.
std::unique_ptr<ColumnSegment> parse(const Bytes& b) {
  return ColumnSegment::parse(SegmentBytes(Bytes(b))).value();
}

// The result is an optional inside a status: an error is recorded as a test failure, while an
// empty optional means there was nothing to flush. Both come back as empty bytes. One call drains
// at most one tail, so a field with several kinds needs several calls.
Bytes flush(ColumnStore& store, std::string_view field, uint8_t tag = 0) {
  auto r = store.flush_tail_buffer(field, tag);
  EXPECT_OK(r);
  return r && *r ? **r : Bytes();
}

// (entity, epoch) records of revived_pairs.
std::vector<std::pair<uint64_t, uint64_t>> revived(const ColumnStore& store,
                                                   std::string_view field) {
  const std::vector<uint8_t> b = store.revived_pairs(field);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t at = 0; at + 16 <= b.size(); at += 16)
    out.emplace_back(load_u64(&b[at]), load_u64(&b[at + 8]));
  return out;
}

// A failed assertion here returns from this helper only; the calling test carries on.
void load(ColumnStore& store, std::string_view field, std::string_view id,
          const Bytes& bytes) {
  ASSERT_OK(store.load_segment_from_buffer(field, id, bytes));
}

TEST(ColumnStoreWrites, RowsAccumulateAndCountGenerations) {
  ColumnStore store;
  EXPECT_FALSE(store.has_field("f"));
  store.append_float("f", 1, 2.5);
  store.append_float("f", 1, 3.5);
  store.append_string("f", 2, "x");
  // Rows are appended, not overwritten: entity 1 keeps both floats beside the string of entity 2.
  // Each append and each deletion adds one to the generation.
  EXPECT_EQ(store.tail_buffer_size("f"), 3u);
  EXPECT_EQ(store.generation(), 3u);
  store.delete_entity("f", 1);
  EXPECT_EQ(store.tail_buffer_size("f"), 3u);  // rows stay
  EXPECT_TRUE(store.has_field("f"));
  EXPECT_EQ(store.generation(), 4u);
  store.delete_entity("g", 9);  // only a tombstone
  EXPECT_FALSE(store.has_field("g"));
  EXPECT_EQ(store.tail_buffer_size("never"), 0u);
}

TEST(ColumnStoreWrites, NanAndInfinitiesAreStoredUnchanged) {
  ColumnStore store;
  // A NaN never compares equal to itself, so the check below compares bit patterns, which also
  // shows that sign and payload survive.
  const double negative_nan = std::bit_cast<double>(0xFFF0000000000001ull);
  store.append_float("f", 1, negative_nan);
  store.append_float("f", 2, -std::numeric_limits<double>::infinity());
  const auto rows = store.field("f")->float_tail()->rows();
  EXPECT_EQ(std::bit_cast<uint64_t>(rows[0].value), 0xFFF0000000000001ull);
  EXPECT_TRUE(std::isinf(rows[1].value));
}

TEST(ColumnStoreWrites, WatermarkNeverGoesDown) {
  ColumnStore store;
  EXPECT_FALSE(store.watermark().has_value());
  // Zero is a real watermark and differs from one that was never set.
  store.set_watermark(0);
  EXPECT_EQ(store.watermark(), 0u);
  store.set_watermark(5);
  store.set_watermark(3);
  EXPECT_EQ(store.watermark(), 5u);
  EXPECT_EQ(store.generation(), 0u);
}

// Each case: the steps on field "f", then the epoch of entity 7 (0: not
// revived) and the rows left in the tails.
TEST(ColumnStoreWrites, DeleteReviveAndEpochs) {
  const Bytes seg = write_u64_numeric_segment("f", std::vector<int64_t>{1},
                                              std::vector<uint64_t>{7}, 0)
                        .value();
  struct Case {
    const char* name;
    std::function<void(ColumnStore&)> steps;
    uint64_t epoch;
    uint32_t tail_rows;
  };
  // A revival's epoch is the highest segment id loaded so far plus one, or 1 when none was loaded.
  // With 5 loaded and then 3, it is 6, so load order does not matter. In the first case three rows
  // exist before the deletion; the string write purges both rows of entity 7 and leaves entity 8's
  // row plus the new one, hence 2. The deletion alone removes no rows.
  const std::vector<Case> cases = {
      {"no segment ever loaded",
       [](ColumnStore& s) {
         s.append_numeric("f", 7, 1);
         s.append_float("f", 7, 1);
         s.append_numeric("f", 8, 1);
         s.delete_entity("f", 7);
         s.append_string("f", 7, "new");  // purges 7's rows of every tail
       },
       1, 2},
      {"highest loaded id plus one",
       [&](ColumnStore& s) {
         load(s, "f", "5", seg);
         load(s, "f", "3", seg);
         s.delete_entity("f", 7);
         s.append_numeric("f", 7, 2);
       },
       6, 1},
      {"never written, then written",
       [](ColumnStore& s) {
         s.delete_entity("f", 7);
         s.append_float("f", 7, 0.5);
       },
       1, 1},
      {"deleting a revived entity forgets its epoch",
       [](ColumnStore& s) {
         s.delete_entity("f", 7);
         s.append_float("f", 7, 0.5);
         s.delete_entity("f", 7);  // the row stays, tombstoned
       },
       0, 1},
      {"a second revival records a new epoch",
       [&](ColumnStore& s) {
         s.delete_entity("f", 7);
         s.append_float("f", 7, 0.5);
         load(s, "f", "9", seg);
         s.delete_entity("f", 7);
         s.append_float("f", 7, 0.25);
       },
       10, 1},
      {"a write without a deletion is no revival",
       [](ColumnStore& s) { s.append_float("f", 7, 0.5); }, 0, 1},
  };
  for (const Case& c : cases) {
    ColumnStore store;
    c.steps(store);
    const auto pairs = revived(store, "f");
    // Zero can mark "not revived" because the epochs expected here start at 1.
    if (c.epoch == 0) {
      EXPECT_TRUE(pairs.empty()) << c.name;
    } else {
      ASSERT_EQ(pairs.size(), 1u) << c.name;
      EXPECT_EQ(pairs[0], std::make_pair(uint64_t{7}, c.epoch)) << c.name;
    }
    EXPECT_EQ(store.tail_buffer_size("f"), c.tail_rows) << c.name;
  }
}

TEST(ColumnStoreWrites, EpochSaturatesAtTheTopSegmentId) {
  ColumnStore store;
  // The segment has no rows, yet its id still counts towards the maximum. One more than this id
  // would wrap around to 0, so the epoch stays at the top value.
  load(store, "f", "18446744073709551615",
       write_u64_float_segment("f", {}, {}, 0).value());
  store.delete_entity("f", 1);
  store.append_float("f", 1, 1);
  EXPECT_EQ(revived(store, "f")[0].second, UINT64_MAX);
}

TEST(ColumnStoreKinds, TailEntriesDecideBeforeSegments) {
  ColumnStore store;
  load(store, "f", "1",
       write_u64_string_segment("f", std::vector<std::string>{"a"},
                                std::vector<uint64_t>{1}, 0)
           .value());
  EXPECT_TRUE(store.field("f")->is_string_field());
  EXPECT_FALSE(store.field("f")->is_float_field());
  // A single numeric row in a tail outweighs the loaded string segment when the field's kind is
  // decided.
  store.append_numeric("f", 2, 1);
  EXPECT_FALSE(store.field("f")->is_string_field());
  EXPECT_EQ(store.field("f")->read_kind(), ColumnValueKind::kNumeric);

  // Tails that exist but are empty: still decide the kind, but hold no rows.
  ColumnStore empty;
  empty.append_float("g", 1, 1.0);
  empty.append_numeric("g", 2, 1);
  empty.delete_entity("g", 1);
  empty.delete_entity("g", 2);
  empty.append_string("g", 1, "s");  // purges the float row
  flush(empty, "g");                 // the string rows
  flush(empty, "g");                 // the float tail is empty: numeric
  const FieldColumns* g = empty.field("g");
  // The second flush passed over the empty float tail without removing it, so the tail still makes
  // this a float field although has_field finds no rows.
  ASSERT_NE(g->float_tail(), nullptr);
  EXPECT_TRUE(g->float_tail()->empty());
  EXPECT_FALSE(empty.has_field("g"));
  EXPECT_TRUE(g->is_float_field());
}

TEST(ColumnStoreFlush, LanesDrainStringThenFloatThenNumeric) {
  ColumnStore store;
  // The write order is the reverse of the expected flush order, so the result cannot come from
  // insertion order. Value types 2, 1 and 0 are string, float and numeric.
  store.append_numeric("f", 1, 4);
  store.append_float("f", 1, 4.0);
  store.append_string("f", 1, "four");
  EXPECT_EQ(parse(flush(store, "f"))->value_type(), 2);
  EXPECT_EQ(parse(flush(store, "f"))->value_type(), 1);
  EXPECT_EQ(parse(flush(store, "f"))->value_type(), 0);
  EXPECT_FALSE(store.flush_tail_buffer("f", 0).value().has_value());
  EXPECT_FALSE(store.flush_tail_buffer("nothing", 0).value().has_value());
  EXPECT_EQ(store.generation(), 3u);  // flushes change no generation
}

TEST(ColumnStoreFlush, EmptyNumericTailIsDroppedAndReturnsNothing) {
  ColumnStore store;
  store.append_numeric("f", 1, 4);
  store.delete_entity("f", 1);
  store.append_float("f", 1, 2.0);  // revival purges the numeric row
  flush(store, "f");                // the float row
  ASSERT_NE(store.field("f")->numeric_tail(), nullptr);
  // The float write emptied the numeric tail but left the object in place. This flush reaches it,
  // finds no rows, returns nothing and removes it, unlike the empty float tail in the kinds test,
  // which stays.
  EXPECT_FALSE(store.flush_tail_buffer("f", 0).value().has_value());
  EXPECT_EQ(store.field("f")->numeric_tail(), nullptr);
}

TEST(ColumnStoreFlush, RowsAreSortedByValueThenEntity) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double negative_nan = -nan;
  ColumnStore store;
  // Floats follow a total order: negative NaN, -inf, finite values with -0.0 before 0.0, inf, then
  // positive NaN. Equal values are ordered by entity, so 8 comes before 9 at 1.5. The sign check
  // at index 3 confirms that -0.0 was not merged with 0.0.
  const std::vector<std::pair<double, uint64_t>> rows = {
      {nan, 1}, {inf, 2}, {0.0, 3}, {-0.0, 4}, {negative_nan, 5},
      {-inf, 6}, {1.5, 9}, {1.5, 8}, {-2.0, 7}};
  for (auto [v, e] : rows) store.append_float("f", e, v);
  auto s = parse(flush(store, "f", 255));
  EXPECT_EQ(s->tag(), 255);
  const std::vector<uint64_t> want = {5, 6, 7, 4, 3, 8, 9, 2, 1};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(s->entity_id(i), want[i]) << i;
  EXPECT_TRUE(std::signbit(s->float_at(3)));

  // Texts compare as raw bytes, so B sorts before a, and the character starting with ef before the
  // one starting with f0. Comparing UTF-16 units would swap those two, since the latter begins
  // with a surrogate.
  for (auto [v, e] : std::vector<std::pair<const char*, uint64_t>>{
           {"b", 1}, {"a", 3}, {"B", 2}, {"ab", 4}, {"a", 0},
           {"\xF0\x9F\x98\x80", 5}, {"\xEF\xBF\xBD", 6}})
    store.append_string("t", e, v);
  auto t = parse(flush(store, "t"));
  const std::vector<std::string_view> texts = {
      "B", "a", "a", "ab", "b", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"};
  const std::vector<uint64_t> ids = {2, 0, 3, 4, 1, 6, 5};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(t->string_at(i), texts[i]) << i;
    EXPECT_EQ(t->entity_id(i), ids[i]) << i;
  }

  // Enough rows for the radix sort, entities out of order.
  for (uint64_t e = 0; e < 3000; ++e)
    store.append_numeric("n", (e * 7919) % 3000,
                          static_cast<int64_t>(e % 13) - 6);
  // 7919 and 3000 share no factor, so every entity from 0 to 2999 occurs once, out of order.
  // Values run from -6 to 6 and repeat about 230 times each, which tests both negative numbers and
  // the ordering of ties.
  auto n = parse(flush(store, "n"));
  for (uint64_t i = 1; i < n->row_count(); ++i) {
    const bool ordered =
        n->numeric_at(i - 1) < n->numeric_at(i) ||
        (n->numeric_at(i - 1) == n->numeric_at(i) &&
         n->entity_id(i - 1) < n->entity_id(i));
    ASSERT_TRUE(ordered) << i;
  }
}

TEST(ColumnStoreFlush, FlushedRowsLeaveTheStoreUntilLoaded) {
  ColumnStore store;
  store.append_numeric("f", 1, 4);
  const Bytes b = flush(store, "f");
  // A flush hands the rows to the caller and does not register the segment, so the field is gone
  // from the store until the bytes are loaded.
  EXPECT_FALSE(store.has_field("f"));
  load(store, "f", "1", b);
  EXPECT_TRUE(store.has_field("f"));
  EXPECT_EQ(store.field("f")->max_segment_id(), 1u);
}

TEST(ColumnStoreSegments, SegmentIdTexts) {
  const Bytes seg = write_u64_float_segment("f", {}, {}, 0).value();
  ColumnStore store;
  // All three texts parse to 7, yet they stay three segments: a segment is identified by its id
  // text, not by the number.
  for (const char* text : {"7", "+7", "007"}) load(store, "f", text, seg);
  EXPECT_EQ(store.field("f")->segments().size(), 3u);
  for (uint64_t id : store.field("f")->segment_ids()) EXPECT_EQ(id, 7u);

  // A leading plus and leading zeros are allowed, but a minus sign is refused even for zero, as
  // are spaces and a second sign. 18446744073709551616 is one above the 64-bit maximum.
  for (const char* text : {"-0", "", "7 ", " 7", "18446744073709551616", "+",
                           "-", "1.0", "++7", "0x7"}) {
    const Status st = store.load_segment_from_buffer("f", text, seg);
    EXPECT_EQ(st.message(),
              std::string("column segment id '") + text +
                  "' for field 'f' is not a non-negative integer — segment "
                  "ids are the manifest's ordered allocation and double as "
                  "the write epoch that decides which of a revived entity's "
                  "values are current")
        << text;
  }
  EXPECT_EQ(parse_segment_id("f", "18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(store.field("f")->segments().size(), 3u);
}

TEST(ColumnStoreSegments, ReloadReplacesAndMaximumStays) {
  ColumnStore store;
  auto one_row = [](uint64_t entity) {
    return write_u64_numeric_segment("other", std::vector<int64_t>{1},
                                     std::vector<uint64_t>{entity}, 0)
        .value();
  };
  // Segments keep the order in which they were first loaded, so id 5 is at index 0 and id 3 at
  // index 1. Loading 5 again swaps the content at index 0 without adding an entry.
  load(store, "f", "5", one_row(1));
  load(store, "f", "3", one_row(2));
  load(store, "f", "5", one_row(3));
  const FieldColumns* f = store.field("f");
  EXPECT_EQ(f->max_segment_id(), 5u);
  ASSERT_EQ(f->segments().size(), 2u);
  EXPECT_EQ(f->segments()[0]->entity_id(0), 3u);  // replaced in place
  // The header names another field; it loads under the argument anyway.
  EXPECT_EQ(f->segments()[0]->field_name(), "other");
}

TEST(ColumnStoreSegments, FieldsWithColonsKeepTheirOwnSegments) {
  ColumnStore store;
  // The field "a" equals the part before the colon, so a lookup that matched joined field and id
  // text by prefix would wrongly find this segment.
  load(store, "a:b", "1",
       write_u64_numeric_segment("a:b", std::vector<int64_t>{1},
                                 std::vector<uint64_t>{1}, 0)
           .value());
  EXPECT_FALSE(store.has_field("a"));
  EXPECT_TRUE(store.has_field("a:b"));
  EXPECT_EQ(store.field("a"), nullptr);
}

TEST(ColumnStoreSegments, LoadFailuresLeaveTheStoreUnchanged) {
  testing::TempDir dir;
  ColumnStore store;
  durable::FileSystem& fs = durable::posix_file_system();
  EXPECT_EQ(store.load_segment_from_path(fs, "f", "1", dir.file("missing"))
                .message(),
            "Failed to open segment " + dir.file("missing") +
                ": No such file or directory (os error 2)");
  { std::ofstream(dir.file("empty")); }
  EXPECT_EQ(store.load_segment_from_path(fs, "f", "1", dir.file("empty"))
                .message(),
            "Segment too small: 0 < 80");
  EXPECT_EQ(store.load_segment_from_path(fs, "f", "1", dir.path()).message(),
            "Failed to open segment " + dir.path() +
                ": Invalid argument (os error 22)");
  // The file is missing too, but the error is about the id, so the id is checked before the path
  // is opened.
  EXPECT_NE(store.load_segment_from_path(fs, "f", "x", dir.file("missing"))
                .message()
                .find("column segment id 'x'"),
            std::string::npos);
  EXPECT_EQ(store.field("f"), nullptr);

  const Bytes seg = write_u64_numeric_segment("f", std::vector<int64_t>{3},
                                              std::vector<uint64_t>{4}, 0)
                        .value();
  {
    // The enclosing block closes the stream, so the bytes are in the file before the load reads
    // it.
    std::ofstream out(dir.file("seg"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seg.data()), seg.size());
  }
  ASSERT_OK(store.load_segment_from_path(fs, "f", "2", dir.file("seg")));
  EXPECT_EQ(store.field("f")->segments()[0]->numeric_at(0), 3);
}

TEST(ColumnStoreRevival, PairsAreSortedAndRoundTrip) {
  ColumnStore store;
  // Revived in descending order, so the ascending pairs below come from sorting.
  for (uint64_t e : {9, 3}) {
    store.delete_entity("f", e);
    store.append_float("f", e, 1);
  }
  const std::vector<uint8_t> pairs = store.revived_pairs("f");
  ASSERT_EQ(pairs.size(), 32u);
  EXPECT_EQ(load_u64(&pairs[0]), 3u);
  EXPECT_EQ(load_u64(&pairs[16]), 9u);
  EXPECT_TRUE(store.revived_pairs("g").empty());

  ColumnStore other;
  EXPECT_EQ(other.restore_revived("f", pairs).value(), 0u);
  EXPECT_EQ(other.revived_pairs("f"), pairs);
  // Restoring two records counts as one generation step.
  EXPECT_EQ(other.generation(), 1u);
}

TEST(ColumnStoreRevival, RestoreSkipsTombstonedAndRefusesPartialRecords) {
  ColumnStore store;
  EXPECT_EQ(store.restore_revived("f", {}).value(), 0u);
  // Even an empty restore counts as a generation step.
  EXPECT_EQ(store.generation(), 1u);
  EXPECT_TRUE(store.revived_pairs("f").empty());

  std::vector<uint8_t> records(48);
  // Each tuple is record index, entity and epoch, with entity 4 listed twice. Entity 5 is deleted
  // before the restore, so its record is skipped and counted in the returned 1. For entity 4 the
  // later record wins, leaving epoch 12.
  for (auto [i, e, epoch] : {std::tuple{0, 4, 10}, {1, 5, 11}, {2, 4, 12}}) {
    store_u64(&records[i * 16], e);
    store_u64(&records[i * 16 + 8], epoch);
  }
  store.delete_entity("f", 5);
  EXPECT_EQ(store.restore_revived("f", records).value(), 1u);
  EXPECT_EQ(revived(store, "f"),
            (std::vector<std::pair<uint64_t, uint64_t>>{{4, 12}}));

  // Applied after a revival, a record replaces the revival's epoch.
  store.append_float("f", 5, 1);
  // The write lifted entity 5's tombstone and, with no segment loaded, gave it epoch 1. Now no
  // record is skipped, and the stored 11 takes its place.
  EXPECT_EQ(store.restore_revived("f", records).value(), 0u);
  EXPECT_EQ(revived(store, "f"),
            (std::vector<std::pair<uint64_t, uint64_t>>{{4, 12}, {5, 11}}));

  const uint64_t before = store.generation();
  // One whole record plus one byte. The buffer is refused before anything is applied, so the
  // generation stays the same.
  auto refused = store.restore_revived("f", std::vector<uint8_t>(17));
  EXPECT_EQ(refused.error().message(),
            "restoreRevived('f'): buffer is 17 bytes — revival records are "
            "16-byte (id, epoch) pairs, so this artifact is truncated and "
            "cannot be applied honestly");
  EXPECT_EQ(store.generation(), before);
}

}  // namespace column_store_test
}  // namespace
}  // namespace tavrin::column_store
