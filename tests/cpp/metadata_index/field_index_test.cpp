/*
 * Checks the per-field statistics, a map from value key to count with a time stamp and a
 * multi-value flag, and the field set that holds them beside an ordered registry of names. JSON
 * goes out through the writers and back through the readers, which replace odd members by defaults
 * but refuse text that does not parse. The registry and the statistics are separate state: a field
 * can have statistics without being listed, and registering a name makes sure it has both.
 */
#include "metadata_index/field_index.h"

#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace field_index_test {

using codecs::JsonDocument;

// Parses first and hands over the root node, since from_json works on a parsed document and has no
// error to return; malformed text is caught by the expectation here.
MetadataFieldIndex read(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  EXPECT_TRUE(doc.is_ok()) << json;
  return MetadataFieldIndex::from_json(*doc, doc->root());
}

TEST(MetadataFieldIndex, WritesCompactSortedEscapedJson) {
  MetadataFieldIndex index;
  index.last_updated = 1700000000123;
  index.values["\x0Bsb"] = 2;
  index.values["\x0Bn10"] = -2;
  index.values["__NULL__"] = 1;
  index.values["q\"\\\n"] = 9223372036854775807;
  EXPECT_EQ(index.to_json(),
            "{\"lastUpdated\":1700000000123,\"multiValue\":false,"
            "\"noun\":\"MetadataFieldIndex\",\"values\":{"
            "\"\\u000bn10\":-2,\"\\u000bsb\":2,\"__NULL__\":1,"
            "\"q\\\"\\\\\\n\":9223372036854775807}}");
  index.multi_value = true;
  index.values.clear();
  EXPECT_EQ(index.to_json(),
            "{\"lastUpdated\":1700000000123,\"multiValue\":true,"
            "\"noun\":\"MetadataFieldIndex\",\"values\":{}}");
}

TEST(MetadataFieldIndex, ReadsMembersWithDefaults) {
  // Counts are cut toward zero (2.9 to 2, -2.9 to -2) and held to the int64 range; values that are
  // not numbers are skipped, while 0 is kept. lastUpdated must be a plain unsigned integer that
  // fits 64 bits: 1.0, 1e3, -1 and 18446744073709551616 all read as 0. multiValue must be a real
  // boolean.
  const struct {
    std::string json;
    std::vector<std::pair<std::string, int64_t>> values;
    uint64_t last_updated;
    bool multi_value;
  } cases[] = {
      {"{\"values\":{\"a\":-2,\"b\":3},\"lastUpdated\":5,\"multiValue\":true}",
       {{"a", -2}, {"b", 3}}, 5, true},
      {"{\"values\":{\"a\":2.9,\"b\":-2.9,\"c\":1e300,\"d\":-1e300}}",
       {{"a", 2}, {"b", -2}, {"c", INT64_MAX}, {"d", INT64_MIN}}, 0, false},
      {"{\"values\":{\"a\":9223372036854775808,\"b\":-9223372036854775808,"
       "\"c\":18446744073709551615}}",
       {{"a", INT64_MAX}, {"b", INT64_MIN}, {"c", INT64_MAX}}, 0, false},
      {"{\"values\":{\"a\":\"1\",\"b\":null,\"c\":[1],\"d\":true,\"e\":0}}",
       {{"e", 0}}, 0, false},
      {"{\"values\":{\"a\":1,\"a\":7}}", {{"a", 7}}, 0, false},
      {"{\"values\":[1],\"lastUpdated\":-1,\"multiValue\":1}", {}, 0, false},
      {"{\"lastUpdated\":\"5\"}", {}, 0, false},
      {"{\"lastUpdated\":1.0}", {}, 0, false},
      {"{\"lastUpdated\":1e3}", {}, 0, false},
      {"{\"lastUpdated\":18446744073709551615}", {}, UINT64_MAX, false},
      {"{\"lastUpdated\":18446744073709551616}", {}, 0, false},
      {"[{\"values\":{\"a\":1}}]", {}, 0, false},
      {"null", {}, 0, false},
  };
  for (const auto& c : cases) {
    const MetadataFieldIndex index = read(c.json);
    // The equal size together with the lookup of each expected key shows that no extra key was
    // read.
    EXPECT_EQ(index.values.size(), c.values.size()) << c.json;
    for (const auto& [key, count] : c.values) {
      auto it = index.values.find(key);
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(it, index.values.end()) << c.json << " " << key;
      EXPECT_EQ(it->second, count) << c.json << " " << key;
    }
    EXPECT_EQ(index.last_updated, c.last_updated) << c.json;
    EXPECT_EQ(index.multi_value, c.multi_value) << c.json;
  }
}

