/*
 * Checks how the count ledger in _system/counts.json is read and classified. Most cases go through
 * a helper that writes the given JSON under a fresh root and reads it back; the last test also
 * covers a missing ledger and compressed copies. The two base totals must be numbers for a ledger
 * to be recognised, and the optional totals then decide its shape. Wrongly typed optional fields
 * are dropped, while an unrecognised ledger is an error and never a set of zeros.
 */
#include "canonical/count_ledger.h"

#include <gtest/gtest.h>

#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace count_ledger_test {

using tavrin::testing::TempDir;

// The root is local to this call, so a caller cannot learn the ledger's path and can compare only
// those parts of an error that do not depend on it.
ReaderResult<CanonicalCounts> counts_of(const std::string& json) {
  TempDir root;
  tavrin::testing::write_file(root.file("_system/counts.json"), json);
  return read_canonical_counts(durable::posix_file_system(), root.path());
}

// kV2All needs both of the "All" totals, and kV3Vectored needs the vectored total as well. Any
// other mix falls back to kV1Legacy but keeps the optional totals it found. In the last case "3"
// is a string, so the verb total is absent and the shape drops to legacy, although 9 and 4 are
// still reported.
TEST(CountLedger, OneLedgerPerShape) {
  const struct {
    std::string json;
    CountsShape shape;
    std::optional<double> all_nouns, all_verbs, vectored;
  } cases[] = {
      {R"({"totalNounCount": 5, "totalVerbCount": 2})",
       CountsShape::kV1Legacy,
       {},
       {},
       {}},
      {R"({"totalNounCount": 5, "totalVerbCount": 2, "totalNounCountAll": 9})",
       CountsShape::kV1Legacy,
       9,
       {},
       {}},
      {R"({"totalNounCount": 5, "totalVerbCount": 2,
           "totalVectoredNounCount": 4})",
       CountsShape::kV1Legacy,
       {},
       {},
       4},
      {R"({"totalNounCount": 5, "totalVerbCount": 2, "totalNounCountAll": 9,
           "totalVerbCountAll": 3})",
       CountsShape::kV2All,
       9,
       3,
       {}},
      {R"({"totalNounCount": 5, "totalVerbCount": 2, "totalNounCountAll": 9,
           "totalVerbCountAll": 3, "totalVectoredNounCount": 4})",
       CountsShape::kV3Vectored, 9, 3, 4},
      // A total of another type is absent.
      {R"({"totalNounCount": 5, "totalVerbCount": 2, "totalNounCountAll": 9,
           "totalVerbCountAll": "3", "totalVectoredNounCount": 4})",
       CountsShape::kV1Legacy,
       9,
       {},
       4},
  };
  for (const auto& c : cases) {
    auto counts = counts_of(c.json);
    ASSERT_TRUE(counts.is_ok()) << counts.error().message();
    EXPECT_EQ(counts->shape, c.shape) << c.json;
    EXPECT_EQ(counts->total_noun_count, 5);
    EXPECT_EQ(counts->total_verb_count, 2);
    EXPECT_EQ(counts->total_noun_count_all, c.all_nouns) << c.json;
    EXPECT_EQ(counts->total_verb_count_all, c.all_verbs) << c.json;
    EXPECT_EQ(counts->total_vectored_noun_count, c.vectored) << c.json;
    // Maps missing from the ledger come out as empty JSON objects, so the text can be parsed
    // without a check for emptiness.
    EXPECT_EQ(counts->entity_counts_json, "{}");
    EXPECT_EQ(counts->verb_counts_json, "{}");
    EXPECT_FALSE(counts->all_counts_suspect || counts->last_updated);
  }
  EXPECT_EQ(counts_shape_text(CountsShape::kV1Legacy), "v1-legacy");
  EXPECT_EQ(counts_shape_text(CountsShape::kV2All), "v2-all");
  EXPECT_EQ(counts_shape_text(CountsShape::kV3Vectored), "v3-vectored");
}

