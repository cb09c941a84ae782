/*
 * Exercises the file layer on real files, through the POSIX implementation and, where a failure or
 * the base-class behaviour is wanted, through a FaultFileSystem. Calls return a result holding
 * either a value or an error, so a test checks for success before dereferencing, or reads the
 * error's number, code or message. Fixtures are often written with replace_file_atomically and
 * read back with read_file, so a break in either shows up in several tests. Tests that write use a
 * TempDir of their own and share no files.
 */
#include "durable/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace file_system_test {

using testing::TempDir;

// Returns a view, not a copy, so the string must outlive the span. The length comes from the view,
// so NUL bytes inside the text are kept.
std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

TEST(FileSystem, IoErrorsCarryTheSystemTextAndNumber) {
  auto file =
      posix_file_system().open("/nonexistent-dir/x", OpenMode::kReadOnly);
  ASSERT_FALSE(file.is_ok());
  EXPECT_EQ(file.error().os_error(), ENOENT);
  // The message is the system's text followed by the number, so this line depends on the
  // platform's wording and on ENOENT being 2.
  EXPECT_EQ(file.error().message(), "No such file or directory (os error 2)");
}

TEST(FileSystem, CreateExclusiveRefusesAnExistingFile) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  ASSERT_OK(fs.open(dir.file("a"), OpenMode::kCreateExclusive));
  auto again = fs.open(dir.file("a"), OpenMode::kCreateExclusive);
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.error().os_error(), EEXIST);
}

TEST(FileSystem, ReplaceAtomicallyLeavesOnlyTheTarget) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  const std::string target = dir.file("head");
  ASSERT_OK(replace_file_atomically(fs, target, bytes_of("one\n")));
  // The second call finds the target already there, which covers replacement as well as creation.
  ASSERT_OK(replace_file_atomically(fs, target, bytes_of("two\n")));
  EXPECT_EQ(*read_file(fs, target), "two\n");
  auto names = fs.list_dir(dir.path());
  ASSERT_OK(names);
  // One entry means just the target: a temporary sibling left by either call would make the count
  // 2.
  EXPECT_EQ(names->size(), 1u);
}

TEST(FileSystem, FailedReplaceKeepsTheOldTargetAndNoTemp) {
  TempDir dir;
  FaultFileSystem fs;
  const std::string target = dir.file("head");
  ASSERT_OK(replace_file_atomically(fs, target, bytes_of("old\n")));
  // Armed only after the first replace has gone through, so there is old content to lose. A failed
  // sync has to stop the replacement before the new bytes take over the target's name.
  fs.fail(FaultOp::kFileSync, "head");
  EXPECT_FALSE(replace_file_atomically(fs, target, bytes_of("new\n")).is_ok());
  EXPECT_EQ(*read_file(fs, target), "old\n");
  // Calling stat on a missing path succeeds with exists set to false, which is why the result is
  // dereferenced without a check.
  EXPECT_FALSE(fs.stat(target + ".tmp")->exists);
}

TEST(FileSystem, MappedWritesReachTheFile) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  auto file = fs.open(dir.file("m"), OpenMode::kCreateOrOpen);
  ASSERT_OK(file);
  // The length is set before mapping because touching mapped pages that lie wholly beyond the end
  // of a file raises SIGBUS.
  ASSERT_OK((*file)->set_length(8192));
  auto region = (*file)->map(0, 8192, true);
  ASSERT_OK(region);
  // With 4096-byte pages, offset 5000 is 904 bytes into the second page. The sync below therefore
  // starts at an unaligned offset, which msync itself would not accept.
  std::memcpy((*region)->data() + 5000, "abc", 3);
  ASSERT_OK((*region)->sync(5000, 3));
  std::byte out[3];
  // Reads through the file handle rather than the mapping, so the bytes must have reached the
  // file.
  ASSERT_OK((*file)->read_at(5000, out));
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
}

TEST(FileSystem, NoFollowModesRefuseAFinalSymbolicLink) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  const std::string target = dir.file("target");
  ASSERT_OK(replace_file_atomically(fs, target, bytes_of("data")));
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Pairs each following mode with its no-follow twin; `follows` is also the expected success of
  // opening the link.
  const struct {
    OpenMode mode;
    bool follows;
  } cases[] = {
      {OpenMode::kReadWrite, true},
      {OpenMode::kReadWriteNoFollow, false},
      {OpenMode::kCreateOrOpen, true},
      {OpenMode::kCreateOrOpenNoFollow, false},
  };
  for (const auto& c : cases) {
    auto file = fs.open(link, c.mode);
    EXPECT_EQ(file.is_ok(), c.follows) << static_cast<int>(c.mode);
    // The error exists only when the open was refused. ELOOP is what open reports for a final
    // symbolic link under O_NOFOLLOW.
    if (!file) {
      EXPECT_EQ(file.error().os_error(), ELOOP);
    }
  }
  // Without a link they open (and create) as their plain twins do.
  auto plain = fs.open(target, OpenMode::kReadWriteNoFollow);
  ASSERT_OK(plain);
  // Size 4 is the length of "data": opening an existing file in this mode does not truncate it.
  EXPECT_EQ(*(*plain)->size(), 4u);
  auto created = fs.open(dir.file("new"), OpenMode::kCreateOrOpenNoFollow);
  ASSERT_OK(created);
  EXPECT_TRUE(fs.stat(dir.file("new"))->exists);
  // Only the create variant makes a missing file; this mode leaves it an error.
  EXPECT_FALSE(fs.open(dir.file("missing"), OpenMode::kReadWriteNoFollow));
}

