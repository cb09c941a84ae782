#include "metadata_index/extract.h"

#include <string>
#include <vector>

#include "metadata_index/normalize.h"
#include "metadata_index/pair_keys.h"
#include "metadata_index/value_key.h"
#include "metadata_index/words.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace extract_test {

using codecs::JsonDocument;
using Texts = std::vector<std::string>;

struct Lists {
  Texts exclude, indexed, unindexed;
  ExtractionSettings settings() const { return {exclude, indexed, unindexed}; }
};

std::string word(std::string_view w) {
  return "__words__=#" + std::to_string(word_hash(w));
}

// "field=value" per pair (words as "__words__=#<hash>").
Texts render(const Extraction& e) {
  Texts out;
  for (const ExtractedPair& p : e.pairs) {
    if (p.is_word()) {
      out.push_back(p.field + "=#" + std::to_string(p.word));
      continue;
    }
    const JsonDocument& doc = *e.doc;
    const std::string v = doc.kind(p.node) == JsonDocument::Kind::kBool
                              ? (doc.boolean(p.node) ? "true" : "false")
                              : std::string(doc.text(p.node));
    out.push_back(p.field + "=" + v);
  }
  return out;
}

Texts extract(const std::string& json, const Lists& lists = {}) {
  auto r = extract_index_fields(lists.settings(), json);
  EXPECT_TRUE(r.is_ok()) << json << ": " << (r ? "" : r.error().message());
  return r ? render(*r) : Texts{"<error>"};
}