// The maps are written out again, not copied: entries that are not numbers go ("place"), keys are
// sorted, and whole numbers gain a fraction, so 3 becomes 3.0. The ünï key sorts after person
// because its first byte is above the ASCII range. An array in place of a map gives an empty
// object.
TEST(CountLedger, MapsFlagsAndNumbersAsWritten) {
  auto counts = counts_of(R"({
      "totalNounCount": -1.5, "totalVerbCount": 1e3,
      "entityCounts": {"person": 3, "place": "x", "event": 2.5, "ünï": 1},
      "verbCounts": [1, 2],
      "allCountsSuspect": false, "lastUpdated": "2024-05-01"})");
  ASSERT_TRUE(counts.is_ok()) << counts.error().message();
  EXPECT_EQ(counts->total_noun_count, -1.5);
  EXPECT_EQ(counts->total_verb_count, 1000);
  EXPECT_EQ(counts->entity_counts_json,
            R"({"event":2.5,"person":3.0,"ünï":1.0})");
  EXPECT_EQ(counts->verb_counts_json, "{}");
  EXPECT_EQ(counts->all_counts_suspect, false);
  EXPECT_EQ(counts->last_updated, "2024-05-01");

  // A flag given as a string and a date given as a number are ignored and do not fail the read. In
  // the map, a sorts before a"q because a prefix comes first, and the quote is escaped again on
  // output.
  counts = counts_of(R"({"totalNounCount": 1, "totalVerbCount": 1,
      "allCountsSuspect": "yes", "lastUpdated": 17,
      "verbCounts": {"b": 1, "a\"q": 12, "a": 1e21}})");
  ASSERT_TRUE(counts.is_ok());
  EXPECT_FALSE(counts->all_counts_suspect || counts->last_updated);
  EXPECT_EQ(counts->verb_counts_json, R"({"a":1e+21,"a\"q":12.0,"b":1.0})");
}

TEST(CountLedger, AbsentUnknownAndTornLedgers) {
  TempDir root;
  const std::string path = root.file("_system/counts.json");
  auto counts =
      read_canonical_counts(durable::posix_file_system(), root.path());
  ASSERT_FALSE(counts.is_ok());
  EXPECT_EQ(counts.error().message(),
            "CanonicalReaderError: COUNTS_ABSENT: " + path +
                " does not exist — this store has no count ledger; that is a "
                "condition to handle, not a store of zero rows");

  const std::string unknown =
      " matches no known counts.json shape (v1-legacy / v2-all / "
      "v3-vectored); keys present: [";
  const std::string tail =
      "]. Refusing to guess — a missing scalar is a legacy file, never a zero";
  // The message lists the keys in sorted order whatever their values, so alpha is named though it
  // is null, and totalNounCount though it is a string. A top-level array has no keys, even when an
  // object inside it would have matched.
  const struct {
    std::string json;
    std::string keys;
  } cases[] = {
      {R"({"totalNounCount": "5", "totalVerbCount": 2, "zeta": 1,
           "alpha": null})",
       "alpha, totalNounCount, totalVerbCount, zeta"},
      {R"([{"totalNounCount": 5, "totalVerbCount": 2}])", ""},
      {R"({"totalNounCount": 5})", "totalNounCount"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    counts = counts_of(c.json);
    ASSERT_FALSE(counts.is_ok()) << c.json;
    EXPECT_EQ(counts.error().kind(),
              CanonicalReaderErrorCode::kUnknownCountsShape);
    // Only the ending is compared, because the temporary directory used by counts_of is not known
    // here.
    EXPECT_TRUE(counts.error().detail().ends_with(unknown + c.keys + tail))
        << counts.error().detail();
  }

  // Only the compressed ledger: read. A damaged one alone: torn.
  tavrin::testing::write_gz(path,
                            R"({"totalNounCount": 8, "totalVerbCount": 0})");
  counts = read_canonical_counts(durable::posix_file_system(), root.path());
  ASSERT_TRUE(counts.is_ok());
  EXPECT_EQ(counts->total_noun_count, 8);
  // This overwrites the good compressed copy, and no plain one was written under this root, so
  // there is nothing to fall back on. The space after \x08 is needed: d and a are hex digits and
  // would otherwise be read as part of the escape.
  tavrin::testing::write_file(path + ".gz", "\x1f\x8b\x08 damaged");
  counts = read_canonical_counts(durable::posix_file_system(), root.path());
  ASSERT_FALSE(counts.is_ok());
  EXPECT_EQ(counts.error().kind(), CanonicalReaderErrorCode::kTornRecord);
  EXPECT_EQ(
      counts.error().detail().rfind(path + ".gz cannot be decoded: gzip", 0),
      0u);
}

}  // namespace count_ledger_test
}  // namespace
}  // namespace tavrin::canonical
