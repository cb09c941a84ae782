/*
 * Checks the lookup of metadata records by id: which shard an id belongs to, what a batch returns,
 * and when it fails. The shard rule ties the tests together, since records are planted at the
 * paths that the batch read works out for itself from each id. Ids are handled in request order, a
 * missing record is an ordinary row, and the first refused id or undecodable record fails the
 * whole batch.
 */
#include "canonical/metadata_batch.h"

#include <gtest/gtest.h>

#include "durable/fault_file_system.h"
#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace metadata_batch_test {

using tavrin::testing::TempDir;

// 32-bit FNV-1a over UTF-16 code units, written out here: the shard a
// non-UUID id lies in is its low byte.
uint32_t fnv_shard(const std::u16string& units) {
  uint32_t h = 2166136261u;
  // The exclusive or must come before the multiplication, and the product relies on unsigned
  // arithmetic wrapping at 32 bits.
  for (char16_t u : units) h = (h ^ u) * 16777619u;
  return h & 0xFF;
}

// An id counts as a UUID when exactly 32 hex digits remain after its dashes are removed, wherever
// those stand: "-9-c1b2..." gives 9c. The ids with 31 or 33 digits, or with a g among them, are
// hashed. The last two show that hashing runs over UTF-16 units and not UTF-8 bytes: é is one
// unit, and the emoji is two, a surrogate pair.
TEST(MetadataShardOf, UuidsByTheirFirstByteOthersByHash) {
  const struct {
    std::string id;
    uint32_t shard;
  } cases[] = {
      {"0A1B2C3D-0000-4000-8000-000000000000", 0x0A},
      {"ff1b2c3d000040008000000000000000", 0xFF},
      {"-9-c1b2c3d000040008000000000000000", 0x9C},
      {"person-1", fnv_shard(u"person-1")},
      {"0a1b2c3d00004000800000000000000",
       fnv_shard(u"0a1b2c3d00004000800000000000000")},
      {"0a1b2c3d0000400080000000000000000",
       fnv_shard(u"0a1b2c3d0000400080000000000000000")},
      {"0g1b2c3d000040008000000000000000",
       fnv_shard(u"0g1b2c3d000040008000000000000000")},
      {"\xC3\xA9t\xC3\xA9", fnv_shard(u"\u00e9t\u00e9")},
      {"\xF0\x9F\x98\x80", fnv_shard(u"\U0001F600")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metadata_shard_of(c.id), c.shard) << c.id;
}

TEST(MetadataBatch, RowsInRequestOrder) {
  TempDir root;
  const std::string uuid = "0A1B2C3D-0000-4000-8000-000000000000";
  // The shard directory is in lower case while the entity directory keeps the id exactly as given,
  // so the upper-case UUID lies under 0a.
  const std::string nouns = root.file("entities/nouns/");
  tavrin::testing::write_file(nouns + "0a/" + uuid + "/metadata.json",
                              R"({"_fmt": 2, "metadata": {}})");
  const std::string person = "person-1";
  // The spacing and line break are there to show that record_text is the stored text and not a
  // re-serialised form. The format marker is 2.0 and not 2, which is enough for the record to be
  // classed as kLegacyFlat.
  const std::string compressed = "{ \"_fmt\": 2.0,\n  \"metadata\": {} }";
  tavrin::testing::write_gz(nouns + shard_dir_name(fnv_shard(u"person-1")) +
                                "/" + person + "/metadata.json",
                            compressed);
  // The UUID is asked for twice and answered twice, and the id without a record keeps its place,
  // so row i belongs to id i.
  auto rows =
      read_metadata_batch(durable::posix_file_system(), root.path(),
                          EntityKind::kNoun, {uuid, "missing", person, uuid});
  ASSERT_TRUE(rows.is_ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].id, uuid);
  EXPECT_EQ((*rows)[0].format, RecordFormat::kNestedBagV2);
  EXPECT_EQ((*rows)[0].record_text, R"({"_fmt": 2, "metadata": {}})");
  EXPECT_FALSE((*rows)[1].found());
  EXPECT_EQ((*rows)[1].format, RecordFormat::kUnread);
  EXPECT_EQ((*rows)[2].record_text, compressed);
  EXPECT_EQ((*rows)[2].format, RecordFormat::kLegacyFlat);
  EXPECT_EQ((*rows)[3].record_text, (*rows)[0].record_text);

  // The verbs directory is another tree.
  rows = read_metadata_batch(durable::posix_file_system(), root.path(),
                             EntityKind::kVerb, {uuid});
  ASSERT_TRUE(rows.is_ok());
  EXPECT_FALSE((*rows)[0].found());
  rows = read_metadata_batch(durable::posix_file_system(), root.path(),
                             EntityKind::kVerb, {});
  ASSERT_TRUE(rows.is_ok());
  EXPECT_TRUE(rows->empty());
}

