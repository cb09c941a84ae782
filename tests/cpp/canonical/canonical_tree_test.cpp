/*
 * Checks the counting of shard directories and the spelling of their names. The counting tests
 * fill a temporary directory and list it through the real file system or one with an injected
 * fault, which separates an absent directory, counted as zero, from one that cannot be listed,
 * which is an error.
 */
#include "canonical/canonical_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "durable/fault_file_system.h"
#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace canonical_tree_test {

using tavrin::testing::TempDir;

TEST(CountShardDirs, TwoHexDigitDirectoriesOfEitherCaseOnly) {
  TempDir dir;
  // These three are the whole expected count. 0a and 0A are separate entries only where the file
  // system distinguishes case.
  for (const char* shard : {"0a", "0A", "ff"})
    tavrin::testing::make_dir(dir.file(shard));
  tavrin::testing::write_file(dir.file("0b"), "a file");
  tavrin::testing::make_dir(dir.file("0g"));
  tavrin::testing::make_dir(dir.file("abc"));
  tavrin::testing::make_dir(dir.file("x/0c"));
  // The link has a valid shard name and leads to a directory, yet it is not counted: the total
  // stays at 3.
  std::filesystem::create_directory_symlink(dir.file("x/0c"), dir.file("0c"));
  auto n = count_shard_dirs(durable::posix_file_system(), dir.path());
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(*n, 3u);

  n = count_shard_dirs(durable::posix_file_system(), dir.file("missing"));
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(*n, 0u);
}

TEST(CountShardDirs, AListingFailureOtherThanAbsenceIsAnIoFault) {
  TempDir dir;
  tavrin::testing::write_file(dir.file("nouns"), "not a directory");
  auto n = count_shard_dirs(durable::posix_file_system(), dir.file("nouns"));
  ASSERT_FALSE(n.is_ok());
  EXPECT_EQ(n.error().kind(), CanonicalReaderErrorCode::kIoFault);
  EXPECT_EQ(n.error().detail(), dir.file("nouns") +
                                     " (not a directory): Not a directory (os "
                                     "error 20)");

  durable::FaultFileSystem fs;
  // The directory made next is an ordinary one, so the permission error can come only from this
  // injected fault.
  fs.fail(durable::FaultOp::kListDir, "verbs", 1, EACCES);
  tavrin::testing::make_dir(dir.file("verbs"));
  n = count_shard_dirs(fs, dir.file("verbs"));
  ASSERT_FALSE(n.is_ok());
  EXPECT_EQ(n.error().message(),
            "CanonicalReaderError: IO_FAULT: " + dir.file("verbs") +
                " (permission denied): Permission denied (os error 13)");
}

TEST(ShardDirName, TwoLowerCaseDigits) {
  EXPECT_EQ(shard_dir_name(0), "00");
  EXPECT_EQ(shard_dir_name(10), "0a");
  EXPECT_EQ(shard_dir_name(255), "ff");
}

}  // namespace canonical_tree_test
}  // namespace
}  // namespace tavrin::canonical
