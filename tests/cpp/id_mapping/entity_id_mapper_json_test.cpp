/*
 * Pins down the JSON form in which EntityIdMapperCore saves and loads its two-way map between
 * texts and ints. The save tests compare to_json() with exact text, so name order, escaping and
 * the choice between number and string are part of the contract. The load tests feed hand-written
 * documents to load_json() and check either the resulting state or the exact message, including
 * which fault is reported when a document has several. A successful load replaces the state, id
 * space included; a refused one changes nothing.
 */
#include "id_mapping/entity/entity_id_mapper_json.h"

#include <random>
#include <string>
#include <vector>

#include "id_mapping/entity/entity_id_mapper.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace entity_id_mapper_json_test {

// Names are written in byte order without spaces. A U32 document carries neither idSpace nor
// version.
constexpr char kEmptyU32[] =
    R"({"intToUuid":{},"nextId":1,"noun":"EntityIdMapper","uuidToInt":{}})";
// U64 adds idSpace and version, sorted in among the other names: "idSpace" comes before
// "intToUuid" because 'd' is below 'n'.
constexpr char kEmptyU64[] =
    R"({"idSpace":"u64","intToUuid":{},"nextId":1,"noun":"EntityIdMapper",)"
    R"("uuidToInt":{},"version":2})";

TEST(EntityIdMapperJson, EmptyMappersInBothIdSpaces) {
  EXPECT_EQ(EntityIdMapperCore(IdSpace::kU32).to_json(), kEmptyU32);
  EXPECT_EQ(EntityIdMapperCore(IdSpace::kU64).to_json(), kEmptyU64);
}

TEST(EntityIdMapperJson, SavesU32MapperByteForByte) {
  EntityIdMapperCore core(IdSpace::kU32);
  // Ten texts so that int names sort as text ("1", "10", "2"), then removal
  // of 3..9; texts that need escaping and non-ASCII bytes.
  const std::vector<std::string> texts = {
      "u-b", "q\"uote",
      "3",   "4",
      "5",   "6",
      "7",   "8",
      "9",   std::string("ctl\n\t\b\f\x01\x1f\x7f\\/\xc3\xa9\0z", 16)};
  // Insertion order fixes the ints: "u-b" gets 1, the quoted text 2, "3" to "9" the ints they
  // spell, and the control-character text 10. That last text is built with an explicit length of
  // 16 because a plain C string would end at its embedded NUL.
  for (const std::string& t : texts) ASSERT_OK(core.get_or_assign(t));
  // Removal does not lower nextId, so 11 is saved although only 1, 2 and 10 are still mapped.
  for (const char* t : {"3", "4", "5", "6", "7", "8", "9"}) core.remove(t);
  const std::string expected =
      R"({"intToUuid":{"1":"u-b","10":"ctl\n\t\b\f\u0001\u001f)"
      "\x7f"
      R"(\\/)"
      "\xc3\xa9"
      R"(\u0000z","2":"q\"uote"},"nextId":11,"noun":"EntityIdMapper","uuidToInt":{)"
      R"("ctl\n\t\b\f\u0001\u001f)"
      "\x7f"
      R"(\\/)"
      "\xc3\xa9"
      R"(\u0000z":10,"q\"uote":2,"u-b":1}})";
  EXPECT_EQ(core.to_json(), expected);
  EXPECT_EQ(core.to_json(), expected);  // same state, same text
  EXPECT_TRUE(core.dirty());            // writing does not clear it
}

