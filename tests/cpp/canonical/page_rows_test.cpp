/*
 * Checks how one result row is built from an entity's vector and metadata documents. Most tests go
 * through a helper that parses the given JSON, fills the row inputs as the options allow and calls
 * build_row, so no files are touched. Each document may be absent, listed but unread, or present
 * with fields of the wrong type, and the row must keep these cases apart. The last test checks the
 * extraction of verb endpoints by itself.
 */
#include "canonical/page_rows.h"

#include <gtest/gtest.h>

namespace tavrin::canonical {
namespace {
namespace page_rows_test {

CanonicalRecord record(const std::string& json) {
  // The text sits on the heap so that its address does not change when the record is moved; a
  // document that refers to it would stay valid.
  auto text = std::make_unique<std::string>(json);
  auto doc = codecs::JsonDocument::parse(*text);
  // An EXPECT is used because the ASSERT macros return without a value, which does not compile in
  // a function that returns a record.
  EXPECT_TRUE(doc.is_ok()) << json;
  return {"file", std::move(text), std::move(doc).value()};
}

// Everything is switched on here, and a test that needs less copies this and clears a single
// option, so any difference in the row comes from that option.
constexpr CanonicalPageOptions kAll{.read_vectors = true,
                                    .include_vector_data = true,
                                    .read_metadata = true,
                                    .include_metadata_json = true,
                                    .include_orphans = true};

CanonicalRow row_of(EntityKind kind, std::optional<std::string> vectors,
                    std::optional<std::string> metadata,
                    const CanonicalPageOptions& options = kAll) {
  RowInputs in;
  in.kind = kind;
  in.shard = 7;
  in.id = "e1";
  // The listed flags follow what exists, while the records below are filled only when the options
  // ask for reading. This is how a test can show a leg that is present but unread.
  in.vector_listed = vectors.has_value();
  in.metadata_listed = metadata.has_value();
  if (vectors && options.read_vectors) in.vector_record = record(*vectors);
  if (metadata && options.read_metadata) in.metadata_record = record(*metadata);
  return build_row(std::move(in), options);
}

// One element that is not a number discards the whole vector, so [1, "2"] counts as an absent
// field with 0 dims and not as one number. An empty array has a state of its own but gives no
// vector, whereas [0, 0, 0] is a usable vector of 3 dims marked kZeroNorm. A missing document is
// kAbsentLeg, distinct from a document without a usable field.
TEST(PageRows, VectorStates) {
  const struct {
    std::optional<std::string> doc;  // nullopt: the leg is absent
    VectorState state;
    uint32_t dims;
    std::optional<std::vector<double>> vector;
  } cases[] = {
      {R"({"vector": [0, 0, 0]})", VectorState::kZeroNorm, 3,
       std::vector<double>{0, 0, 0}},
      {R"({"vector": [3, -4.5, 1e2]})", VectorState::kReal, 3,
       std::vector<double>{3, -4.5, 100}},
      {R"({"vector": [1, "2"]})", VectorState::kAbsentField, 0, std::nullopt},
      {R"({"vector": [1, null]})", VectorState::kAbsentField, 0, std::nullopt},
      {R"({"vector": []})", VectorState::kEmpty, 0, std::nullopt},
      {R"({"vector": "0,1"})", VectorState::kAbsentField, 0, std::nullopt},
      {R"({"other": [1]})", VectorState::kAbsentField, 0, std::nullopt},
      {R"([[1, 2]])", VectorState::kAbsentField, 0, std::nullopt},
      {std::nullopt, VectorState::kAbsentLeg, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const CanonicalRow row = row_of(EntityKind::kNoun, c.doc, "{}");
    EXPECT_EQ(row.vector_state, c.state) << c.doc.value_or("absent");
    EXPECT_EQ(row.dims, c.dims) << c.doc.value_or("absent");
    EXPECT_EQ(row.vector, c.vector) << c.doc.value_or("absent");
    // Presence speaks of the document, not of the field: it is true even where the state is
    // kAbsentField.
    EXPECT_EQ(row.vector_leg_present, c.doc.has_value());
  }
  // Not asked to copy the numbers: dims still counts them.
  CanonicalPageOptions no_data = kAll;
  no_data.include_vector_data = false;
  CanonicalRow row =
      row_of(EntityKind::kNoun, R"({"vector": [1, 2]})", "{}", no_data);
  EXPECT_EQ(row.vector_state, VectorState::kReal);
  EXPECT_EQ(row.dims, 2u);
  EXPECT_FALSE(row.vector);
  // Not asked to read the leg: unread, whatever the listing showed.
  CanonicalPageOptions no_vectors = kAll;
  no_vectors.read_vectors = false;
  row = row_of(EntityKind::kNoun, R"({"vector": [1, 2]})", "{}", no_vectors);
  EXPECT_EQ(row.vector_state, VectorState::kUnread);
  EXPECT_EQ(row.dims, 0u);
  EXPECT_TRUE(row.vector_leg_present);
}

// Times take two forms. A plain number must be above zero, so 0 and -5 give none; an object's
// seconds are multiplied by 1000, so 7 gives 7000, and here a negative value is kept, -1 giving
// -1000. Date strings are not parsed. Visibility is explicit for any string, even an empty one;
// null or a number leaves the default "public". A revision may be negative or fractional.
TEST(PageRows, MetadataFieldsTakeOnlyTheirType) {
  const struct {
    std::string doc;
    std::optional<double> created_at;
    std::string visibility;
    bool explicit_visibility;
    std::optional<double> rev;
  } cases[] = {
      {R"({"createdAt": 5, "_rev": 3})", 5, "public", false, 3},
      {R"({"createdAt": 0, "_rev": "3"})", std::nullopt, "public", false,
       std::nullopt},
      {R"({"createdAt": -5, "_rev": -1.5})", std::nullopt, "public", false,
       -1.5},
      {R"({"createdAt": {"seconds": 7}, "visibility": ""})", 7000, "", true,
       std::nullopt},
      {R"({"createdAt": {"seconds": -1}, "visibility": null})", -1000, "public",
       false, std::nullopt},
      {R"({"createdAt": {"seconds": "7"}, "visibility": "private"})",
       std::nullopt, "private", true, std::nullopt},
      {R"({"createdAt": "2024-01-01T00:00:00Z", "visibility": 1})",
       std::nullopt, "public", false, std::nullopt},
      {R"([{"createdAt": 5}])", std::nullopt, "public", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const CanonicalRow row = row_of(EntityKind::kNoun, std::nullopt, c.doc);
    EXPECT_EQ(row.created_at, c.created_at) << c.doc;
    EXPECT_EQ(row.visibility, c.visibility) << c.doc;
    EXPECT_EQ(row.visibility_explicit, c.explicit_visibility) << c.doc;
    EXPECT_EQ(row.rev, c.rev) << c.doc;
    // The metadata text comes back exactly as stored, even when it is an array from which no field
    // could be taken.
    EXPECT_EQ(row.metadata_json, c.doc);
  }
  // Verb fields are put into a noun's metadata on purpose, to show that the kind of the row
  // decides which fields are filled.
  const CanonicalRow noun = row_of(
      EntityKind::kNoun, std::nullopt,
      R"({"noun": "person", "verb": "likes", "subtype": "s", "service": "svc",
          "updatedAt": 9, "weight": 2, "sourceId": "a", "targetId": "b"})");
  EXPECT_EQ(noun.noun_type, "person");
  EXPECT_EQ(noun.subtype, "s");
  EXPECT_EQ(noun.service, "svc");
  EXPECT_EQ(noun.updated_at, 9);
  EXPECT_EQ(noun.record_format, RecordFormat::kLegacyFlat);
  // A noun row carries no verb, endpoints or weight.
  EXPECT_FALSE(noun.verb || noun.weight || noun.source_id || noun.target_id);
}

TEST(PageRows, VerbFieldsAndTheEndpointRule) {
  // The vector document gives at least one id: both come from it.
  CanonicalRow row =
      row_of(EntityKind::kVerb, R"({"vector": [1], "sourceId": "s1"})",
             R"({"sourceId": "s2", "targetId": "t2", "noun": "x",
                 "weight": 0.5, "verb": "likes"})");
  EXPECT_EQ(row.source_id, "s1");
  // The metadata does hold t2, but endpoints are never mixed from two documents, so the target
  // stays empty and endpoints_present, which needs both ids, is false.
  EXPECT_FALSE(row.target_id);
  EXPECT_FALSE(row.endpoints_present);
  EXPECT_EQ(row.weight, 0.5);
  EXPECT_EQ(row.verb, "likes");
  EXPECT_FALSE(row.noun_type);  // a verb row has no noun type

  // It gives none (a number is no id): both from the metadata.
  row = row_of(EntityKind::kVerb, R"({"vector": [1], "sourceId": 5})",
               R"({"sourceId": "s2", "targetId": "t2"})");
  EXPECT_EQ(row.source_id, "s2");
  EXPECT_EQ(row.target_id, "t2");
  EXPECT_TRUE(row.endpoints_present);

  // The verb falls back to the vector document, when it was read.
  const std::string vectors = R"({"vector": [], "verb": "owns"})";
  // The empty vector does not matter here: the document was read, so its verb is usable when the
  // metadata has none.
  row = row_of(EntityKind::kVerb, vectors, "{}");
  EXPECT_EQ(row.verb, "owns");
  CanonicalPageOptions no_vectors = kAll;
  no_vectors.read_vectors = false;
  // The same documents with the vector leg unread leave no source for the verb, so it stays empty
  // and no error is raised.
  row = row_of(EntityKind::kVerb, vectors, "{}", no_vectors);
  EXPECT_FALSE(row.verb);
}

// Without metadata the row is still built: its id and shard come from the inputs and its verb from
// the vector document. The format stays kUnread, and visibility is "public" but not explicit, so a
// caller can tell a default from a stored value.
TEST(PageRows, AnEntityWithoutMetadataHasOnlyTheDefaults) {
  const CanonicalRow row = row_of(
      EntityKind::kVerb, R"({"vector": [1], "verb": "v"})", std::nullopt);
  EXPECT_FALSE(row.identity_present);
  EXPECT_EQ(row.record_format, RecordFormat::kUnread);
  EXPECT_EQ(row.visibility, "public");
  EXPECT_FALSE(row.visibility_explicit);
  EXPECT_FALSE(row.metadata_json || row.created_at || row.rev || row.subtype);
  EXPECT_EQ(row.verb, "v");
  EXPECT_EQ(row.id, "e1");
  EXPECT_EQ(row.shard, 7u);
}

TEST(VerbEndpoints, OnlyStringsOfAnObject) {
  auto doc = codecs::JsonDocument::parse(R"({"sourceId": 5, "targetId": "t"})");
  ASSERT_TRUE(doc.is_ok());
  VerbEndpoints ends = verb_endpoints_from_doc(&*doc);
  EXPECT_FALSE(ends.source_id);
  EXPECT_EQ(ends.target_id, "t");
  // A null document is a permitted argument and gives neither endpoint, just like a document
  // without the fields.
  ends = verb_endpoints_from_doc(nullptr);
  EXPECT_FALSE(ends.source_id || ends.target_id);
}

}  // namespace page_rows_test
}  // namespace
}  // namespace tavrin::canonical
