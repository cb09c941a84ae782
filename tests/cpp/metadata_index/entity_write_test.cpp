// Indexing, removal, reverse records and reservations of the metadata index.
#include <string>
#include <vector>

#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/index_test_base.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/value_key.h"
#include "metadata_index/words.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace entity_write_test {

using Ints = std::vector<uint64_t>;
using Strings = std::vector<std::string>;
// Summary expected when a call changes nothing. The tests compare the whole text, so the member
// order and the absence of spaces are part of the expected format.
constexpr std::string_view kEmpty =
    R"({"dirtyFieldIndexes":[],"dirtyFieldRegistry":false,"newFields":[]})";

// The number goes through the same helper that some tests pass to mapper_ directly, so U(1) and
// mapper_testing::uuid(1) name the same entity.
std::string U(uint64_t n) {
  return durable::format_uuid(id_mapping::mapper_testing::uuid(n));
}
// The text must already be in its normalised form: "Ann" is indexed under S("ann"), not S("Ann").
std::string S(std::string_view text) {
  return encode_value_key(ValueKind::kString, text);
}
std::string N(std::string_view text) {
  return encode_value_key(ValueKind::kNumber, text);
}

TEST(ReverseRecordFormat, NamesAndValues) {
  // The literal is split before the digits because a hex escape takes each hex digit that follows
  // it; "\x1F42" would be read as a single escape.
  EXPECT_EQ(reverse_field_name(42), std::string("\x1Frev\x1F" "42"));
  EXPECT_EQ(reverse_field_name(0), std::string("\x1Frev\x1F" "0"));
  EXPECT_EQ(reverse_field_name(UINT64_MAX),
            std::string("\x1Frev\x1F") + "18446744073709551615");
  // The second case has the separator inside the value key. Decoding must cut at the first 0x1F,
  // giving field "a" and key "b\x1Fc"; a cut at the last one would move "b" into the field.
  const struct {
    std::string field, key, encoded;
  } cases[] = {
      {"tags", "", std::string("tags\x1F")},
      {"a", std::string("b\x1F" "c"), std::string("a\x1F" "b\x1F" "c")},
      {"name", S("ann"), std::string("name\x1F\x0Bs" "ann")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_reverse_value(c.field, c.key), c.encoded);
    auto d = decode_reverse_value(c.encoded);
    ASSERT_TRUE(d.is_ok());
    EXPECT_EQ(d->field, c.field);
    EXPECT_EQ(d->value_key, c.key);
  }
  auto bad = decode_reverse_value("plain");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message(),
            "decode_reverse_value: no sentinel in reverse entry plain \u2014 "
            "torn or foreign record in the reverse namespace");
}

TEST(ReverseRecordFormat, ReadThroughSnapshot) {
  auto engine = lsm::LsmEngine::create(MetadataIndex::own_engine_config(IdSpace::kU32));
  const std::string p = reverse_field_name(7);
  const std::string a = encode_reverse_value("f", S("x"));
  const std::string b = encode_reverse_value("g", N("1"));
  ASSERT_OK(engine->insert_batch(std::vector<lsm::PostingRecord>{{p, a, 7}, {p, b, 7}}));
  // Writing the same entry again in a later batch must not add a value, since the record read back
  // holds a set of keys per field.
  ASSERT_OK(engine->insert_batch(std::vector<lsm::PostingRecord>{{p, a, 7}}));
  auto r = read_reverse_record(*engine->snapshot(), 7);
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r->has_value());
  // The first star opens the result and the second the optional inside it; an error and an absent
  // record are separate outcomes.
  EXPECT_EQ(**r, (ReverseRecord{{"f", {S("x")}}, {"g", {N("1")}}}));
  // An entry that holds another int does not count.
  ASSERT_OK(engine->insert_batch(std::vector<lsm::PostingRecord>{
      {reverse_field_name(8), a, 9}}));
  auto other = read_reverse_record(*engine->snapshot(), 8);
  ASSERT_TRUE(other.is_ok());
  EXPECT_FALSE(other->has_value());
  // All entries deleted: no record, not an empty one.
  ASSERT_OK(engine->delete_batch(std::vector<lsm::PostingRecord>{{p, a, 7}, {p, b, 7}}));
  auto gone = read_reverse_record(*engine->snapshot(), 7);
  ASSERT_TRUE(gone.is_ok());
  EXPECT_FALSE(gone->has_value());
  // A torn entry fails the whole read, beside good ones.
  ASSERT_OK(engine->insert_batch(
      std::vector<lsm::PostingRecord>{{p, a, 7}, {p, "torn", 7}}));
  auto torn = read_reverse_record(*engine->snapshot(), 7);
  ASSERT_FALSE(torn.is_ok());
  EXPECT_TRUE(torn.error().message().starts_with(
      "decode_reverse_value: no sentinel in reverse entry torn"));
}