// Doubles hold every integer exactly only up to 2^53, and the saved U64 form switches there: ints
// up to 2^53 - 1 are numbers, and from 2^53 (9007199254740992) on they are strings.
TEST(EntityIdMapperJson, SavesU64MapperAroundTwoToThe53) {
  EntityIdMapperCore core(IdSpace::kU64);
  // Loading sets nextId to 2^53 - 1 directly; minting that many ints is out of reach.
  ASSERT_OK(core.load_json(
      R"({"idSpace":"u64","nextId":9007199254740991,"uuidToInt":{},"intToUuid":{}})"));
  ASSERT_EQ(*core.get_or_assign("b"), 9007199254740991ull);
  ASSERT_EQ(*core.get_or_assign("a"), 9007199254740992ull);
  // Both forms side by side: "b" holds 2^53 - 1 as a number, while "a" with 2^53 and nextId with
  // 2^53 + 1 are strings. "a" comes before "b" although it was minted second.
  const std::string expected =
      R"({"idSpace":"u64","intToUuid":{"9007199254740991":"b",)"
      R"("9007199254740992":"a"},"nextId":"9007199254740993",)"
      R"("noun":"EntityIdMapper","uuidToInt":{"a":"9007199254740992",)"
      R"("b":9007199254740991},"version":2})";
  EXPECT_EQ(core.to_json(), expected);

  // nextId of 2^53 - 1 is still a number; in U32 nextId is always one.
  EntityIdMapperCore small(IdSpace::kU64);
  // nextId comes in as a string and goes out as a number, so the written form follows from the
  // value and not from how it was loaded.
  ASSERT_OK(small.load_json(
      R"({"idSpace":"u64","nextId":"9007199254740991","uuidToInt":{},"intToUuid":{}})"));
  EXPECT_NE(small.to_json().find(R"("nextId":9007199254740991,)"),
            std::string::npos);
  // nextId is held to the U64 ceiling even in a U32 document, which is why 2^64 - 1 loads here.
  EntityIdMapperCore narrow(IdSpace::kU32);
  ASSERT_OK(narrow.load_json(
      R"({"nextId":"18446744073709551615","uuidToInt":{},"intToUuid":{}})"));
  EXPECT_NE(narrow.to_json().find(R"("nextId":18446744073709551615,)"),
            std::string::npos);
}

// One document and the error load_json must give for it. A null message asks only for the "Invalid
// JSON: " prefix; the first table compares without a null check, so its rows need a text.
struct LoadErrorCase {
  const char* doc;
  const char* message;
};

