// Id-store file names, quarantine names and int values.
#include "durable/shadow_store/store_files.h"
#include "id_mapping/id_stores.h"

#include <cerrno>
#include <fstream>

#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_files_test {

using ::tavrin::testing::TempDir;

durable::FileSystem& fs() { return durable::posix_file_system(); }

// Creates the file, or empties an existing one, before writing the text.
void touch(const std::string& path, const std::string& text = "") {
  std::ofstream(path, std::ios::binary) << text;
}

// A delta's number is one above that of its base: a new store starts with base 0 and delta 1, and
// compaction at generation 6 makes base 7 and delta 8.
TEST(IdStoreFiles, Names) {
  EXPECT_EQ(new_store_base_name(kUuidToIntBaseExtension), "base-0.mkv");
  EXPECT_EQ(new_store_base_name(kIntToUuidBaseExtension), "base-0.bin");
  EXPECT_EQ(new_store_delta_name(), "delta-1.log");
  EXPECT_EQ(compaction_base_name(6, kUuidToIntBaseExtension), "base-7.mkv");
  EXPECT_EQ(compaction_delta_name(6), "delta-8.log");
  // The largest number must be printed in full, without wrapping or turning negative.
  EXPECT_EQ(store_file_name("base", UINT64_MAX, "bin"),
            "base-18446744073709551615.bin");
}

TEST(QuarantineTornArtifact, TakesTheFirstFreeNumberedName) {
  TempDir dir;
  const std::string path = dir.file("base-0.mkv");
  const std::string stem = path + ".torn-1234";
  touch(path, "torn bytes");
  auto first = quarantine_torn_artifact_at(fs(), path, 1234);
  ASSERT_OK(first);
  EXPECT_EQ(*first, stem);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Same millisecond again: -1, then -2 ...
  for (int i = 1; i <= 3; ++i) {
    // The previous call moved the file away, so each round needs a new one at the same path.
    touch(path);
    auto next = quarantine_torn_artifact_at(fs(), path, 1234);
    ASSERT_OK(next);
    EXPECT_EQ(*next, stem + "-" + std::to_string(i));
  }
  // The first quarantined file must still have its content, which shows that the later moves did
  // not overwrite it.
  std::ifstream in(stem);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "torn bytes");
}

TEST(QuarantineTornArtifact, UsesTheLastFreeNameAndFailsWhenAllAreTaken) {
  TempDir dir;
  const std::string path = dir.file("base-0.bin");
  const std::string stem = path + ".torn-9";
  // The plain stem and the suffixes 1 to 1022 occupy 1023 of the 1024 names, leaving only -1023
  // free.
  touch(stem);
  for (int i = 1; i <= 1022; ++i) touch(stem + "-" + std::to_string(i));
  touch(path);
  auto last = quarantine_torn_artifact_at(fs(), path, 9);
  ASSERT_OK(last);
  EXPECT_EQ(*last, stem + "-1023");

  // The call above used the last name, so this one must fail with EEXIST and leave the file where
  // it was.
  touch(path);
  auto none = quarantine_torn_artifact_at(fs(), path, 9);
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.error().os_error(), EEXIST);
  EXPECT_EQ(none.error().message(),
            "quarantine_torn_artifact: 1024 quarantine names already taken "
            "for " +
                path);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(QuarantineTornArtifact, RefusesAPathWithoutAUtf8FileName) {
  TempDir dir;
  // The first two paths do not end in a file name, and the byte 0xFF never occurs in valid UTF-8.
  // None of these names was created as a file, so EINVAL has to come from the check of the name.
  for (std::string path : {dir.path() + "/..", std::string("/"),
                           dir.path() + "/bad\xFF"
                                        "name"}) {
    auto r = quarantine_torn_artifact_at(fs(), path, 1);
    ASSERT_FALSE(r.is_ok()) << path;
    EXPECT_EQ(r.error().os_error(), EINVAL);
    EXPECT_EQ(r.error().message(), "quarantine_torn_artifact: path " + path +
                                       " has no utf-8 file name");
  }
}

TEST(QuarantineTornArtifact, ReadsTheClock) {
  TempDir dir;
  const std::string path = dir.file("f");
  touch(path);
  auto moved = quarantine_torn_artifact(fs(), path);
  ASSERT_OK(moved);
  const std::string prefix = path + ".torn-";
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  ASSERT_EQ(moved->rfind(prefix, 0), 0u);
  // The directory is new, so no name is taken and the rest is the bare time without a "-1" suffix.
  const uint64_t ms = std::stoull(moved->substr(prefix.size()));
  EXPECT_GT(ms, 1600000000000u);  // after September 2020
}

TEST(DecodeIntValue, WidthAndShortValues) {
  // Lowest byte first, the two halves are 1 and 2: the wide read gives 2 * 2^32 + 1 = 8589934593,
  // and the narrow read takes only the first four bytes.
  const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(decode_int_value(true, bytes), 8589934593u);
  EXPECT_EQ(decode_int_value(false, bytes), 1u);
  // The ninth byte lies beyond both widths and must not affect the result.
  const uint8_t max[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9};
  EXPECT_EQ(decode_int_value(true, max), UINT64_MAX);
  EXPECT_EQ(decode_int_value(false, max), 0xFFFFFFFFu);
  // Shorter than the width: only the bytes present are read.
  EXPECT_EQ(decode_int_value(true, std::span(bytes, 4)), 1u);
  // Absent bytes count as zero, so two bytes of 0xFF give 0xFFFF and an empty value gives 0.
  EXPECT_EQ(decode_int_value(false, std::span(max, 2)), 0xFFFFu);
  EXPECT_EQ(decode_int_value(true, {}), 0u);
}

}  // namespace id_store_files_test
}  // namespace
}  // namespace tavrin::id_mapping
