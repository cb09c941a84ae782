#include "metadata_index/normalize.h"

#include <optional>
#include <string>

#include "metadata_index/value_key.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace normalize_test {

using codecs::JsonDocument;

std::string normalized(std::string_view json,
                       std::optional<std::string_view> field = std::nullopt,
                       uint64_t width = 60000) {
  auto doc = JsonDocument::parse(json);
  EXPECT_TRUE(doc.is_ok()) << json;
  if (!doc) return "<unparsed>";
  return normalize_value(*doc, doc->root(), field, width);
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST(NormalizeValue, Table) {
  const struct {
    std::string json;
    std::optional<std::string_view> field;
    uint64_t width;
    std::string text;
  } cases[] = {
      {"null", {}, 60000, "__NULL__"},
      {"true", {}, 60000, "__TRUE__"},
      {"false", {}, 60000, "__FALSE__"},
      // Numbers: timestamps in either window are floored to the width.
      {"1705314645000", {}, 60000, "1705314600000"},
      {"1700000000", {}, 60000, "1699980000"},  // seconds, by 60000 seconds
      {"946684800", {}, 60000, "946680000"},
      {"4102444800", {}, 60000, "4102440000"},
      {"946684799", {}, 60000, "946684799"},
      {"4102444801", {}, 60000, "4102444801"},
      {"4102444800001", {}, 60000, "4102444800001"},
      {"946684800000", {}, 7, "946684799998"},
      {"1705314645000", {}, 1, "1705314645000"},
      {"1705314645000", {}, 0, "0"},  // width 0: one bucket
      {"1.7053146455e12", {}, 60000, "1705314600000"},
      // Only the exact field "__words__" keeps word hashes unbucketed.
      {"1000000000", "__words__", 60000, "1000000000"},
      {"1000000000", "x", 60000, "999960000"},
      {"1000000000", "a.__words__", 60000, "999960000"},
      {"1000000000", {}, 60000, "999960000"},
      // Other numbers: the JavaScript Number text.
      {"42", {}, 60000, "42"},
      {"-3.5", {}, 60000, "-3.5"},
      {"12.0", {}, 60000, "12"},
      {"-0", {}, 60000, "0"},
      {"1e21", {}, 60000, "1e+21"},
      {"0.0000001", {}, 60000, "1e-7"},
      {"18446744073709551615", {}, 60000, "18446744073709552000"},
      // Date-times become milliseconds floored to the width, whatever
      // follows the seconds; the day is not checked against the month.
      {"\"2024-01-15T10:30:45Z\"", {}, 60000, "1705314600000"},
      {"\"2024-01-15T10:30:45.999+05:00\"", {}, 60000, "1705314600000"},
      {"\"2024-01-15T10:30:45\"", {}, 1, "1705314645000"},
      {"\"2023-02-31T00:00:00\"", {}, 60000, "1677801600000"},
      {"\"1969-12-31T23:59:00\"", {}, 60000, "18446744073709440000"},
      {"\"2024-01-15T10:30:45Z\"", {}, 0, "0"},
      {"\"2024-01-15T10:30:45Z\"", "__words__", 60000, "1705314600000"},
      // Near misses are strings: lower-cased, never bucketed.
      {"\"2024-01-15t10:30:45\"", {}, 60000, "2024-01-15t10:30:45"},
      {"\"2024-13-01T00:00:00\"", {}, 60000, "2024-13-01t00:00:00"},
      {"\"2024-01-15T24:00:00\"", {}, 60000, "2024-01-15t24:00:00"},
      {"\"2024-01-00T00:00:00\"", {}, 60000, "2024-01-00t00:00:00"},
      {"\"2024-01-15T10:30\"", {}, 60000, "2024-01-15t10:30"},
      {"\" 2024-01-15T10:30:45\"", {}, 60000, "2024-01-15t10:30:45"},
      // Strings: full lower-case mapping, then White_Space trimmed.
      {"\"  Hello World  \"", {}, 60000, "hello world"},
      {"\"\\u3000\\u00a0Hi\\t\\n\\u2003\"", {}, 60000, "hi"},
      {"\"\\u200bX\"", {}, 60000, "\u200bx"},  // not White_Space
      {"\"ΟΔΟΣ ΣΑ\"", {}, 60000, "οδος σα"},
      {"\"\\u0130\"", {}, 60000, "i\u0307"},
      {"\"\"", {}, 60000, ""},
      // Arrays: elements' texts comma-joined; objects: the hash of their
      // sorted compact text.
      {"[1,\"A\",true,null]", {}, 60000, "1,a,__TRUE__,__NULL__"},
      {"[]", {}, 60000, ""},
      {"[[1,2],3,[]]", {}, 60000, "1,2,3,"},
      {"[1705314645000,\"2024-01-15T10:30:45Z\"]", {}, 60000,
       "1705314600000,1705314600000"},
      {"{\"b\":1,\"a\":2}", {}, 60000, "__HASH_l893hs"},
      {"{ \"a\" : 2 , \"b\" : 1 }", {}, 60000, "__HASH_l893hs"},
      {"{\"x\":1.5e3}", {}, 60000, "__HASH_li5lbm"},
      {"{\"x\":0,\"x\":1500.0}", {}, 60000, "__HASH_li5lbm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalized(c.json, c.field, c.width), c.text)
        << c.json << " width " << c.width;
}

TEST(NormalizeValue, TextsLongerThan100Utf16UnitsAreHashed) {
  const struct {
    std::string text;
    bool hashed;
  } cases[] = {
      {repeat("a", 100), false},
      {repeat("a", 101), true},
      {repeat("\xC3\xA9", 100), false},          // é: one unit, two bytes
      {repeat("\xC3\xA9", 101), true},
      {repeat("\xE2\x82\xAC", 100), false},      // €: one unit, three bytes
      {repeat("\xF0\x9F\x98\x80", 50), false},   // 😀: two units each
      {repeat("\xF0\x9F\x98\x80", 50) + "a", true},
      {" " + repeat("a", 100) + " ", false},     // trimmed first
  };
  for (const auto& c : cases) {
    const std::string out = normalize_string(c.text, 60000);
    const std::string lowered = std::string(
        c.text.front() == ' ' ? c.text.substr(1, c.text.size() - 2) : c.text);
    EXPECT_EQ(out, c.hashed ? value_hash(lowered) : lowered)
        << c.text.size() << " bytes";
  }
  // Arrays are hashed by their joined text's length too.
  const std::string fifty = "[" + repeat("1,", 50) + "1]";  // 101 units
  EXPECT_EQ(normalized(fifty), value_hash(repeat("1,", 50) + "1"));
  const std::string fortynine = "[" + repeat("1,", 49) + "22]";  // 100 units
  EXPECT_EQ(normalized(fortynine), repeat("1,", 49) + "22");
}

TEST(NormalizeValue, ParityEntryParsesOneValue) {
  EXPECT_EQ(normalize_value_json(" \"  Mixed Case  \" ").value(), "mixed case");
  EXPECT_EQ(normalize_value_json("1705314645000").value(), "1705314600000");
  for (const char* bad : {"", "nul", "1 2", "{\"a\":}", "\"x"}) {
    auto r = normalize_value_json(bad);
    ASSERT_FALSE(r.is_ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Invalid value JSON: ")) << bad;
    EXPECT_NE(r.error().message().find(" at line 1 column "),
              std::string::npos)
        << r.error().message();
  }
}

TEST(ValueHash, Table) {
  const struct {
    std::string text;
    std::string hash;
  } cases[] = {
      {"", "__HASH_0"},
      {"abc", "__HASH_22ci"},
      {"polygenelubricants", "__HASH_zik0zk"},  // h = -2^31
      {"\xC3\xA9", "__HASH_6h"},                // é is unit 0xE9, not bytes
      {"\xF0\x9F\x98\x80", "__HASH_11zz7"},     // a surrogate pair
      {"{\"a\":2,\"b\":1}", "__HASH_l893hs"},   // a negative hash
  };
  for (const auto& c : cases) EXPECT_EQ(value_hash(c.text), c.hash) << c.text;
}

TEST(DaysFromCivil, Table) {
  const struct {
    uint32_t y, m, d;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},       {2000, 1, 1, 10957},  {2024, 1, 15, 19737},
      {1969, 12, 31, -1},    {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},  {9999, 12, 31, 2932896},
      {0, 3, 1, -719468},    {0, 1, 1, -719528},  // era -1
      {2023, 2, 31, 19419},  // the day runs on into March
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days)
        << c.y << "-" << c.m << "-" << c.d;
}

TEST(ValueKey, EncodeAndDecode) {
  const struct {
    ValueKind kind;
    std::string text;
    std::string key;
  } encoded[] = {
      {ValueKind::kNumber, "12", "\x0Bn12"},
      {ValueKind::kString, "", std::string("\x0Bs")},
      {ValueKind::kBoolean, "__TRUE__", "\x0B" "b__TRUE__"},
      {ValueKind::kRaw, "__NULL__", "__NULL__"},
  };
  for (const auto& c : encoded) {
    EXPECT_EQ(encode_value_key(c.kind, c.text), c.key);
    const DecodedValueKey back = decode_value_key(c.key);
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.text, c.text);
  }
  // Keys that are not a prefix and a kind letter read as raw, whole.
  for (std::string raw : {std::string(), std::string("\x0B"),
                          std::string("\x0Bx12"), std::string("12"),
                          std::string("n\x0B" "12")}) {
    const DecodedValueKey d = decode_value_key(raw);
    EXPECT_EQ(d.kind, ValueKind::kRaw);
    EXPECT_EQ(d.text, raw);
  }
  // Typed keys of the same text differ by kind; raw kinds have no prefix.
  using Kind = JsonDocument::Kind;
  EXPECT_EQ(value_kind(Kind::kNumber), ValueKind::kNumber);
  EXPECT_EQ(value_kind(Kind::kString), ValueKind::kString);
  EXPECT_EQ(value_kind(Kind::kBool), ValueKind::kBoolean);
  for (Kind k : {Kind::kNull, Kind::kArray, Kind::kObject})
    EXPECT_EQ(value_kind(k), ValueKind::kRaw);
}

}  // namespace normalize_test
}  // namespace
}  // namespace tavrin::metadata_index
