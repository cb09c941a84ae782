// The directory lock of a store, and the seam's refusal of paths with NUL.
#include "durable/store_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace store_lock_test {

using ::tavrin::testing::TempDir;

template <class R>
Status status_of(const R& r) {
  return r.is_ok() ? Status::ok() : r.error();
}

TEST(StoreLock, ASecondLockOfTheDirectoryIsRefusedUntilTheFirstGoes) {
  TempDir tmp;
  const std::string dir = tmp.file("a/store");  // created with its parent
  auto first = lock_store_directory(posix_file_system(), dir);
  ASSERT_OK(first);
  auto second = lock_store_directory(posix_file_system(), dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error(), EWOULDBLOCK);
  EXPECT_EQ(second.error().message(),
            "store directory " + dir +
                " is locked by another opener (one writer per store)");

  // Another path to the same directory is the same lock.
  auto other = lock_store_directory(posix_file_system(), tmp.file("a/./store"));
  ASSERT_FALSE(other);
  EXPECT_EQ((*first)->id(), posix_file_system().stat(dir)->id);

  first->reset();  // released
  EXPECT_OK(lock_store_directory(posix_file_system(), dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no lock file is added";
}

// A child process holds the lock until it is killed.
TEST(StoreLock, AnotherProcessHoldingTheDirectoryRefusesThisOne) {
  TempDir tmp;
  const std::string dir = tmp.file("store");
  testing::CrashChild child([&](testing::CrashChild::Reporter& reporter) {
    auto lock = lock_store_directory(posix_file_system(), dir);
    (void)reporter.send(lock ? 'y' : 'n');
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.started());
  char c = 0;
  ASSERT_TRUE(child.receive(&c));
  ASSERT_EQ(c, 'y');

  auto refused = lock_store_directory(posix_file_system(), dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EWOULDBLOCK);

  EXPECT_TRUE(child.kill_and_wait().killed());
  EXPECT_OK(lock_store_directory(posix_file_system(), dir));
}

// Every call of the seam refuses a path that holds a NUL, and nothing is
// made at the path cut at the NUL.
TEST(FileLock, CreatedWhenMissingAndHeldUntilReleased) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  const std::string path = tmp.file("log.lock");
  auto first = fs.lock_file(path);
  ASSERT_OK(first);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  auto second = fs.lock_file(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error(), EWOULDBLOCK);
  first->reset();
  EXPECT_OK(fs.lock_file(path));
  // Not through a symbolic link, and not on a directory.
  std::filesystem::create_symlink(path, tmp.file("link"));
  EXPECT_FALSE(fs.lock_file(tmp.file("link")));
  EXPECT_FALSE(fs.lock_file(tmp.path()));
}

TEST(PosixFileSystem, PathsWithANulAreRefusedBeforeTheSystemSeesThem) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  const std::string cut = tmp.file("u2i");
  const std::string bad = cut + std::string("\0junk", 5);
  std::filesystem::create_directory(tmp.file("existing"));
  const std::string bad_existing = tmp.file("existing") + std::string("\0x", 2);

  struct Case {
    const char* name;
    Status status;
  };
  const Case cases[] = {
      {"open", status_of(fs.open(bad, OpenMode::kCreateOrOpen))},
      {"stat", status_of(fs.stat(bad_existing))},
      {"create_dir", fs.create_dir(bad, /*parents=*/true)},
      {"remove", fs.remove(bad_existing)},
      {"rename", fs.rename(tmp.file("existing"), bad)},
      {"sync_dir", fs.sync_dir(bad_existing)},
      {"list_dir", status_of(fs.list_dir(bad_existing))},
      {"lock_dir", status_of(fs.lock_dir(bad_existing))},
      {"lock_file", status_of(fs.lock_file(bad))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.is_ok()) << c.name;
    EXPECT_EQ(c.status.os_error(), EINVAL) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("existing")));
}

}  // namespace store_lock_test
}  // namespace
}  // namespace tavrin::durable
