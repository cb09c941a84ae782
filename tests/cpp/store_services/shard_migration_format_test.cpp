/*
 * Checks the JSON form of the shard migration manifest in both directions. Encoding is pinned to
 * the exact bytes, while decoding accepts other spacing, key order and unknown keys. Refusals come
 * in two layers: a decoding fault with its own label and a position, and, once a document has
 * decoded, a version other than 1. The helpers turn string literals into the byte spans that the
 * decoder takes.
 */
#include "store_services/shard_migration/shard_migration_format.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavrin::store_services {
namespace {
namespace shard_migration_format_test {

// The span borrows the characters, so the string behind the view must outlive it. Passing a
// temporary string to decode() works because the temporary lives until the end of the full
// expression.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<ShardMigrationManifest> decode(std::string_view s) {
  return decode_shard_migration_manifest(bytes(s));
}

TEST(ShardMigrationFormat, DocumentsByteForByte) {
  // Each row serves both ways: the manifest must encode to the text, and the text must decode to
  // an equal manifest. The UINT64_MAX total would lose its last digits if it passed through a
  // double. There is no newline after the closing brace.
  const struct {
    ShardMigrationManifest manifest;
    std::string text;
  } cases[] = {
      {ShardMigrationManifest(ShardDepth::kTwo),
       "{\n"
       "  \"version\": 1,\n"
       "  \"currentDepth\": \"two\",\n"
       "  \"state\": {\n"
       "    \"kind\": \"idle\"\n"
       "  }\n"
       "}"},
      {ShardMigrationManifest(
           ShardDepth::kTwo,
           ShardMigrationMigrating{ShardDepth::kThree, 700, UINT64_MAX, 120,
                                   130}),
       "{\n"
       "  \"version\": 1,\n"
       "  \"currentDepth\": \"two\",\n"
       "  \"state\": {\n"
       "    \"kind\": \"migrating\",\n"
       "    \"targetDepth\": \"three\",\n"
       "    \"scanned\": 700,\n"
       "    \"total\": 18446744073709551615,\n"
       "    \"startedAtMs\": 120,\n"
       "    \"lastProgressAtMs\": 130\n"
       "  }\n"
       "}"},
      {ShardMigrationManifest(ShardDepth::kThree,
                              ShardMigrationCommitting{ShardDepth::kTwo, 140}),
       "{\n"
       "  \"version\": 1,\n"
       "  \"currentDepth\": \"three\",\n"
       "  \"state\": {\n"
       "    \"kind\": \"committing\",\n"
       "    \"targetDepth\": \"two\",\n"
       "    \"startedAtMs\": 140\n"
       "  }\n"
       "}"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(encode_shard_migration_manifest(tc.manifest), tc.text);
    auto back = decode(tc.text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(back.is_ok()) << back.error().message();
    EXPECT_EQ(*back, tc.manifest);
  }
}

TEST(ShardMigrationFormat, ReadsAnyLayoutKeyOrderAndUnknownKeys) {
  // The kind comes last in its object, after the fields whose meaning depends on it, so a reader
  // must not count on seeing it first. Unknown keys sit at both levels, and white space surrounds
  // the document.
  auto m = decode(
      " {\"state\":{\"total\":5,\"extra\":[1],\"scanned\":1,\"startedAtMs\":2,"
      "\"lastProgressAtMs\":3,\"targetDepth\":\"three\",\"kind\":\"migrating\"},"
      "\"currentDepth\":\"two\",\"note\":{\"a\":null},\"version\":1}\r\n");
  ASSERT_TRUE(m.is_ok()) << m.error().message();
  EXPECT_EQ(m->state(), ShardMigrationState(ShardMigrationMigrating{
                            ShardDepth::kThree, 1, 5, 2, 3}));
  // An idle state ignores keys of the other kinds.
  EXPECT_TRUE(decode("{\"version\":1,\"currentDepth\":\"three\",\"state\":"
                     "{\"kind\":\"idle\",\"scanned\":-4,\"scanned\":\"x\"}}")
                  .is_ok());
}

// Each refused document and the text its message holds after the decoding
// label (the message ends with the fault's line and column).
TEST(ShardMigrationFormat, RefusalsName) {
  const std::string kPrefix = "shard_migration: manifest JSON decode failed: ";
  // A complete, valid state, so that a row built with it fails for its own fault and not for the
  // state.
  const std::string idle_state = "\"state\":{\"kind\":\"idle\"}";
  // The fault is the start of the message, not all of it. The row with 18446744073709551616, which
  // is 2^64 and one past the u64 range, stops at the backtick and so leaves open how the number is
  // quoted. 4294967296 is 2^32: an integer, but too large for u32, hence "invalid value" where -1
  // and 1.5 give "invalid type".
  const struct {
    std::string doc;
    std::string fault;
  } cases[] = {
      {"{\"version\":1,\"currentDepth\":\"two\"}", "missing field `state`"},
      {"{\"version\":1," + idle_state + "}", "missing field `currentDepth`"},
      {"{\"currentDepth\":\"two\"," + idle_state + "}", "missing field `version`"},
      {"{\"version\":1,\"version\":1,\"currentDepth\":\"two\"," + idle_state + "}",
       "duplicate field `version`"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{}}",
       "missing field `kind`"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":\"idle\","
       "\"kind\":\"idle\"}}",
       "duplicate field `kind`"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":\"paused\"}}",
       "unknown variant `paused`, expected `idle`, `migrating` or `committing`"},
      {"{\"version\":1,\"currentDepth\":\"four\"," + idle_state + "}",
       "unknown variant `four`, expected `two` or `three`"},
      {"{\"version\":1,\"currentDepth\":2," + idle_state + "}",
       "invalid type: integer `2`, expected one of `two` or `three`"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":"
       "\"committing\",\"targetDepth\":\"three\"}}",
       "missing field `startedAtMs`"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":"
       "\"committing\",\"targetDepth\":\"three\",\"startedAtMs\":-1}}",
       "invalid type: integer `-1`, expected u64"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":"
       "\"committing\",\"targetDepth\":\"three\",\"startedAtMs\":1.5}}",
       "invalid type: floating point `1.5`, expected u64"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":{\"kind\":"
       "\"committing\",\"targetDepth\":\"three\",\"startedAtMs\":"
       "18446744073709551616}}",
       "invalid type: integer `"},
      {"{\"version\":4294967296,\"currentDepth\":\"two\"," + idle_state + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"version\":1,\"currentDepth\":\"two\",\"state\":[]}",
       "invalid type: sequence, expected internally tagged enum "
       "ShardMigrationState"},
      {"[1]", "invalid type: sequence, expected struct ShardMigrationManifest"},
      {"", "unexpected end of input"},
  };
  for (const auto& tc : cases) {
    auto r = decode(tc.doc);
    ASSERT_FALSE(r.is_ok()) << tc.doc;
    const std::string& msg = r.error().message();
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(msg.rfind(kPrefix + tc.fault, 0), 0u) << msg;
    // Just the words around the position are checked, so the rows do not have to carry line and
    // column numbers.
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    EXPECT_NE(msg.rfind(" column "), std::string::npos) << msg;
  }
}

TEST(ShardMigrationFormat, TrailingDataAndOtherVersions) {
  const std::string doc =
      encode_shard_migration_manifest(ShardMigrationManifest(ShardDepth::kTwo));
  // White space may follow the document, but a second document may not, even though the first one
  // is complete and valid.
  EXPECT_TRUE(decode(doc + " \n\t").is_ok());
  auto second = decode(doc + doc);
  ASSERT_FALSE(second.is_ok());
  EXPECT_EQ(second.error().message().rfind(
                "shard_migration: manifest JSON decode failed: ", 0),
            0u);
  // The version is judged after the whole document has decoded. This one is well formed, so its
  // version is what gets reported.
  EXPECT_EQ(decode("{\"version\":2,\"currentDepth\":\"two\",\"state\":"
                   "{\"kind\":\"idle\"}}")
                .error()
                .message(),
            "shard_migration: unsupported manifest version 2 (expected 1)");
  // A broken document of another version reports the decoding fault.
  EXPECT_EQ(decode("{\"version\":2}").error().message().rfind(
                "shard_migration: manifest JSON decode failed: missing field", 0),
            0u);
}

}  // namespace shard_migration_format_test
}  // namespace
}  // namespace tavrin::store_services