TEST(MetadataFieldIndex, RoundTripKeepsCountsAndStamp) {
  const std::string json =
      "{\"lastUpdated\":42,\"multiValue\":true,\"noun\":\"MetadataFieldIndex\","
      "\"values\":{\"\\u000bn1\":-2,\"\\u000bs\\u00e9\":5,\"x\":0}}";
  const MetadataFieldIndex index = read(json);
  // The reader decodes \u00e9; the writer leaves it as UTF-8.
  EXPECT_EQ(index.to_json(),
            "{\"lastUpdated\":42,\"multiValue\":true,\"noun\":"
            "\"MetadataFieldIndex\",\"values\":{\"\\u000bn1\":-2,"
            "\"\\u000bs\xC3\xA9\":5,\"x\":0}}");
  // After one pass the text no longer changes: the escape has become UTF-8 and a count of 0 is
  // still there.
  EXPECT_EQ(read(index.to_json()).to_json(), index.to_json());
}

TEST(MetadataFieldIndex, AdjustDropsKeysAtZeroAndStamps) {
  MetadataFieldIndex index;
  index.adjust("k", 1);
  // The lower bound shows that the stamp is in milliseconds; the current time in seconds would be
  // far below it.
  EXPECT_GT(index.last_updated, 1700000000000u);
  index.adjust("k", 1);
  EXPECT_EQ(index.values.at("k"), 2);
  index.adjust("k", -2);
  EXPECT_FALSE(index.values.contains("k"));
  index.adjust("gone", -1);  // an absent key falling below 0 is not kept
  EXPECT_TRUE(index.values.empty());
  index.values["max"] = INT64_MAX;
  index.adjust("max", 1);  // saturates instead of wrapping negative
  EXPECT_EQ(index.values.at("max"), INT64_MAX);
}

TEST(FieldSet, RegisterAndEntry) {
  FieldSet fields;
  EXPECT_TRUE(register_field(fields, "a"));
  EXPECT_FALSE(register_field(fields, "a"));
  field_index_entry(fields, "b").adjust("\x0Bn1", 1);  // registry untouched
  EXPECT_EQ(fields.registry, (std::vector<std::string>{"a"}));
  EXPECT_EQ(fields.field_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fields.find("b")->values.at("\x0Bn1"), 1);
  // A name listed without statistics gets them, and is not listed twice.
  fields.registry.push_back("c");
  // The result says whether statistics were created, not whether the name was added to the
  // registry: "c" was already listed and still gives true.
  EXPECT_TRUE(register_field(fields, "c"));
  EXPECT_EQ(fields.registry, (std::vector<std::string>{"a", "c"}));
}

TEST(FieldSet, LoadRegistry) {
  // A "fields" array replaces the registry as it stands, repeats included, and skips entries that
  // are not strings. Each listed name gets statistics, while those of "old" stay although it is no
  // longer listed. Without such an array the registry is left as it was.
  const struct {
    std::string json;
    std::vector<std::string> registry;
    std::vector<std::string> names;
  } cases[] = {
      {"{\"fields\":[\"a\",\"a\",7,\"b\"]}", {"a", "a", "b"}, {"a", "b", "old"}},
      {"{\"fields\":[]}", {}, {"old"}},
      {"{\"noun\":\"FieldRegistry\"}", {"old"}, {"old"}},
      {"{\"fields\":\"a\"}", {"old"}, {"old"}},
      {"[\"a\"]", {"old"}, {"old"}},
  };
  for (const auto& c : cases) {
    FieldSet fields;
    register_field(fields, "old");
    field_index_entry(fields, "old").adjust("v", 3);
    ASSERT_TRUE(load_field_registry(fields, c.json).is_ok()) << c.json;
    EXPECT_EQ(fields.registry, c.registry) << c.json;
    EXPECT_EQ(fields.field_names(), c.names) << c.json;
    EXPECT_EQ(fields.find("old")->values.at("v"), 3) << c.json;  // kept
  }
  FieldSet fields;
  register_field(fields, "a");
  // Text that does not parse is refused before the set changes, so "a" is still registered.
  const Status bad = load_field_registry(fields, "{\"fields\":[");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_TRUE(bad.message().starts_with("Invalid field registry JSON: "));
  EXPECT_EQ(fields.registry, (std::vector<std::string>{"a"}));
}