TEST(EntityIdMapperJson, EveryLoadErrorHasItsText) {
  // Rows follow the order of the checks, and a document may hold later faults too: an empty
  // idSpace is reported before the bad nextId "x" beside it. Ceilings differ by field: nextId is
  // measured against U64, while ints in the maps follow the document's own id space, so 4294967296
  // fails in U32. The token 1.8446744073709552e19 is 2^64 as a double and prints as its shortest
  // digits padded with zeros, 18446744073709552000.
  const LoadErrorCase cases[] = {
      // Step 2: idSpace.
      {R"({"idSpace":"U64","nextId":1,"uuidToInt":{},"intToUuid":{}})",
       R"(Unknown idSpace "U64" (expected "u32" or "u64"))"},
      {R"({"idSpace":"a\"b\\\n","nextId":1})",
       R"(Unknown idSpace "a\"b\\\n" (expected "u32" or "u64"))"},
      {R"({"idSpace":"","nextId":"x"})",
       R"(Unknown idSpace "" (expected "u32" or "u64"))"},
      // Step 3: nextId.
      {"[]", "Missing field 'nextId'"},
      {"5", "Missing field 'nextId'"},
      {R"({"idSpace":64,"uuidToInt":{},"intToUuid":{}})",
       "Missing field 'nextId'"},
      {R"({"nextId":2.5})", "nextId: non-integer numeric value 2.5"},
      {R"({"nextId":-5})", "nextId: non-integer numeric value -5"},
      {R"({"nextId":-1e-7})", "nextId: non-integer numeric value -0.0000001"},
      {R"({"nextId":null})", "nextId: expected integer, got Null"},
      {R"({"nextId":"x"})",
       R"(nextId: could not parse "x" as u64: invalid digit found in string)"},
      {R"({"nextId":""})",
       R"(nextId: could not parse "" as u64: cannot parse integer from empty string)"},
      {R"({"nextId":18446744073709551616})",
       "nextId: value 18446744073709551616 exceeds IdSpace::U64 ceiling "
       "(18446744073709551615)"},
      {R"({"nextId":1.8446744073709552e19})",
       "nextId: value 18446744073709552000 exceeds IdSpace::U64 ceiling "
       "(18446744073709551615)"},
      // Step 4: the two maps, uuidToInt first.
      {R"({"nextId":1})", "Missing or invalid 'uuidToInt'"},
      {R"({"nextId":1,"uuidToInt":[],"intToUuid":{}})",
       "Missing or invalid 'uuidToInt'"},
      {R"({"nextId":1,"uuidToInt":{}})", "Missing or invalid 'intToUuid'"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":null})",
       "Missing or invalid 'intToUuid'"},
      // Step 5: uuidToInt values.
      {R"({"nextId":1,"uuidToInt":{"a":-1},"intToUuid":{}})",
       "uuidToInt['a']: non-integer numeric value -1"},
      {R"({"nextId":1,"uuidToInt":{"a":true},"intToUuid":{}})",
       "uuidToInt['a']: expected integer, got Bool(true)"},
      {R"({"nextId":1,"uuidToInt":{"a":[1,"x\"",null,{"k":false,"b":2.5e0,"k":-0}]},"intToUuid":{}})",
       R"(uuidToInt['a']: expected integer, got Array [Number(1), String("x\""), )"
       R"(Null, Object {"b": Number(2.5), "k": Number(-0)}])"},
      {R"({"nextId":1,"uuidToInt":{"a":{}},"intToUuid":{}})",
       "uuidToInt['a']: expected integer, got Object {}"},
      {R"({"nextId":1,"uuidToInt":{"a":"99999999999999999999"},"intToUuid":{}})",
       R"(uuidToInt['a']: could not parse "99999999999999999999" as u64: )"
       "number too large to fit in target type"},
      {R"({"nextId":1,"uuidToInt":{"a":4294967296},"intToUuid":{}})",
       "uuidToInt['a']: value 4294967296 exceeds IdSpace::U32 ceiling "
       "(4294967295)"},
      {R"({"nextId":1,"uuidToInt":{"a":"+04294967296"},"intToUuid":{}})",
       "uuidToInt['a']: value 4294967296 exceeds IdSpace::U32 ceiling "
       "(4294967295)"},
      {R"({"idSpace":"u64","nextId":1,"uuidToInt":{"a":18446744073709551616},"intToUuid":{}})",
       "uuidToInt['a']: value 18446744073709551616 exceeds IdSpace::U64 "
       "ceiling (18446744073709551615)"},
      {R"({"idSpace":"u64","nextId":1,"uuidToInt":{"a":1e20},"intToUuid":{}})",
       "uuidToInt['a']: value 100000000000000000000 exceeds IdSpace::U64 "
       "ceiling (18446744073709551615)"},
      // Step 6: intToUuid names and values.
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"x":"a"}})",
       R"(intToUuid key 'x': could not parse "x" as u64: invalid digit found in string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"":"a"}})",
       R"(intToUuid key '': could not parse "" as u64: cannot parse integer from empty string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"+":"a"}})",
       R"(intToUuid key '+': could not parse "+" as u64: invalid digit found in string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"-1":"a"}})",
       R"(intToUuid key '-1': could not parse "-1" as u64: invalid digit found in string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"++1":"a"}})",
       R"(intToUuid key '++1': could not parse "++1" as u64: invalid digit found in string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{" 1":"a"}})",
       R"(intToUuid key ' 1': could not parse " 1" as u64: invalid digit found in string)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"18446744073709551616":"a"}})",
       R"(intToUuid key '18446744073709551616': could not parse "18446744073709551616" )"
       "as u64: number too large to fit in target type"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"+0004294967296":"a"}})",
       "intToUuid['+0004294967296']: value 4294967296 exceeds IdSpace::U32 "
       "ceiling (4294967295)"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"5":5}})",
       "Invalid UUID value for key '5'"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"5":null}})",
       "Invalid UUID value for key '5'"},
      // Left to right: the first fault in the digits decides.
      {R"({"nextId":"99999999999999999999x"})",
       R"(nextId: could not parse "99999999999999999999x" as u64: )"
       "number too large to fit in target type"},
      {R"({"nextId":"1x99999999999999999999"})",
       R"(nextId: could not parse "1x99999999999999999999" as u64: )"
       "invalid digit found in string"},
  };
  for (const LoadErrorCase& c : cases) {
    // The core's own id space does not matter here: rows with "u64" report the U64 ceiling
    // although the core starts as U32.
    EntityIdMapperCore core(IdSpace::kU32);
    Status s = core.load_json(c.doc);
    ASSERT_FALSE(s.is_ok()) << c.doc;
    EXPECT_EQ(s.message(), c.message) << c.doc;
    // The code is the same for every row, so only the message tells the faults apart.
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
  }
}