// Helpers around an index opened for each test. The int an entity receives is looked up through
// int_of and not assumed, so expectations hold whatever ints the mapper hands out.
class EntityWrite : public IndexTestBase {
 protected:
  // A fatal assertion leaves just the function it stands in. The wrapper makes SetUp itself fail
  // when open_index does, so no test body runs on a half-opened index.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_index()); }

  // A failed call records a test failure and returns "<error>", so the test goes on and its
  // comparison with a summary fails too instead of reading an error result.
  std::string add(uint64_t e, const std::string& json,
                  std::optional<uint64_t> g = std::nullopt) {
    std::optional<BigIntWord> gen;
    if (g) gen = BigIntWord{false, *g, true};
    auto r = index_->add_to_index(U(e), json, gen);
    EXPECT_TRUE(r.is_ok()) << json << ": " << (r ? "" : r.error().message());
    return r ? *r : "<error>";
  }
  // Without json the index has to find the entity's pairs itself, from the reverse record or by a
  // walk. With json it deletes the pairs which that metadata yields.
  std::string remove(uint64_t e, std::optional<std::string> json = std::nullopt,
                     std::optional<uint64_t> g = std::nullopt) {
    std::optional<BigIntWord> gen;
    if (g) gen = BigIntWord{false, *g, true};
    std::optional<std::string_view> meta;
    // The view points into the by-value parameter, which lives until this helper returns, so it
    // stays valid throughout the call below.
    if (json) meta = *json;
    auto r = index_->remove_from_index(U(e), meta, gen);
    EXPECT_TRUE(r.is_ok()) << (r ? "" : r.error().message());
    return r ? *r : "<error>";
  }
  // Looks up without assigning, so a test can use it to show that a refused write allocated no
  // int. A mapper error also reads as nullopt.
  std::optional<uint64_t> int_of(uint64_t e) {
    auto r = index_->id_mapper().get_int(U(e));
    return r.is_ok() ? *r : std::nullopt;
  }
  Ints posted(std::string_view field, std::string_view key) {
    auto r = index_->lsm()->snapshot()->read_posting_list(field, key);
    // A failed read returns a number that no test expects, so it can't pass for an empty posting
    // list.
    return r.is_ok() ? r->to_vector() : Ints{999999};
  }
  // Gives -1 when the field has no statistics at all and 0 when it has them but not for this
  // value, so the two cases stay apart in a failure.
  int64_t count(std::string_view field, std::string_view key) {
    const MetadataFieldIndex* f = index_->fields().find(field);
    if (f == nullptr) return -1;
    auto it = f->values.find(key);
    return it == f->values.end() ? 0 : it->second;
  }
  std::optional<ReverseRecord> record(uint64_t n) {
    auto r = read_reverse_record(*index_->lsm()->snapshot(), n);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? *r : std::nullopt;
  }

};

TEST_F(EntityWrite, NothingIndexableTouchesNothing) {
  // No id mapper is injected. The documents in the loop succeed because they yield no pairs and
  // never reach id allocation; the later {"a":"b"} does reach it and fails.
  MetadataIndex bare(MetadataIndexConfig{}, IdSpace::kU32);
  for (const char* json : {"{}", R"({"x":null})", "[1,2]", R"({"t":[]})"}) {
    auto r = bare.add_to_index(U(1), json, std::nullopt);
    ASSERT_TRUE(r.is_ok()) << json;
    EXPECT_EQ(*r, kEmpty);
  }
  // The generation stays at 0, so a call that indexes nothing does not count as a write.
  EXPECT_EQ(bare.current_generation(), 0u);
  auto refused = bare.add_to_index(U(1), R"({"a":"b"})", std::nullopt);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "entity id allocation failed: id mapper not injected");
}