TEST(FileSystem, ReadFileReadsToTheEndWhateverTheReportedSize) {
  // /proc files report a size of 0.
  auto text = read_file(posix_file_system(), "/proc/self/stat");
  ASSERT_OK(text);
  EXPECT_GT(text->size(), 10u);
  TempDir dir;
  // Long enough that a reader stopping after a single 4096-byte buffer would come back short.
  std::string big(10000, 'x');
  ASSERT_OK(replace_file_atomically(posix_file_system(), dir.file("big"),
                                    bytes_of(big)));
  EXPECT_EQ(*read_file(posix_file_system(), dir.file("big")), big);
}

TEST(FileSystem, PathHelpers) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  // A bare name has the parent ".", a child of the root keeps "/", and a trailing slash is
  // ignored, so "a/b/" splits into "a" and "b".
  for (const Case& c : {Case{"a/b/c", "a/b", "c"}, Case{"/x", "/", "x"},
                        Case{"name", ".", "name"}, Case{"a/b/", "a", "b"}}) {
    EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  EXPECT_EQ(*checked_path_join("a", "b:c d"), "a/b:c d");
  // The explicit length 3 in the last entry matters: built from a plain C string, the view would
  // stop at the NUL and become "a", a valid name.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("x/y"), std::string_view("/"),
        std::string_view("a\0b", 3)}) {
    auto joined = checked_path_join("a", bad);
    ASSERT_FALSE(joined.is_ok()) << bad;
    EXPECT_EQ(joined.error().code(), StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(checked_path_join("a", "..").error().message(),
            "path component \"..\" is not a single file name");
}

TEST(FileSystem, ListingWithKindsSeesLinksUnfollowed) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  ASSERT_OK(fs.create_dir(dir.file("d"), false));
  ASSERT_OK(replace_file_atomically(fs, dir.file("f"), bytes_of("x")));
  // The link points at a directory, so a listing that followed it would report kDirectory and fail
  // the comparison.
  ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("p").c_str(), 0644), 0);
  const std::map<std::string, EntryKind> want = {{"d", EntryKind::kDirectory},
                                                 {"f", EntryKind::kRegular},
                                                 {"l", EntryKind::kSymlink},
                                                 {"p", EntryKind::kOther}};
  auto entries = fs.list_dir_entries(dir.path());
  ASSERT_OK(entries);
  // Collected into a map because the comparison must not depend on the order in which the
  // directory is listed.
  std::map<std::string, EntryKind> got;
  for (const DirEntry& e : *entries) got[e.name] = e.kind;
  EXPECT_EQ(got, want);
  // The base implementation (a listing, then lstat) agrees but for the link,
  // which FileInfo cannot tell from other kinds.
  FaultFileSystem fault;
  // The qualified name bypasses virtual dispatch, so this runs the FileSystem version even if the
  // derived class overrides it.
  entries = fault.FileSystem::list_dir_entries(dir.path());
  ASSERT_OK(entries);
  // Without the clear, entries kept from the first listing could satisfy the check on "d" below.
  got.clear();
  for (const DirEntry& e : *entries) got[e.name] = e.kind;
  EXPECT_EQ(got["d"], EntryKind::kDirectory);
  EXPECT_EQ(got["l"], EntryKind::kOther);
  EXPECT_EQ(fs.list_dir_entries(dir.file("f")).error().os_error(), ENOTDIR);
}

TEST(FileSystem, CappedReadsAndRegularFilesThroughLinks) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  ASSERT_OK(replace_file_atomically(fs, dir.file("f"), bytes_of("12345")));
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("p").c_str(), 0644), 0);
  // The cap is inclusive: five bytes pass a cap of 5, while the same file fails a cap of 4 just
  // below. The message names the cap, not the file's size.
  EXPECT_EQ(*read_file(fs, dir.file("l"), OpenMode::kReadOnlyRegularFollow, 5),
            "12345");
  auto over = read_file(fs, dir.file("f"), OpenMode::kReadOnlyRegularFollow, 4);
  ASSERT_FALSE(over.is_ok());
  EXPECT_EQ(over.error().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(over.error().message(), "file is larger than 4 bytes");
  // A FIFO is refused at once, never waited on; a link is refused by the
  // mode that does not follow links.
  EXPECT_EQ(fs.open(dir.file("p"), OpenMode::kReadOnlyRegularFollow)
                .error()
                .os_error(),
            EINVAL);
  EXPECT_EQ(
      fs.open(dir.file("l"), OpenMode::kReadOnlyRegular).error().os_error(),
      ELOOP);
  // /proc files report a size of 0 and are read to their end, or to the cap.
  auto stat = read_file(fs, "/proc/self/stat", OpenMode::kReadOnly, 1 << 20);
  ASSERT_OK(stat);
  EXPECT_GT(stat->size(), 10u);
  // Since the reported size is 0, this fails only if the cap is applied to the bytes actually
  // read.
  EXPECT_FALSE(read_file(fs, "/proc/self/stat", OpenMode::kReadOnly, 3));
}

}  // namespace file_system_test
}  // namespace
}  // namespace tavrin::durable