TEST(EntityIdMapperJson, FaultsAreReportedInStepAndNameOrder) {
  // Byte order decides the second group: 0xc3 is above 'z' (0x7a), so 'z' is reported, and "10"
  // comes before "9" because '1' is below '9'.
  const LoadErrorCase cases[] = {
      // A uuidToInt fault wins over an intToUuid fault.
      {R"({"nextId":1,"intToUuid":{"x":1},"uuidToInt":{"z":true}})",
       "uuidToInt['z']: expected integer, got Bool(true)"},
      // The smallest name in byte order wins, not document order.
      {R"({"nextId":1,"uuidToInt":{"b":true,"a":-1},"intToUuid":{}})",
       "uuidToInt['a']: non-integer numeric value -1"},
      {"{\"nextId\":1,\"uuidToInt\":{\"\xc3\xa9\":-1,\"z\":null},\"intToUuid\":"
       "{}}",
       "uuidToInt['z']: expected integer, got Null"},
      {R"({"nextId":1,"uuidToInt":{},"intToUuid":{"9":1,"10":2}})",
       "Invalid UUID value for key '10'"},
      // A repeated name stands for its last value.
      {R"({"nextId":1,"uuidToInt":{"a":1,"a":true},"intToUuid":{}})",
       "uuidToInt['a']: expected integer, got Bool(true)"},
      {R"({"nextId":1,"nextId":null,"uuidToInt":{},"intToUuid":{}})",
       "nextId: expected integer, got Null"},
      // An unknown idSpace is found before a missing nextId.
      {R"({"idSpace":"x"})",
       R"(Unknown idSpace "x" (expected "u32" or "u64"))"},
      {"{\"nextId\":1,\"uuidToInt\":{}}  x", nullptr},  // trailing garbage
  };
  for (const LoadErrorCase& c : cases) {
    EntityIdMapperCore core(IdSpace::kU32);
    Status s = core.load_json(c.doc);
    ASSERT_FALSE(s.is_ok()) << c.doc;
    if (c.message) {
      EXPECT_EQ(s.message(), c.message) << c.doc;
    } else {
      // rfind from position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix. The row also lacks intToUuid, which shows that syntax is checked
      // before fields.
      EXPECT_EQ(s.message().rfind("Invalid JSON: ", 0), 0u) << s.message();
    }
  }
}

TEST(EntityIdMapperJson, FailedLoadLeavesTheCoreExactlyAsBefore) {
  EntityIdMapperCore core(IdSpace::kU64);
  // "kept" takes int 1, which leaves nextId at 2 and the dirty flag set, the state checked after
  // each refusal.
  ASSERT_OK(core.get_or_assign("kept"));
  const std::string before = core.to_json();
  // The documents fail at different depths: no valid JSON, a bad name "x" after the good pair 1,
  // and an int over the U32 ceiling after a good one. The last two are U32 with nextId 7, so a
  // half-applied load would show against this U64 core.
  const char* bad[] = {
      "{",
      R"({"nextId":7,"uuidToInt":{"a":1},"intToUuid":{"1":"a","x":"b"}})",
      R"({"nextId":7,"uuidToInt":{"a":1,"b":4294967296},"intToUuid":{}})",
  };
  for (const char* doc : bad) {
    ASSERT_FALSE(core.load_json(doc).is_ok()) << doc;
    EXPECT_EQ(core.to_json(), before);
    EXPECT_TRUE(core.dirty());
    EXPECT_EQ(core.id_space(), IdSpace::kU64);
    EXPECT_EQ(core.next_id(), 2u);
  }
}

TEST(EntityIdMapperJson, IntegerRuleAcceptsExactIntegersAndWholeDoubles) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // The token 9007199254740993 keeps its last digit, but with ".0" it is read as a double and
  // rounds to the even neighbour 9007199254740992. Likewise 1.8446744073709550e19 becomes 2^64 -
  // 2048, the largest double below 2^64. Strings may have a plus and leading zeros, so "+007"
  // gives 7.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"1.0", 1},
      {"1e3", 1000},
      {"0.1e1", 1},
      {"1E+2", 100},
      {"1e-400", 0},  // underflows to zero, a whole number
      // Integer tokens are exact, never routed through a double.
      {"9007199254740993", 9007199254740993ull},
      {"18446744073709551615", 18446744073709551615ull},
      // Other tokens are read as doubles.
      {"9007199254740993.0", 9007199254740992ull},
      {"1.8446744073709550e19", 18446744073709549568ull},
      {"\"12\"", 12},
      {"\"+007\"", 7},
      {"\"18446744073709551615\"", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.value);
    ASSERT_TRUE(doc.is_ok()) << c.value;
    auto v = json_value_to_u64(*doc, doc->root());
    ASSERT_TRUE(v.is_ok()) << c.value << ": " << v.error().message();
    EXPECT_EQ(*v, c.expected) << c.value;
  }
}