TEST(ExtractIndexFields, Layouts) {
  const struct {
    std::string json;
    Texts pairs;
  } cases[] = {
      // Not an object: nothing, not even words.
      {R"(["a b c"])", {}},
      {R"("hello world")", {}},
      {"42", {}},
      {"null", {}},
      // Flat: "type" is a user field because "noun" is present.
      {R"({"id":"x","noun":"person","type":"t","name":"Ann","data":"d","vector":[1,2]})",
       {"system.id=x", "name=Ann", "system.type=person", "type=t", word("ann"),
        word("person")}},
      // Flat without "noun": "type" is the engine's type.
      {R"({"type":"doc","title":"Hi"})", {"title=Hi", "system.type=doc", word("hi"), word("doc")}},
      // Enveloped: both noun and type land on system.type; other top-level
      // user keys give no pair but still give words.
      {R"({"id":"x","noun":"person","type":"t","name":"Ann","data":"d","vector":[1,2],"metadata":{"age":3}})",
       {"system.id=x", "age=3", "system.type=person", "system.type=t", word("ann"),
        word("person")}},
      // Verb: plain walk; id skipped, metadata flattened, type -> noun.
      {R"({"verb":"likes","type":"rel","metadata":{"since":2020},"id":"k1","sourceId":"a","targetId":"b"})",
       {"since=2020", "sourceId=a", "targetId=b", "noun=rel", "verb=likes",
        word("2020"), word("rel"), word("likes")}},
      // sourceId alone is not a verb: flat.
      {R"({"sourceId":"ab"})", {"sourceId=ab", word("ab")}},
      // Arrays: scalars of 1..10 elements; 11 elements or empty give nothing.
      {R"({"tags":["aa","bb",null,{"k":1}]})", {"tags=aa", "tags=bb", word("aa"), word("bb")}},
      {R"({"t":["a","b","c","d","e","f","g","h","i","j","k"]})", {}},
      {R"({"t":[]})", {}},
      {R"({"ok":true,"no":false,"n":null})", {"no=false", "ok=true", word("false"), word("true")}},
      // Nested objects, digit keys (nested too), member order by bytes.
      {R"({"address":{"zip":{"code":1},"city":"Oslo"},"42":"zz","b":{"7":"yy"}})",
       {"address.city=Oslo", "address.zip.code=1", word("oslo")}},
      // A repeated name keeps its last value.
      {R"({"k":"first","k":"second"})", {"k=second", word("second")}},
      // Flat "system" holding a string is an ordinary field; system.x beside
      // a metadata object is ignored.
      {R"({"system":"on"})", {"system=on", word("on")}},
      {R"({"system.x":1,"metadata":{"a":"b"}})", {"a=b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.json), c.pairs) << c.json;
}

TEST(ExtractIndexFields, FieldLists) {
  const std::string doc =
      R"({"id":"i1","address":{"city":"Oslo","zip":"9"},"address.city":"X","n":1})";
  const struct {
    Lists lists;
    Texts fields;  // pair fields, words left out
  } cases[] = {
      {{}, {"address.city", "address.zip", "address.city", "system.id", "n"}},
      {{{}, {}, {"system"}}, {"address.city", "address.zip", "address.city", "n"}},
      {{{"system"}, {}, {}}, {"address.city", "address.zip", "address.city", "system.id", "n"}},
      // unindexed drops the dotted top-level key too; exclude does not.
      {{{}, {}, {"address"}}, {"system.id", "n"}},
      {{{"address"}, {}, {}}, {"address.city", "system.id", "n"}},
      {{{"address.city"}, {}, {}}, {"address.zip", "system.id", "n"}},
      // indexed: exact; the parent must be listed for its members.
      {{{}, {"address.city"}, {}}, {"address.city"}},
      {{{}, {"address", "address.city", "system.id"}, {}},
       {"address.city", "address.city", "system.id"}},
  };
  for (const auto& c : cases) {
    auto r = extract_index_fields(c.lists.settings(), doc);
    ASSERT_TRUE(r.is_ok());
    Texts fields;
    for (const auto& p : r->pairs)
      if (!p.is_word()) fields.push_back(p.field);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(ExtractIndexFields, Refusals) {
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += R"({"a":)";
  deep += "1" + std::string(129, '}');
  const struct {
    std::string json;
    std::string message_prefix;
  } cases[] = {
      {R"({"a":)", "Invalid entity JSON: "},
      {deep, "Invalid entity JSON: "},
      {R"({"system.x":1})",
       "user metadata field 'system.x' would forge the reserved 'system.' index namespace"},
      {R"({"metadata":{"system":{"a":1}}})",
       "user metadata field 'system' would forge"},
      {R"({"system":{"a":1}})", "user metadata field 'system' would forge"},
      {"{\"a\\u001fb\":1}",
       "metadata field name \"a\\u{1f}b\" contains the reserved sentinel U+001F"},
      {"{\"p\":{\"q\\u001f\":\"v\"}}",
       "metadata field name \"p.q\\u{1f}\" contains the reserved sentinel"},
  };
  for (const auto& c : cases) {
    auto r = extract_index_fields({}, c.json);
    ASSERT_FALSE(r.is_ok()) << c.json;
    EXPECT_EQ(r.error().message().substr(0, c.message_prefix.size()),
              c.message_prefix)
        << r.error().message();
  }
  // "system." below the top level of user metadata is an ordinary name.
  EXPECT_EQ(extract(R"({"metadata":{"deep":{"system.y":1}}})"),
            Texts{"deep.system.y=1"});
  // 128 levels are accepted.
  std::string ok;
  for (int i = 0; i < 127; ++i) ok += R"({"a":)";
  ok += "1" + std::string(127, '}');
  EXPECT_TRUE(extract_index_fields({}, ok).is_ok());
}

TEST(ExtractIndexFields, WordsCappedInOrderOfFirstOccurrence) {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "w" + std::to_string(i) + " ";
  const std::string doc = R"({"data":")" + text + R"(","id":"zz top"})";
  auto r = extract_index_fields({}, doc);
  ASSERT_TRUE(r.is_ok());
  // system.id, then the words ("data" is skipped as a field, "id" as words).
  ASSERT_EQ(r->pairs.size(), 1 + kMaxEntityWords);
  EXPECT_EQ(r->pairs[0].field, "system.id");
  EXPECT_EQ(r->pairs[1].word, word_hash("w0"));
  EXPECT_EQ(r->pairs.back().word, word_hash("w4999"));
}

TEST(ExtractFieldNames, Table) {
  const struct {
    std::string json;
    Texts names;
  } cases[] = {
      {"[1]", {}},
      {R"({"t":[],"u":[null],"x":null})", {"t", "u"}},  // no word text
      {R"({"a":"hello","b":{"c":1}})", {"__words__", "a", "b.c"}},
      {"{\"a\\u001f\":\"v\"}", {"__words__", "a\x1F"}},
      {R"({"verb":"x","type":"rel"})", {"__words__", "noun", "verb"}},
      {R"({"id":"x","n":[1,2,3,4,5,6,7,8,9,10,11]})", {"system.id"}},  // no word text
  };
  for (const auto& c : cases) {
    auto r = extract_field_names({}, c.json);
    ASSERT_TRUE(r.is_ok()) << c.json;
    EXPECT_EQ(*r, c.names) << c.json;
  }
  EXPECT_FALSE(extract_field_names({}, R"({"system.q":1})").is_ok());
}

TEST(FieldListMatches, Table) {
  const Texts list = {"a", "x.y"};
  const struct {
    std::string address;
    bool match;
  } cases[] = {{"a", true},    {"a.b", true},  {"a.b.c", true}, {"ab", false},
               {".a", false},  {"x", false},   {"x.y", true},   {"x.y.z", true},
               {"x.yz", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(field_list_matches(list, c.address), c.match) << c.address;
  EXPECT_FALSE(field_list_matches({}, "a"));
}

TEST(ValueText, Table) {
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"null", ""},
      {"true", "true"},
      {"1.5e300", "1.5e+300"},
      {"12", "12"},
      {R"(["a",1,"",null,"b"])", "a 1 b"},
      {R"([1,"a"])", ""},
      {R"({"b":"y","a":"x","id":"no","7":"no","vector":"no","c":{"d":"z"}})", "x y z"},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_TRUE(doc.is_ok());
    EXPECT_EQ(value_text(*doc, doc->root()), c.text) << c.json;
  }
}

TEST(IsCanonicalNumberText, Table) {
  const struct {
    std::string text;
    bool canonical;
  } cases[] = {{"12", true},    {"-3.5", true},  {"12.0", false}, {"012", false},
               {"+12", false},  {"1e21", false}, {"1e+21", true}, {"inf", false},
               {"NaN", false},  {"", false},     {" 1", false},   {"0x10", false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_canonical_number_text(c.text), c.canonical) << c.text;
}

}  // namespace extract_test
}  // namespace
}  // namespace tavrin::metadata_index

namespace tavrin::metadata_index {
namespace {
namespace extract_test {

// A word's key is the typed number key of its word number as any number of
// "__words__" is normalised (never bucketed, whatever the width), across
// the int32 range.
TEST(ExtractionValueKeys, WordKeysAreTheirNumberKeys) {
  Extraction ex;
  for (int32_t w : {0, 1, -1, 9, -10, 1700000000, INT32_MAX, INT32_MIN})
    ex.pairs.push_back({"__words__", JsonDocument::kNoNode, w});
  for (uint64_t width : {0ull, 1ull, 60000ull}) {
    const std::vector<std::string> keys = extraction_value_keys(ex, width);
    ASSERT_EQ(keys.size(), ex.pairs.size());
    for (size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(keys[i],
                encode_value_key(ValueKind::kNumber,
                                 normalize_number(ex.pairs[i].word,
                                                  kWordsField, width)))
          << ex.pairs[i].word;
  }
}

}  // namespace extract_test
}  // namespace
}  // namespace tavrin::metadata_index
