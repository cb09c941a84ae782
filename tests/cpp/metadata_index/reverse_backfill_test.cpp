// The reverse-record backfill across its 50,000-pair write batches, and
// type counts that merge the keys of one text.
#include <string>
#include <vector>

#include "metadata_index/metadata_index.h"
#include "metadata_index/value_key.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace reverse_backfill_test {

// Builds the typed key of a string value, so S("a") is the byte 0x0B followed by "sa". The bare
// text "a" would be a different, untyped key.
std::string S(std::string_view text) {
  return encode_value_key(ValueKind::kString, text);
}

// Takes a fresh snapshot on each call, so it sees writes made since the last one. A failed read
// counts as not held.
bool holds(const lsm::LsmEngine& engine, std::string_view field,
           std::string_view value, uint64_t n) {
  auto list = engine.snapshot()->read_posting_list(field, value);
  return list.is_ok() && list->contains(n);
}

TEST(ReverseBackfill, ValuesLargerThanABatchAreWrittenWhole) {
  MetadataIndex index(MetadataIndexConfig{}, IdSpace::kU32);
  lsm::LsmEngine& engine = *index.lsm();
  // Seven more than one write batch holds, so a single value has to spill into a second batch.
  constexpr uint64_t kInts = 50000 + 7;
  std::vector<lsm::PostingRecord> records;
  const std::string a = S("a"), b = S("b");
  for (uint64_t n = 0; n < kInts; ++n) records.push_back({"f", a, n});
  // Entity 3 is also under b, so its reverse field needs two records, one from each backfill call.
  records.push_back({"f", b, 3});
  ASSERT_OK(engine.insert_batch(records));
  ASSERT_OK(index.load_field_registry("{\"fields\":[\"f\"]}"));

  // Read after the setup insert, so the difference below counts only the backfill's own batches.
  const uint64_t epoch = engine.next_epoch();
  // The limit of 1 counts values, not pairs: all 50007 pairs of a are written in this call. The
  // returned nextField and nextValue name the last value done, not the next one to do.
  auto r = index.backfill_reverse_records_chunk(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(r.is_ok()) << r.error().message();
  EXPECT_EQ(*r,
            "{\"complete\":false,\"fieldsCompleted\":0,\"nextField\":\"f\","
            "\"nextValue\":\"" +
                std::string("\\u000bsa") +
                "\",\"pairsWritten\":50007,\"valuesScanned\":1}");
  EXPECT_EQ(engine.next_epoch(), epoch + 2) << "two batches for one value";
  // Checks both ends of the run and both sides of the batch edge at 50000, where a pair could be
  // lost or skipped.
  for (uint64_t n : {uint64_t{0}, uint64_t{49999}, uint64_t{50000}, kInts - 1})
    EXPECT_TRUE(
        holds(engine, reverse_field_name(n), encode_reverse_value("f", a), n))
        << n;
  // b lies beyond the value limit, so its record must not exist yet.
  EXPECT_FALSE(
      holds(engine, reverse_field_name(3), encode_reverse_value("f", b), 3));

  auto rest = index.backfill_reverse_records_chunk("f", a, std::nullopt);
  ASSERT_TRUE(rest.is_ok());
  EXPECT_EQ(*rest,
            "{\"complete\":true,\"fieldsCompleted\":1,\"nextField\":null,"
            "\"nextValue\":null,\"pairsWritten\":1,\"valuesScanned\":1}");
  EXPECT_TRUE(
      holds(engine, reverse_field_name(3), encode_reverse_value("f", b), 3));
  EXPECT_TRUE(index.reverse_counters().backfill_complete);
}

TEST(TypeCounts, KeysOfOneTextCountOnceAndSeedReadsTheVerbs) {
  MetadataIndex index(MetadataIndexConfig{}, IdSpace::kU32);
  lsm::LsmEngine& engine = *index.lsm();
  // "person" typed and legacy (entity 2 under both), "place" from a number
  // key and a string key of one text.
  ASSERT_OK(engine.insert_batch(
      std::vector<lsm::PostingRecord>{{"system.type", S("person"), 1},
                                      {"system.type", S("person"), 2},
                                      {"system.type", "person", 2},
                                      {"system.type", "person", 3},
                                      {"system.type", S("7"), 4},
                                      {"system.type",
                                       "\x0Bn"
                                       "7",
                                       5},
                                      {"system.type", S("gone"), 6},
                                      {"verb", S("likes"), 8},
                                      {"verb", S("knows"), 8},
                                      {"verb", S("knows"), 9}}));
  // Empties the posting list of gone, while the statistics loaded next still give it a count of 1.
  ASSERT_OK(engine.delete_batch(
      std::vector<lsm::PostingRecord>{{"system.type", S("gone"), 6}}));
  ASSERT_OK(index.load_field_index(
      "system.type",
      "{\"values\":{\"\\u000bsperson\":2,\"person\":2,"
      "\"\\u000bs7\":1,\"\\u000bn7\":1,\"\\u000bsgone\":1}}"));
  // Counts come from the postings, merged per text: person is {1,2} joined with {2,3}, which makes
  // 3, although the statistics add up to 4. The text 7 is {4} joined with {5}, which makes 2, and
  // gone has no entity left and is omitted.
  EXPECT_EQ(index.top_noun_types(10),
            "[{\"count\":3,\"type\":\"person\"},{\"count\":2,\"type\":\"7\"}]");
  // The verb postings are already in the engine, but seeding finds its keys through the field
  // statistics, so it yields 0 until those are loaded.
  EXPECT_EQ(index.seed_posted_verb_tally(), 0u) << "no statistics for verb";
  ASSERT_OK(index.load_field_index(
      "verb", "{\"values\":{\"\\u000bslikes\":1,\"\\u000bsknows\":2}}"));
  // Three postings lie under the two verb keys, and the tally is 2, so it is not a plain sum of
  // the posting counts.
  EXPECT_EQ(index.seed_posted_verb_tally(), 2u);
  EXPECT_TRUE(index.posted_verb_tally_seeded());
}

}  // namespace reverse_backfill_test
}  // namespace
}  // namespace tavrin::metadata_index