TEST(EntityIdMapperJson, NumberAndStringFormsLoadTheSameValues) {
  // Both documents describe the same state. nextId is 2^53 + 1, which no double can hold, so a
  // detour through a double would return 2^53 instead.
  const char* docs[] = {
      R"({"idSpace":"u64","nextId":9007199254740993,"uuidToInt":{"a":9007199254740991,"b":9007199254740992},"intToUuid":{"9007199254740991":"a","9007199254740992":"b"}})",
      R"({"idSpace":"u64","nextId":"9007199254740993","uuidToInt":{"a":"9007199254740991","b":"9007199254740992"},"intToUuid":{"9007199254740991":"a","+09007199254740992":"b"}})",
  };
  std::vector<std::string> saved;
  for (const char* d : docs) {
    // The core starts as U32, so the load has to apply the document's id space before it judges
    // these ints.
    EntityIdMapperCore core(IdSpace::kU32);
    ASSERT_OK(core.load_json(d));
    EXPECT_EQ(core.next_id(), 9007199254740993ull);
    EXPECT_EQ(*core.get_int("a"), 9007199254740991ull);
    EXPECT_EQ(*core.get_int("b"), 9007199254740992ull);
    EXPECT_EQ(core.get_uuid(9007199254740992ull),
              std::optional<std::string_view>("b"));
    saved.push_back(core.to_json());
  }
  // Saving drops the plus and the leading zero from the int name and picks number or string by
  // value, so both inputs end in the same text.
  EXPECT_EQ(saved[0], saved[1]);
}

TEST(EntityIdMapperJson, DocumentsAtTheLoadCeilings) {
  {  // U32: 2^32 - 1 loads, as a value and as an int name.
    // The core starts in the opposite id space in these blocks, so the expected one can come only
    // from the document. nextId may be 2^32, above the U32 ceiling for ints, and here it has to be
    // above the int 2^32 - 1.
    EntityIdMapperCore core(IdSpace::kU64);
    ASSERT_OK(core.load_json(
        R"({"nextId":4294967296,"uuidToInt":{"a":4294967295},"intToUuid":{"4294967295":"a"}})"));
    EXPECT_EQ(core.id_space(), IdSpace::kU32);  // no idSpace: U32
    EXPECT_EQ(*core.get_int("a"), 4294967295ull);
    EXPECT_EQ(core.get_uuid(4294967295ull),
              std::optional<std::string_view>("a"));
  }
  {  // U64: nextId 2^64 - 1 above an int of 2^64 - 2, both forms.
    EntityIdMapperCore core(IdSpace::kU32);
    ASSERT_OK(core.load_json(
        R"({"idSpace":"u64","nextId":18446744073709551615,)"
        R"("uuidToInt":{"a":18446744073709551614,"b":"18446744073709551613"},)"
        R"("intToUuid":{"18446744073709551614":"a","18446744073709551613":"b"}})"));
    EXPECT_EQ(core.id_space(), IdSpace::kU64);
    EXPECT_EQ(core.next_id(), 18446744073709551615ull);
    EXPECT_EQ(*core.get_int("b"), 18446744073709551613ull);
    // The last int a mint may hand out is 2^64 - 2, so nextId 2^64 - 1 is already past it. The
    // refusal leaves the state as loaded for the comparison below.
    EXPECT_FALSE(core.get_or_assign("c").is_ok());
    const std::string saved = core.to_json();
    EXPECT_EQ(saved,
              R"({"idSpace":"u64","intToUuid":{"18446744073709551613":"b",)"
              R"("18446744073709551614":"a"},)"
              R"("nextId":"18446744073709551615","noun":"EntityIdMapper",)"
              R"("uuidToInt":{"a":"18446744073709551614",)"
              R"("b":"18446744073709551613"},"version":2})");
    EntityIdMapperCore again(IdSpace::kU32);
    ASSERT_OK(again.load_json(saved));
    EXPECT_EQ(again.to_json(), saved);
  }
  {  // An idSpace that is not a string is ignored: the mapper becomes U32.
    EntityIdMapperCore core(IdSpace::kU64);
    // version and noun do not affect loading: a text and a null are accepted in their place.
    ASSERT_OK(core.load_json(
        R"({"idSpace":64,"version":"any","noun":null,"nextId":1,"uuidToInt":{},"intToUuid":{}})"));
    EXPECT_EQ(core.id_space(), IdSpace::kU32);
  }
}

