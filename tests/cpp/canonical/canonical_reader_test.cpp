/*
 * Checks how CanonicalReader::open judges a storage root on disk and what the opened reader
 * reports. Each test builds a small tree in a temporary directory, opens it through the helper
 * below, then compares either the error kind and detail or the reader's accessors. A root needs an
 * entities directory, the shard counts come from its nouns and verbs directories, and the
 * committed generation comes from a JSON file under _system that may be absent.
 */
#include "canonical/canonical_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace canonical_reader_test {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

ReaderResult<std::unique_ptr<CanonicalReader>> open(const std::string& root) {
  return CanonicalReader::open(durable::posix_file_system(), root);
}

TEST(CanonicalReaderOpen, RootsThatAreNoStorageRoot) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  tavrin::testing::make_dir(dir.file("empty"));
  const struct {
    std::string root;
    std::string message;
  } cases[] = {
      {dir.file("missing"), dir.file("missing") + " does not exist"},
      {dir.file("file"), dir.file("file") + " is not a directory"},
      {dir.file("empty"),
       dir.file("empty") +
           " holds no entities/ tree — not a tavrin FileSystemStorage root"},
  };
  for (const auto& c : cases) {
    auto r = open(c.root);
    ASSERT_FALSE(r.is_ok()) << c.root;
    EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kRootNotAKorvel);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // The name alone is not enough: entities exists now, but as a plain file, and the root is still
  // refused.
  write_file(dir.file("empty/entities"), "a file, not the tree");
  auto r = open(dir.file("empty"));
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kRootNotAKorvel);
}

TEST(CanonicalReaderOpen, LinkedTreesShardCountsAndAFileForAKind) {
  TempDir dir;
  tavrin::testing::make_dir(dir.file("real/nouns/00"));
  tavrin::testing::make_dir(dir.file("real/nouns/1f"));
  tavrin::testing::make_dir(dir.file("real/verbs/ab"));
  tavrin::testing::make_dir(dir.file("root"));
  // The entities tree is reached through a symbolic link, so opening must follow it to find the
  // two noun shards and the one verb shard.
  std::filesystem::create_directory_symlink(dir.file("real"),
                                            dir.file("root/entities"));
  auto r = open(dir.file("root"));
  ASSERT_TRUE(r.is_ok()) << r.error().message();
  EXPECT_EQ((*r)->root(), dir.file("root"));
  EXPECT_EQ((*r)->noun_shard_count(), 2u);
  EXPECT_EQ((*r)->verb_shard_count(), 1u);
  EXPECT_FALSE((*r)->committed_generation());

  // The link still points at real, so the swap is seen through it. A nouns directory that is
  // absent counts as zero shards, but a file in its place cannot be listed and must fail the open.
  std::filesystem::remove_all(dir.file("real/nouns"));
  write_file(dir.file("real/nouns"), "x");
  r = open(dir.file("root"));
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kIoFault);
  // A result of 0 from rfind with start 0 means "starts with". The path in the error is the one
  // through the link, not its target.
  EXPECT_EQ(
      r.error().detail().rfind(dir.file("root/entities/nouns") + " (", 0), 0u)
      << r.error().detail();
}

TEST(CanonicalReaderOpen, CommittedGeneration) {
  // A generation that is not a number is treated as none, without an error. With both copies
  // present the compressed one wins, so 9 is reported and not 8; when it is damaged the plain copy
  // gives 8, and only a damaged copy standing alone fails the open.
  const struct {
    std::optional<std::string> gz;
    std::optional<std::string> plain;
    std::optional<double> generation;
    bool torn;
  } cases[] = {
      {{}, R"({"generation": 7})", 7, false},
      {{}, R"({"generation": -2.5, "other": 1})", -2.5, false},
      {{}, R"({"generation": "7"})", std::nullopt, false},
      {{}, R"([7])", std::nullopt, false},
      {{}, R"({})", std::nullopt, false},
      {tavrin::testing::gzip(R"({"generation": 9})"), R"({"generation": 8})", 9,
       false},
      {"damaged", R"({"generation": 8})", 8, false},
      {"damaged", {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    tavrin::testing::make_dir(dir.file("entities"));
    // Only entities is made beforehand, so a case that writes neither a good copy nor a readable
    // number still has a valid root.
    const std::string path = dir.file("_system/generation.json");
    if (c.gz) write_file(path + ".gz", *c.gz);
    if (c.plain) write_file(path, *c.plain);
    auto r = open(dir.path());
    if (c.torn) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kTornRecord);
      EXPECT_EQ(r.error().detail().rfind(path + ".gz cannot be decoded", 0),
                0u);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    EXPECT_EQ((*r)->committed_generation(), c.generation)
        << c.plain.value_or("");
  }
}

}  // namespace canonical_reader_test
}  // namespace
}  // namespace tavrin::canonical