TEST_F(EntityWrite, RefusalsChangeNothing) {
  const std::string long_field(65530, 'f');
  const struct {
    std::string json;
    std::string message_prefix;
  } cases[] = {
      {R"({"a":)", "Invalid entity JSON: "},
      {R"({"system.k":1})", "user metadata field 'system.k' would forge"},
      {"{\"a\\u001f\":1}", "metadata field name \"a\\u{1f}\" contains"},
      // With 0x1F and a 7-byte value key the reverse entry passes 65535.
      {"{\"" + long_field + "\":\"value\"}", "metadata field \"fff"},
  };
  // Gives the index one entity first, so that the snapshots below describe real statistics and
  // each refusal is compared with a non-empty state.
  add(1, R"({"keep":"me"})");
  const std::string stats = index_->stats_json();
  const std::string registry = index_->save_field_registry();
  for (const auto& c : cases) {
    auto r = index_->add_to_index(U(2), c.json, std::nullopt);
    ASSERT_FALSE(r.is_ok());
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix))
        << r.error().message().substr(0, 200);
    EXPECT_EQ(index_->stats_json(), stats);
    // The registry JSON carries a time stamp after its field list, so the full texts may differ
    // between two saves. The first 20 characters end before it.
    EXPECT_EQ(index_->save_field_registry().substr(0, 20), registry.substr(0, 20));
    // Still 1 from the entity added before the loop: refusals do not advance the generation, and
    // U(2) gets no int.
    EXPECT_EQ(index_->current_generation(), 1u);
    EXPECT_FALSE(int_of(2).has_value());
  }
  // A field that fits with its value key is indexed.
  const std::string fits(65535 - 1 - 7, 'f');
  add(3, "{\"" + fits + "\":\"value\"}");
  EXPECT_EQ(posted(fits, S("value")), Ints{*int_of(3)});
  // A negative commit generation is refused before anything.
  auto neg = index_->add_to_index(U(4), R"({"a":"b"})", BigIntWord{true, 1, true});
  ASSERT_FALSE(neg.is_ok());
  EXPECT_FALSE(int_of(4).has_value());
}

TEST_F(EntityWrite, FirstIndexingAndUnchangedReindex) {
  // User fields come in byte order with "__words__" after them. On a fresh index each one is also
  // new, so both lists are equal and the registry is dirty.
  EXPECT_EQ(add(1, R"({"name":"Ann","n":5,"tags":["x","y"]})"),
            R"({"dirtyFieldIndexes":["n","name","tags","__words__"],)"
            R"("dirtyFieldRegistry":true,"newFields":["n","name","tags","__words__"]})");
  const uint64_t n = *int_of(1);
  EXPECT_EQ(posted("name", S("ann")), Ints{n});
  EXPECT_EQ(posted("n", N("5")), Ints{n});
  // One call posted two values for tags. The field's generation is 2 while the index's is 1 below,
  // so the field generation does not count calls.
  EXPECT_EQ(index_->field_generation("tags"), 2u);
  EXPECT_EQ(count("name", S("ann")), 1);
  EXPECT_TRUE(index_->fields().find("tags")->multi_value);
  EXPECT_FALSE(index_->fields().find("name")->multi_value);
  // A word is recorded like a number, under the key of its hash. There is one entry here because
  // "5", "x" and "y" are too short to be words.
  EXPECT_EQ(record(n), (ReverseRecord{{"__words__", {N(std::to_string(word_hash("ann")))}},
                                      {"n", {N("5")}},
                                      {"name", {S("ann")}},
                                      {"tags", {S("x"), S("y")}}}));
  EXPECT_EQ(index_->current_generation(), 1u);

  // The fields are still reported dirty, as their pairs are posted again, but none is new and the
  // registry stays clean.
  EXPECT_EQ(add(1, R"({"name":"Ann","n":5,"tags":["x","y"]})"),
            R"({"dirtyFieldIndexes":["n","name","tags","__words__"],)"
            R"("dirtyFieldRegistry":false,"newFields":[]})");
  EXPECT_EQ(*int_of(1), n);
  // The statistics count postings written, not distinct entities: the same entity indexed twice
  // gives 2.
  EXPECT_EQ(count("name", S("ann")), 2);
  EXPECT_EQ(index_->current_generation(), 2u);
  EXPECT_EQ(index_->reverse_counters().eviction_probes, 0u);  // nothing probed
}