TEST(EntityIdMapperJson, SameIntUnderSeveralNamesTakesTheLastInByteOrder) {
  EntityIdMapperCore core(IdSpace::kU32);
  // Byte order: "+7" < "07" < "7".
  ASSERT_OK(core.load_json(
      R"({"nextId":8,"uuidToInt":{"seven":7},"intToUuid":{"7":"seven","+7":"plus","07":"zero"}})"));
  // The bytes are 0x2b, 0x30 and 0x37, so the plain "7" is applied last. "seven" has to win,
  // because a load is refused when an int in uuidToInt does not map back; "plus" and "zero" drop
  // out without an error.
  EXPECT_EQ(core.get_uuid(7), std::optional<std::string_view>("seven"));
  // A repeated name: the last one counts, in either map.
  ASSERT_OK(core.load_json(
      R"({"nextId":8,"uuidToInt":{"y":1,"y":7},"intToUuid":{"+7":"plus","07":"zero","7":"x","7":"y"}})"));
  // Two rules combine: the repeated "7" settles on "y", and that name then beats "+7" and "07". In
  // uuidToInt "y" settles on 7 rather than 1, so the maps agree.
  EXPECT_EQ(core.get_uuid(7), std::optional<std::string_view>("y"));
  EXPECT_EQ(*core.get_int("y"), 7u);
  // Overridden names leave no entry behind, so one text is counted.
  EXPECT_EQ(core.len(), 1u);
}

TEST(EntityIdMapperJson, SaveLoadRoundTripsInBothIdSpaces) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    // Fixed seeds make a failing run repeatable.
    std::mt19937_64 rng(space == IdSpace::kU64 ? 3 : 4);
    EntityIdMapperCore core(space);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
      std::string t = std::to_string(rng());
      if (i % 3 == 0) t += "-\"\\\n\x02\xc3\xa9";  // escapes, non-ASCII
      if (i % 11 == 0) t.append(50, 'L');          // a heap-held key
      texts.push_back(t);
      ASSERT_OK(core.get_or_assign(t));
    }
    // Removing every fourth text leaves gaps in the ints, so the document must carry nextId
    // itself; it could not be derived from the number of pairs.
    for (int i = 0; i < 3000; i += 4) core.remove(texts[i]);

    const std::string saved = core.to_json();
    // For U32 this checks that a missing idSpace turns a U64 core back into U32.
    EntityIdMapperCore loaded(space == IdSpace::kU64 ? IdSpace::kU32
                                                     : IdSpace::kU64);
    ASSERT_OK(loaded.load_json(saved));
    // Loading leaves the flag clear, although the saved core itself is still dirty.
    EXPECT_FALSE(loaded.dirty());
    EXPECT_EQ(loaded.id_space(), space);
    EXPECT_EQ(loaded.next_id(), core.next_id());
    EXPECT_EQ(loaded.len(), core.len());
    // The list still holds the removed texts, so this also checks that they are unmapped on both
    // sides.
    for (const std::string& t : texts) {
      EXPECT_EQ(loaded.get_int(t), core.get_int(t));
      if (auto id = core.get_int(t)) {
        EXPECT_EQ(loaded.get_uuid(*id), t);
      }
    }
    // Saving the loaded copy gives the same bytes, so the text does not depend on the history of
    // mints and removals behind the state.
    EXPECT_EQ(loaded.to_json(), saved);
  }
}

}  // namespace entity_id_mapper_json_test
}  // namespace
}  // namespace tavrin::id_mapping