TEST(MetadataBatch, RefusedIdsAndDamagedRecordsFailTheWholeBatch) {
  TempDir root;
  const std::string dir = root.file("entities/nouns/") +
                          shard_dir_name(metadata_shard_of("a")) + "/a";
  tavrin::testing::write_file(dir + "/metadata.json", "{}");
  const struct {
    std::vector<std::string> ids;
    size_t read_before;  // ids read before the refused one
    std::string message;
  } refusals[] = {
      {{"a", "", "a"}, 1, "id is required for sharding"},
      {{"a", "x/y"}, 1, "id path component \"x/y\" is not a single file name"},
      {{"..", "a"}, 0, "id path component \"..\" is not a single file name"},
      {{"."}, 0, "id path component \".\" is not a single file name"},
      {{std::string("a\0b", 3)},
       0,
       "id path component \"a\\0b\" is not a single file name"},
  };
  for (const auto& c : refusals) {
    // A new file system for each case starts the count of opens at zero. For {"a", "", "a"} the
    // count must be 2: both copies of the first a are tried, and the last a is never reached.
    durable::FaultFileSystem fs;
    auto rows = read_metadata_batch(fs, root.path(), EntityKind::kNoun, c.ids);
    ASSERT_FALSE(rows.is_ok());
    EXPECT_EQ(rows.error().kind(), CanonicalReaderErrorCode::kInvalidArgument);
    EXPECT_EQ(rows.error().detail(), c.message);
    // Only the ids before the refused one were opened (two copies each).
    EXPECT_EQ(fs.calls(durable::FaultOp::kOpen), 2u * c.read_before);
  }

  // A damaged compressed copy beside a good plain one is passed over; alone
  // it fails the batch, before a later refusal is looked at.
  tavrin::testing::write_file(dir + "/metadata.json.gz", "damaged");
  auto rows = read_metadata_batch(durable::posix_file_system(), root.path(),
                                  EntityKind::kNoun, {"a"});
  ASSERT_TRUE(rows.is_ok());
  EXPECT_EQ((*rows)[0].record_text, "{}");
  std::filesystem::remove(dir + "/metadata.json");
  // b has no record, which is no failure, so the read goes on to a and stops there. The empty id
  // would be an invalid argument, but the torn record comes first in the request and decides the
  // error.
  rows = read_metadata_batch(durable::posix_file_system(), root.path(),
                             EntityKind::kNoun, {"b", "a", ""});
  ASSERT_FALSE(rows.is_ok());
  EXPECT_EQ(rows.error().kind(), CanonicalReaderErrorCode::kTornRecord);
  // A failed batch offers no cursor to continue from.
  EXPECT_FALSE(rows.error().resume_cursor());
}

TEST(MetadataBatch, RecordKinds) {
  EXPECT_EQ(*parse_record_kind("noun"), EntityKind::kNoun);
  EXPECT_EQ(*parse_record_kind("verb"), EntityKind::kVerb);
  // The match is exact: neither a capital letter nor a plural is accepted.
  for (const char* bad : {"Noun", "edge", "", "nouns"}) {
    auto kind = parse_record_kind(bad);
    ASSERT_FALSE(kind.is_ok());
    EXPECT_EQ(kind.error().message(),
              std::string("CanonicalReaderError: INVALID_ARGUMENT: kind must "
                          "be 'noun' or 'verb', got '") +
                  bad + "'");
  }
}

}  // namespace metadata_batch_test
}  // namespace
}  // namespace tavrin::canonical