TEST_F(EntityWrite, ChangedAndAbsentFields) {
  add(1, R"({"color":"red","size":"big"})");
  add(2, R"({"color":"red"})");
  const uint64_t n = *int_of(1);
  // color changes, size is no longer mentioned.
  EXPECT_EQ(add(1, R"({"color":"blue"})"),
            R"({"dirtyFieldIndexes":["color","__words__"],)"
            R"("dirtyFieldRegistry":false,"newFields":[]})");
  EXPECT_EQ(posted("color", S("red")), Ints{*int_of(2)});
  EXPECT_EQ(posted("color", S("blue")), Ints{n});
  // Two entities posted "red", and the eviction for entity 1 takes one off: 2 - 1 = 1.
  EXPECT_EQ(count("color", S("red")), 1);
  EXPECT_EQ(posted("size", S("big")), Ints{n});  // kept
  const auto rec = record(n);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("color"), std::set<std::string>{S("blue")});
  EXPECT_EQ(rec->at("size"), std::set<std::string>{S("big")});
  // The words of the old text were evicted as changed values.
  EXPECT_EQ(posted("__words__", N(std::to_string(word_hash("red")))),
            Ints{*int_of(2)});
}

// An entity of many fields: each listed once, in the order first touched.
TEST_F(EntityWrite, ManyFieldsListedOnceInOrder) {
  std::string json = "{";
  std::string fields;
  for (int i = 5000; i > 0; --i) {
    // 5003 is prime and does not divide 7919, so i from 1 to 5000 gives 5000 different names in
    // scrambled order. For i = 5000 the product 39595000 leaves 1258, so the document begins with
    // "f1258".
    const std::string f = "f" + std::to_string(i * 7919 % 5003);
    json += (i == 5000 ? "\"" : ",\"") + f + "\":" + std::to_string(i);
  }
  json += "}";
  const std::string first = add(1, json);
  const size_t dirty = first.find("\"dirtyFieldIndexes\":[");
  const size_t created = first.find("\"newFields\":[");
  ASSERT_NE(dirty, std::string::npos);
  ASSERT_NE(created, std::string::npos);
  // 21 is the length of "dirtyFieldIndexes":[ with its quotes, and 13 below that of "newFields":[.
  // No field name holds a bracket, so the first ] closes the list.
  const std::string dirty_list =
      first.substr(dirty + 21, first.find(']', dirty) - dirty - 21);
  const std::string created_list =
      first.substr(created + 13, first.find(']', created) - created - 13);
  EXPECT_EQ(dirty_list, created_list);
  size_t listed = 0;
  // The quote followed by f matches the start of a field name and nothing else: "__words__" starts
  // with an underscore, and a closing quote is followed by a comma or the end.
  for (size_t at = dirty_list.find("\"f"); at != std::string::npos;
       at = dirty_list.find("\"f", at + 1))
    ++listed;
  EXPECT_EQ(listed, 5000u);
  // Reindexed unchanged: the same list, nothing new.
  const std::string again = add(1, json);
  EXPECT_NE(again.find("\"dirtyFieldIndexes\":[" + dirty_list + "]"),
            std::string::npos);
  EXPECT_NE(again.find("\"newFields\":[]"), std::string::npos);
}

TEST_F(EntityWrite, MultiValueMarksIgnoreKind) {
  // 5 and "5" differ in kind but share the text "5", so they count as one value; 5 and 6 are two
  // and mark the field as multi-valued.
  const struct {
    std::string json;
    bool multi;
  } cases[] = {{R"({"v":[5,"5"]})", false}, {R"({"v":[5,6]})", true}};
  for (const auto& c : cases) {
    // A fresh index for each case starts without statistics for "v". The mapper is shared, as its
    // ints do not matter here.
    MetadataIndex index(MetadataIndexConfig{}, IdSpace::kU32);
    ASSERT_OK(index.set_id_mapper(mapper_));
    ASSERT_TRUE(index.add_to_index(U(1), c.json, std::nullopt).is_ok());
    EXPECT_EQ(index.fields().find("v")->multi_value, c.multi) << c.json;
  }
}

