/*
 * Pins the JSON form of the table manifest in both directions: the exact text the entry writer
 * gives, and the exact message and position the readers give for malformed input. sample()
 * supplies one entry with awkward values; the first test writes it and reads it back, and the last
 * embeds its written form in a whole manifest. The two table-driven tests feed literal texts to
 * the readers, so a change of wording, field order or column counting shows up here.
 */
#include "metadata_index/lsm/manifest.h"

#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace manifest_test {

// Sets all ten fields, so that a field dropped on the way out or back breaks the round trip.
LsmSstableManifestEntry sample() {
  LsmSstableManifestEntry e;
  e.id = 0;
  e.level = 0;
  e.id_space = "u64";
  // 2^64 - 1 has no exact double, so a path that took integers through floating point would change
  // it.
  e.entry_count = 18446744073709551615ull;
  e.byte_size = 18446744073709551615ull;
  e.min_key = std::string("a:\x0b") + "s\"q\\\x1f\b\t\n\f\r\x01" + "é";
  e.max_key = "z:1";
  e.min_epoch = 3;
  e.max_epoch = 9;
  e.sha256 = std::string(64, 'a');
  return e;
}

TEST(LsmManifestEntry, WritesCompactEscapedTextAndReadsItBack) {
  const LsmSstableManifestEntry e = sample();
  const std::string json = lsm_sstable_manifest_entry_to_json(e);
  EXPECT_EQ(json,
            "{\"id\":0,\"level\":0,\"id_space\":\"u64\","
            "\"entry_count\":18446744073709551615,"
            "\"byte_size\":18446744073709551615,"
            "\"min_key\":\"a:\\u000bs\\\"q\\\\\\u001f\\b\\t\\n\\f\\r\\u0001é\","
            "\"max_key\":\"z:1\",\"min_epoch\":3,\"max_epoch\":9,"
            "\"sha256\":\"" + std::string(64, 'a') + "\"}");
  auto back = lsm_sstable_manifest_entry_from_text(json);
  ASSERT_OK(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(lsm_sstable_manifest_entry_to_json(*back), json);
}

// Entries read from an object in any key order, with unknown keys skipped, or from an array in
// field order. Columns count from 1: a bad value is reported at its first character, a repeated
// key at its second opening quote (column 9 in the duplicate `id` case), a missing field at the
// closing brace. A short array fails at its closing bracket, a long one at the eleventh element.
TEST(LsmManifestEntry, ReadingRules) {
  // The positional form. Its last element is accepted although it is no digest: reading does not
  // check the form of sha256.
  const std::string ten =
      "0,0,\"x\",1,2,\"a:1\",\"b:2\",3,4,\"not hex\"";
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  } cases[] = {
      {"[" + ten + "]", ""},
      {"{\"sha256\":\"s\",\"max_epoch\":4,\"min_epoch\":3,\"max_key\":\"m\","
       "\"min_key\":\"n\",\"byte_size\":2,\"entry_count\":1,\"id_space\":\"x\","
       "\"level\":4294967295,\"id\":0,\"extra\":{\"any\":[null]}}",
       ""},
      {"[0,0,\"x\",1,2,\"a:1\",\"b:2\",3,4]",
       "invalid length 9, expected struct LsmSstableManifestEntry with 10 "
       "elements at line 1 column 29"},
      {"[" + ten + ",5]",
       "invalid length 11, expected struct LsmSstableManifestEntry with 10 "
       "elements at line 1 column 40"},
      {"{\"id\":0,\"id\":1}", "duplicate field `id` at line 1 column 9"},
      {"{\"id\":0,\n\"level\":0}", "missing field `id_space` at line 2 column 10"},
      {"{\"level\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"{\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"{\"id\":1.0}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 7"},
      {"{\"id\":18446744073709551616}",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 "
       "column 7"},
      {"{\"id_space\":7}",
       "invalid type: integer `7`, expected a string at line 1 column 13"},
      {"\"x\"",
       "invalid type: string \"x\", expected struct LsmSstableManifestEntry at "
       "line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = lsm_sstable_manifest_entry_from_text(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.is_ok()) << c.text << ": " << r.error().message();
    } else {
      // Stops the test here, because the next line needs an error to read.
      ASSERT_FALSE(r.is_ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // Without sha256: the missing field is named.
  auto r = lsm_sstable_manifest_entry_from_text(
      "{\"id\":0,\"level\":0,\"id_space\":\"u32\",\"entry_count\":1,"
      "\"byte_size\":2,\"min_key\":\"\",\"max_key\":\"\",\"min_epoch\":1,"
      "\"max_epoch\":1}");
  ASSERT_FALSE(r.is_ok());
  // The first 24 characters end at the "a" of "at", so the field name is pinned and the position
  // is not.
  EXPECT_EQ(r.error().message().substr(0, 24), "missing field `sha256` a");
}

// An unsupported version has a message of its own, without the "deserialize_manifest: " prefix.
// Version -1 does not get that far: it is no u32 and fails as a bad value. Columns count through
// the whole document, so the entry lacking `level` is reported at its own closing brace, column
// 33.
TEST(LsmManifest, Documents) {
  const std::string entry = lsm_sstable_manifest_entry_to_json(sample());
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  } cases[] = {
      {"{\"version\":2,\"sstables\":[],\"last_durable_epoch\":0}", ""},
      {" [2,[" + entry + "," + entry + "],18446744073709551615] ", ""},
      {"{\"version\":1,\"sstables\":[],\"last_durable_epoch\":0}",
       "manifest version mismatch: file is v1, this build supports v2"},
      {"{\"version\":-1,\"sstables\":[],\"last_durable_epoch\":0}",
       "deserialize_manifest: invalid value: integer `-1`, expected u32 at "
       "line 1 column 12"},
      {"{\"version\":2,\"sstables\":[]}",
       "deserialize_manifest: missing field `last_durable_epoch` at line 1 "
       "column 27"},
      {"{\"version\":2,\"sstables\":[],\"last_durable_epoch\":"
       "18446744073709551616}",
       "deserialize_manifest: invalid value: integer `18446744073709551616`, "
       "expected u64 at line 1 column 49"},
      {"{\"version\":2,\"sstables\":[],\"last_durable_epoch\":0} x",
       "deserialize_manifest: trailing characters after the value at line 1 "
       "column 52"},
      {"[2,[]]",
       "deserialize_manifest: invalid length 2, expected struct LsmManifest "
       "with 3 elements at line 1 column 6"},
      {"{\"version\":2,\"sstables\":[{\"id\":0}],\"last_durable_epoch\":0}",
       "deserialize_manifest: missing field `level` at line 1 column 33"},
      {"{\"version\":2,\"version\":2}",
       "deserialize_manifest: duplicate field `version` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_manifest(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.is_ok()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.is_ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // Reads the positional document again by its index, so cases[1] must stay in second place.
  auto m = deserialize_manifest(cases[1].text);
  ASSERT_OK(m);
  // Both entries have id 0 and both are kept: reading does not merge or refuse equal ids.
  EXPECT_EQ(m->sstables.size(), 2u);
  EXPECT_EQ(m->sstables[1], sample());
  EXPECT_EQ(m->last_durable_epoch, 18446744073709551615ull);
}

}  // namespace manifest_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
