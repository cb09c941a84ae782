/*
 * Checks how an open manifest is read from JSON text and from disk. The parser is lenient about
 * members: a wrong type gives a default or drops one attestation, and just a text that is not a
 * JSON object yields no manifest. The reader on top of it tries the compressed copy first and
 * falls back to the plain one when the first is absent or damaged.
 */
#include "store_services/attach/open_manifest.h"

#include <gtest/gtest.h>

#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::store_services {
namespace {
namespace open_manifest_test {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

TEST(OpenManifest, FormatsAndDefaults) {
  // Only a JSON integer counts as a format. 1.0 and 1e0 equal one but are written as floating
  // point, so they read as 0, and the manifest itself is still accepted.
  const struct {
    std::string fmt;  // the "_fmt" member's JSON, empty: no member
    uint32_t format;
  } cases[] = {
      {"1", 1},
      {"", 0},
      {"1.0", 0},
      {"\"1\"", 0},
      {"-1", 0},
      {"2", 2},
      {"1e0", 0},
      {"null", 0},
      {"4294967297", 1},            // the low 32 bits
      {"18446744073709551616", 0},  // not a 64-bit integer
  };
  for (const auto& c : cases) {
    const std::string json = c.fmt.empty() ? "{}" : "{\"_fmt\": " + c.fmt + "}";
    auto m = parse_open_manifest(json);
    ASSERT_TRUE(m.has_value()) << json;
    EXPECT_EQ(m->format, c.format) << json;
    EXPECT_EQ(m->written_by, "unknown");
    EXPECT_EQ(m->written_at, "unknown");
    EXPECT_TRUE(m->attestations.empty());
  }
  // The root must be a complete JSON object; an array, a string, a cut-off object and an empty
  // text are each refused.
  for (const char* not_a_manifest : {"[]", "\"x\"", "{", ""})
    EXPECT_FALSE(parse_open_manifest(not_a_manifest)) << not_a_manifest;
}

TEST(OpenManifest, AttestationsTakenOnlyWhole) {
  // An attestation needs a numeric generation and a string epoch. "text" has no epoch, "graph" has
  // its generation as a string and "bad" is no object, so three of the six remain. The number in
  // writtenAt is not a string either, and falls back to "unknown".
  auto m = parse_open_manifest(R"({
    "_fmt": 1, "writtenBy": "flush", "writtenAt": 7,
    "projections": {
      "vec": {"generation": 7.5, "epoch": "e1", "watermark": "10",
              "closedCleanly": "yes",
              "census": {"mode": "counted", "digest": 5, "entries": 3,
                         "bytes": -1}},
      "text": {"generation": 7},
      "graph": {"generation": "7", "epoch": "e"},
      "col": {"generation": 1, "epoch": "e", "watermark": 4,
              "closedCleanly": true,
              "census": {"mode": "digest", "digest": "abc", "entries": 2.0,
                         "bytes": 9}},
      "bad": 5,
      "plain": {"generation": 2, "epoch": "e", "census": [1]}
    }})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->written_by, "flush");
  EXPECT_EQ(m->written_at, "unknown");
  ASSERT_EQ(m->attestations.size(), 3u);
  const ProjectionAttestation& col = m->attestations[0];  // byte order
  ASSERT_TRUE(col.census);
  EXPECT_EQ(col.name, "col");
  EXPECT_EQ(col.watermark, 4);
  EXPECT_TRUE(col.closed_cleanly);
  EXPECT_EQ(col.census->mode, CensusMode::kDigest);
  EXPECT_EQ(col.census->digest, "abc");
  EXPECT_EQ(col.census->entries, 0u);  // 2.0 is no integer
  EXPECT_EQ(col.census->bytes, 9u);
  EXPECT_EQ(m->attestations[1].name, "plain");
  EXPECT_FALSE(m->attestations[1].census);  // not an object: no census
  const ProjectionAttestation& vec = m->attestations[2];
  ASSERT_TRUE(vec.census);
  EXPECT_EQ(vec.name, "vec");
  EXPECT_EQ(vec.generation, 7.5);
  EXPECT_EQ(vec.epoch, "e1");
  // Past generation and epoch, a wrong type costs that member alone: the string watermark and the
  // numeric digest become absent, "yes" becomes false and -1 bytes becomes 0.
  EXPECT_FALSE(vec.watermark);
  EXPECT_FALSE(vec.closed_cleanly);
  EXPECT_EQ(vec.census->mode, CensusMode::kCounted);
  EXPECT_FALSE(vec.census->digest);
  EXPECT_EQ(vec.census->entries, 3u);
  EXPECT_EQ(vec.census->bytes, 0u);
}

TEST(OpenManifest, CompressedCopyFirstWithFallbacks) {
  // The two texts differ in writtenBy, so the parsed value tells which copy was read.
  const std::string good_a = R"({"_fmt": 1, "writtenBy": "a"})";
  const std::string good_b = R"({"_fmt": 1, "writtenBy": "b"})";
  const std::string gz_good = tavrin::testing::gzip(good_a);
  const struct {
    std::optional<std::string> gz, plain;
    std::optional<std::string> written_by;  // nullopt: no manifest
  } cases[] = {
      {gz_good, "{damaged", "a"},
      {"\x1f\x8b damaged", good_b, "b"},
      {"\x1f\x8b damaged", "{damaged", std::nullopt},
      {std::nullopt, good_b, "b"},
      {std::nullopt, std::nullopt, std::nullopt},
      {gz_good, good_b, "a"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string path = root.file("_qel_open/MANIFEST.json");
    // A nullopt in the row means that the file is not created at all, which is a different case
    // from a damaged file.
    if (c.gz) write_file(path + ".gz", *c.gz);
    if (c.plain) write_file(path, *c.plain);
    auto m = read_open_manifest(durable::posix_file_system(), root.path());
    ASSERT_EQ(m.has_value(), c.written_by.has_value());
    if (m) EXPECT_EQ(m->written_by, *c.written_by);
  }
}

}  // namespace open_manifest_test
}  // namespace
}  // namespace tavrin::store_services