TEST_F(EntityWrite, DeleteBatchPrecedesInsertBatch) {
  // A field made unindexed after indexing: its postings go, and its reverse
  // entries are deleted and written again by the same call, so they must end
  // up present.
  add(1, R"({"a":"x","b":"y"})");
  const uint64_t n = *int_of(1);
  ASSERT_OK(index_->set_unindexed_fields(R"(["a"])"));
  // "b" is posted again and comes first; "a" follows because its old posting is evicted. "x" and
  // "y" are too short for words, so "__words__" is not listed.
  EXPECT_EQ(add(1, R"({"a":"x","b":"y"})"),
            R"({"dirtyFieldIndexes":["b","a"],)"
            R"("dirtyFieldRegistry":false,"newFields":[]})");
  EXPECT_EQ(posted("a", S("x")), Ints{});
  EXPECT_EQ(count("a", S("x")), 0);
  const auto rec = record(n);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->count("a"), 1u);
}

TEST_F(EntityWrite, HealWalkOncePerEntityNarratedAtDoublings) {
  // Entity 100 goes through the index and has a record. Its posting under the same key must
  // survive the walks that clean up the other entities.
  add(100, R"({"k":"old"})");
  Strings lines;
  for (uint64_t e = 1; e <= 8; ++e) {
    // An entity posted before reverse records existed.
    auto m = mapper_->get_or_assign(id_mapping::mapper_testing::uuid(e));
    ASSERT_TRUE(m.is_ok());
    const std::string key = S("old");
    // Writing to the engine directly leaves a posting with no reverse record, the state in which
    // the index must walk to find what to evict.
    ASSERT_OK(index_->lsm()->insert_batch(
        std::vector<lsm::PostingRecord>{{"k", key, *m}}));
    ::testing::internal::CaptureStderr();
    add(e, R"({"k":"new"})");
    lines.push_back(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(posted("k", key), Ints{*int_of(100)});
    EXPECT_TRUE(record(*m).has_value());
  }
  EXPECT_EQ(index_->reverse_counters().heals, 8u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint64_t h = i + 1;
    // True for powers of two: 4 & 3 is 0, while 6 & 5 is 4. Of the eight heals, numbers 1, 2, 4
    // and 8 are narrated.
    const bool narrated = (h & (h - 1)) == 0;
    EXPECT_EQ(lines[i].find("NativeMetadataIndex reverse-index heal #" +
                            std::to_string(h) + ": entity int ") == 0,
              narrated)
        << lines[i];
    if (!narrated) {
      EXPECT_EQ(lines[i], "");
    }
  }
  // The first add wrote a reverse record for entity 1, so this change reads its old pairs from
  // there and the counter stays at 8.
  add(1, R"({"k":"again"})");
  EXPECT_EQ(index_->reverse_counters().heals, 8u);
  // With the backfill complete, no heal.
  index_->set_backfill_complete(true);
  // Like entities 1 to 8, this one has an int and no reverse record, though no old posting is
  // planted for it.
  auto m = mapper_->get_or_assign(id_mapping::mapper_testing::uuid(9));
  ASSERT_TRUE(m.is_ok());
  add(9, R"({"k":"x"})");
  EXPECT_EQ(index_->reverse_counters().heals, 8u);
}

TEST_F(EntityWrite, RemovalDeletesPostingsRecordAndMapping) {
  add(1, R"({"color":"red","verb":"likes"})");
  add(2, R"({"color":"red"})");
  const uint64_t n = *int_of(1);
  EXPECT_EQ(index_->posted_verb_tally(), 1u);
  // Indexing the same verb again raises the posting count but not the tally.
  add(1, R"({"color":"red","verb":"likes"})");
  EXPECT_EQ(index_->posted_verb_tally(), 1u);
  // Removal lists the fields in the byte order of the reverse record, so "__words__" comes before
  // "color"; in an add summary it comes last.
  EXPECT_EQ(remove(1),
            R"({"dirtyFieldIndexes":["__words__","color","verb"],)"
            R"("dirtyFieldRegistry":false,"newFields":[]})");
  EXPECT_EQ(posted("color", S("red")), Ints{*int_of(2)});
  EXPECT_EQ(count("color", S("red")), 2);  // 3 postings counted, one removed
  EXPECT_FALSE(record(n).has_value());
  EXPECT_FALSE(int_of(1).has_value());
  EXPECT_EQ(index_->posted_verb_tally(), 0u);
  // Three adds and one removal make 4. The removals below find no entity and leave the number
  // alone.
  EXPECT_EQ(index_->current_generation(), 4u);
  // Unknown UUIDs and non-UUID texts: the empty summary, nothing counted.
  EXPECT_EQ(remove(1), kEmpty);
  auto r = index_->remove_from_index("not-a-uuid", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(*r, kEmpty);
  EXPECT_EQ(index_->current_generation(), 4u);
  // The successful removal reserved the entity's int in case the same UUID is added again; the two
  // empty ones reserved nothing.
  EXPECT_EQ(index_->reservation_count(), 1u);
}

TEST_F(EntityWrite, RemovalWithMetadataDeletesGivenPairsUnprobed) {
  add(1, R"({"a":"x"})");
  const uint64_t n = *int_of(1);
  // "__words__" has no statistics here ("x" is too short to be a word).
  EXPECT_EQ(remove(1, std::string(R"({"a":"other"})")),
            R"({"dirtyFieldIndexes":["a"],)"
            R"("dirtyFieldRegistry":false,"newFields":[]})");
  EXPECT_EQ(posted("a", S("x")), Ints{n});  // recorded pair left in place
  EXPECT_FALSE(record(n).has_value());       // reverse entries deleted
}

TEST_F(EntityWrite, RemovalFallbackWalk) {
  add(100, R"({"k":"v"})");
  // The entity gets an int and, below, a posting, but no reverse record. With no metadata passed
  // either, the removal has to search the postings for this int.
  auto m = mapper_->get_or_assign(id_mapping::mapper_testing::uuid(1));
  ASSERT_TRUE(m.is_ok());
  const std::string key = S("v");
  ASSERT_OK(index_->lsm()->insert_batch(std::vector<lsm::PostingRecord>{{"k", key, *m}}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove(1), R"({"dirtyFieldIndexes":["k"],)"
                       R"("dirtyFieldRegistry":false,"newFields":[]})");
  const std::string line = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match just at the start, so this tests the prefix without searching
  // the rest of the line.
  EXPECT_EQ(line.rfind("NativeMetadataIndex reverse-index delete fallback #1: entity int " +
                           std::to_string(*m) + " has no reverse record",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("to tombstone 1 posting(s)"), std::string::npos) << line;
  EXPECT_EQ(posted("k", key), Ints{*int_of(100)});
  EXPECT_EQ(index_->reverse_counters().fallback_deletes, 1u);
}

TEST_F(EntityWrite, UpdateRoundTripKeepsTheInt) {
  // An update is a removal followed by an add. The int survives if both carry the same commit
  // generation, or if neither carries one; a different generation drops the reservation and a new
  // int is assigned.
  const struct {
    std::optional<uint64_t> remove_gen, add_gen;
    bool same_int;
  } cases[] = {{7, 7, true}, {7, 8, false}, {std::nullopt, std::nullopt, true},
               {std::nullopt, 3, false}};
  uint64_t e = 1;
  for (const auto& c : cases) {
    add(e, R"({"a":"x","b":"y"})");
    const uint64_t n = *int_of(e);
    remove(e, std::nullopt, c.remove_gen);
    add(e, R"({"a":"z","b":"y"})", c.add_gen);
    EXPECT_EQ(*int_of(e) == n, c.same_int) << e;
    // Zero in each case: the reservation was either taken by the add or dropped by the change of
    // generation.
    EXPECT_EQ(index_->reservation_count(), 0u);
    if (c.same_int) {
      // The reserved record served as the previous state.
      const Ints b = posted("b", S("y"));
      // Searched for and not compared whole, since entities of earlier cases also hold "y" in
      // field "b".
      EXPECT_NE(std::find(b.begin(), b.end(), n), b.end());
      const Ints a = posted("a", S("x"));
      // The removed entity's old value is known through the reserved record alone. Without it the
      // add could not tell that "x" has to go.
      EXPECT_EQ(std::find(a.begin(), a.end(), n), a.end());
      EXPECT_EQ(record(n)->at("a"), std::set<std::string>{S("z")});
    }
    ++e;
  }
}

TEST_F(EntityWrite, ReservationsGenerationCeilingAndBudget) {
  // The pair budget counts value keys, not fields: both records have the single field "f", but
  // they weigh 1 and 2 pairs.
  const ReverseRecord one{{"f", {"a"}}};
  const ReverseRecord two{{"f", {"a", "b"}}};
  // A new generation drops the reservations silently.
  ::testing::internal::CaptureStderr();
  index_->reserve_reverse_record("u1", 1, one, 7);
  index_->reserve_reverse_record("u2", 2, one, 7);
  EXPECT_EQ(index_->reservation_count(), 2u);
  index_->roll_reservation_generation(8);
  EXPECT_EQ(index_->reservation_count(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Same UUID twice: the second replaces the first.
  index_->reserve_reverse_record("u1", 1, two, 8);
  index_->reserve_reverse_record("u1", 1, one, 8);
  // The replaced record gives its two pairs back before the new one is counted: 1, not 3.
  EXPECT_EQ(index_->reservation_counters().carried_pairs, 1u);
  // Spelled differently: not found.
  EXPECT_FALSE(index_->take_reservation("U1").has_value());
  // Taking a reservation also removes it and releases its pairs, so the next section starts with
  // nothing held.
  auto taken = index_->take_reservation("u1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->entity_int, 1u);
  EXPECT_EQ(index_->reservation_counters().carried_pairs, 0u);

  // The generation-less ceiling (lowered to 4).
  index_->set_reservation_limits({4, 10});
  for (int i = 0; i < 3; ++i)
    index_->reserve_reverse_record("c" + std::to_string(i), i, std::nullopt, std::nullopt);
  ::testing::internal::CaptureStderr();
  index_->reserve_reverse_record("c3", 3, std::nullopt, std::nullopt);  // 3 held
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(index_->reservation_count(), 4u);
  ::testing::internal::CaptureStderr();
  // The ceiling is checked before storing. The four held are dropped together and the new one is
  // then kept, which leaves a count of 1.
  index_->reserve_reverse_record("c4", 4, one, std::nullopt);  // 4 held: emptied
  const std::string ceiling = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ceiling.rfind("NativeMetadataIndex: dropped 4 entity-int reservation(s) at "
                          "the generation-less ceiling (4) \u2014 drop #1.", 0),
            0u)
      << ceiling;
  EXPECT_EQ(index_->reservation_count(), 1u);
  EXPECT_EQ(index_->reservation_counters().ceiling_drops, 1u);

  // The pair budget (10): at 9 carried, 1 more pair fits, 2 do not.
  index_->roll_reservation_generation(20);
  ReverseRecord nine{{"f", {}}};
  for (int i = 0; i < 9; ++i) nine["f"].insert(std::to_string(i));
  index_->reserve_reverse_record("b0", 0, nine, 20);
  index_->reserve_reverse_record("b1", 1, one, 20);
  EXPECT_EQ(index_->reservation_counters().carried_pairs, 10u);
  Strings lines;
  for (int i = 2; i < 6; ++i) {
    ::testing::internal::CaptureStderr();
    // Each of these records needs 2 pairs with 10 of 10 already carried. The record is dropped,
    // but the int stays reserved.
    index_->reserve_reverse_record("b" + std::to_string(i), i, two, 20);
    lines.push_back(::testing::internal::GetCapturedStderr());
  }
  EXPECT_EQ(index_->reservation_counters().record_drops, 4u);
  EXPECT_EQ(index_->reservation_counters().carried_pairs, 10u);
  // Narrated at drops 1, 2 and 4, the powers of two, so a long run of drops does not flood stderr.
  const bool narrated[] = {true, true, false, true};  // drops 1, 2, 3, 4
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("NativeMetadataIndex: reverse-record reservations reached "
                            "the pair budget (10)") == 0,
              narrated[i]);
    EXPECT_EQ(lines[i].find("Drop #" + std::to_string(i + 1) + ".") != std::string::npos,
              narrated[i]);
  }
  // Six reservations are held under generation 20, more than the ceiling of 4, and "b2" is still
  // there: the ceiling does not apply to reservations that carry a generation.
  auto kept_int = index_->take_reservation("b2");
  ASSERT_TRUE(kept_int.has_value());
  EXPECT_FALSE(kept_int->record.has_value());
  EXPECT_EQ(kept_int->entity_int, 2u);
}

}  // namespace entity_write_test
}  // namespace
}  // namespace tavrin::metadata_index