TEST(FieldSet, LoadIndexReplacesWholeOrRefuses) {
  FieldSet fields;
  field_index_entry(fields, "f").adjust("x", 1);
  // Loading swaps the whole statistics of the field and does not merge: "x" is gone and "y" is
  // there. It does not register the name either.
  ASSERT_TRUE(load_field_index(fields, "f", "{\"values\":{\"y\":2}}").is_ok());
  EXPECT_FALSE(fields.find("f")->values.contains("x"));
  EXPECT_EQ(fields.find("f")->values.at("y"), 2);
  EXPECT_TRUE(fields.registry.empty());
  const Status bad = load_field_index(fields, "f", "{\"values\":}");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_TRUE(bad.message().starts_with("Invalid field index JSON: "))
      << bad.message();
  EXPECT_EQ(fields.find("f")->values.at("y"), 2);
}

TEST(FieldSet, RegistryJson) {
  FieldSet fields;
  // Taken before the JSON is written, so the stamp inside can't be earlier than this.
  const uint64_t before = unix_millis_now();
  std::string json = fields.registry_json();
  auto doc = JsonDocument::parse(json);
  ASSERT_TRUE(doc.is_ok());
  // The stamp can't be predicted, so it is read out of the JSON and put back into the expected
  // text, which allows an exact comparison.
  const uint64_t stamp = std::stoull(std::string(
      doc->text(doc->find(doc->root(), "lastUpdated"))));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(json, "{\"fields\":[],\"lastUpdated\":" + std::to_string(stamp) +
                      ",\"noun\":\"FieldRegistry\",\"totalFields\":0,"
                      "\"version\":1}");
  register_field(fields, "z");
  register_field(fields, "__words__");
  register_field(fields, "a\"");
  json = fields.registry_json();
  // Names are written in byte order, not in the order registered: "_" is 0x5F, "a" 0x61 and "z"
  // 0x7A. Checking start and end separately leaves the stamp out.
  EXPECT_TRUE(json.starts_with(
      "{\"fields\":[\"__words__\",\"a\\\"\",\"z\"],\"lastUpdated\":"))
      << json;
  EXPECT_TRUE(json.ends_with(",\"noun\":\"FieldRegistry\",\"totalFields\":3,"
                             "\"version\":1}"))
      << json;
}

TEST(FilterValues, DecodedSortedDistinct) {
  // A typed key loses its 0x0B and kind letter; a key without that marker is listed as it is. The
  // sort is by bytes of the decoded text, so "10" comes before "9".
  MetadataFieldIndex index;
  index.values["\x0Bn10"] = 1;
  index.values["\x0Bn9"] = 1;
  index.values["\x0Bs10"] = 1;   // same text as the number: listed once
  // The literal is split because "b" is a hex digit and would otherwise become part of the escape.
  index.values["\x0B" "b__TRUE__"] = -1;  // listed whatever its count
  index.values["legacy"] = 0;
  index.values["\x0Bs"] = 1;     // the empty text sorts first
  EXPECT_EQ(filter_values(index),
            (std::vector<std::string>{"", "10", "9", "__TRUE__", "legacy"}));
  EXPECT_TRUE(filter_values(MetadataFieldIndex{}).empty());
}

}  // namespace field_index_test
}  // namespace
}  // namespace tavrin::metadata_index
