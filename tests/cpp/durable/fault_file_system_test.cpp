// The power-cut model of the fault-injecting file system: what a cut leaves
// of files, names and mapped pages, and that nothing from before it writes
// on.
#include "durable/fault_file_system.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace fault_file_system_test {

using ::tavrin::testing::TempDir;
using Contents = std::map<std::string, std::optional<std::string>>;

// The view borrows from `text`. Passing a temporary is fine within a single call, since it lives
// until the end of the full expression, but the span must not be stored.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Reads around the wrapper, so it shows the disk even while the wrapper's power is off. A missing
// file gives nullopt, as does a failed read, while an existing empty file gives an empty string.
std::optional<std::string> contents(const std::string& path) {
  auto info = posix_file_system().stat(path);
  if (!info || !info->exists) return std::nullopt;
  auto text = read_file(posix_file_system(), path);
  return text ? std::optional(*text) : std::nullopt;
}

// Also goes around the wrapper. The tests call it before they create one, so this content counts
// as already durable.
void write_plain(const std::string& path, const std::string& text) {
  ASSERT_OK(replace_file_atomically(posix_file_system(), path, bytes_of(text)));
}

// Writes `text` at 0 through `fs`, syncing the data when asked.
void write_through(FaultFileSystem& fs, const std::string& path,
                   const std::string& text, bool sync_data, OpenMode mode) {
  // Setting the length to 0 first keeps the tail of a longer old text from remaining. The
  // directory is never synced here; a case that needs the name to be durable does so itself.
  auto file = fs.open(path, mode);
  ASSERT_OK(file);
  ASSERT_OK((*file)->set_length(0));
  ASSERT_OK((*file)->write_at(0, bytes_of(text)));
  if (sync_data) ASSERT_OK((*file)->sync());
}

// The sync ranges and the expected file images below are all built in this unit.
constexpr size_t kPage = 4096;

// A file opened through `fs` with `pages` pages allocated and mapped for
// writing; map is null when a step failed (the failure is reported).
struct MappedPages {
  // Members are destroyed in reverse order, so the mapping is released before the file it came
  // from.
  std::unique_ptr<File> file;
  std::unique_ptr<MappedRegion> map;
};
// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// Callers therefore have to check the map before touching it.
MappedPages map_pages(FaultFileSystem& fs, const std::string& path,
                      OpenMode mode, size_t pages) {
  MappedPages out;
  auto file = fs.open(path, mode);
  EXPECT_TRUE(file.is_ok());
  if (!file.is_ok()) return out;
  out.file = std::move(*file);
  // The file has to reach its full size before the pages are written, since storing to mapped
  // pages past the end of a file raises SIGBUS.
  EXPECT_TRUE(out.file->allocate(pages * kPage).is_ok());
  auto map = out.file->map(0, pages * kPage, /*writable=*/true);
  EXPECT_TRUE(map.is_ok());
  if (map.is_ok()) out.map = std::move(*map);
  return out;
}

TEST(FaultFileSystemPowerCut, FilesAndNamesKeepOnlyWhatWasSynced) {
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&, const TempDir&)> run;
    // Lists only the names worth checking in each case; nullopt means that no such file may be
    // left.
    Contents after;  // "old" was in place, synced, before the wrapper
  };
  constexpr auto kCreate = OpenMode::kCreateExclusive;
  constexpr auto kOpen = OpenMode::kReadWrite;
  const Case cases[] = {
      {"unsynced overwrite",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("old"), "new", false, kOpen);
       },
       {{"old", "old"}}},
      {"synced overwrite",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("old"), "newer", true, kOpen);
       },
       {{"old", "newer"}}},
      {"new file, data synced, directory not",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("a"), "a", true, kCreate);
       },
       {{"a", std::nullopt}}},
      {"new file, directory synced, data not",
       [&](auto& fs, auto& d) {
         // The directory sync saves the name and not the contents, so the file comes back but
         // empty.
         write_through(fs, d.file("a"), "a", false, kCreate);
         ASSERT_OK(fs.sync_dir(d.path()));
       },
       {{"a", ""}}},
      {"new file, both synced, then unsynced growth",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("a"), "a", true, kCreate);
         ASSERT_OK(fs.sync_dir(d.path()));
         auto f = fs.open(d.file("a"), kOpen);
         ASSERT_OK(f);
         // Adds two bytes behind the synced one. Both the bytes and the new length are lost,
         // leaving "a".
         ASSERT_OK((*f)->write_at(1, bytes_of("bc")));
       },
       {{"a", "a"}}},
      {"rename over, directory not synced",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("a"), "a", true, kCreate);
         // The data of "a" was synced, but no directory sync ever covered its name or the rename,
         // so the old file returns and "a" is gone.
         ASSERT_OK(fs.rename(d.file("a"), d.file("old")));
       },
       {{"old", "old"}, {"a", std::nullopt}}},
      {"rename over, directory synced",
       [&](auto& fs, auto& d) {
         write_through(fs, d.file("a"), "a", true, kCreate);
         ASSERT_OK(fs.rename(d.file("a"), d.file("old")));
         // The trailing slash is deliberate in its effect: the path must still be matched to the
         // same directory as the one without it.
         ASSERT_OK(fs.sync_dir(d.path() + "/"));
       },
       {{"old", "a"}, {"a", std::nullopt}}},
      {"rename of an old file, then written",
       [&](auto& fs, auto& d) {
         ASSERT_OK(fs.rename(d.file("old"), d.file("b")));
         ASSERT_OK(fs.sync_dir(d.path()));
         // The rename is durable and this write is not, so the new name holds the last synced
         // bytes of the file that was moved.
         write_through(fs, d.file("b"), "b", false, kOpen);
       },
       {{"old", std::nullopt}, {"b", "old"}}},
      {"remove, directory not synced",
       [&](auto& fs, auto& d) { ASSERT_OK(fs.remove(d.file("old"))); },
       {{"old", "old"}}},
      {"remove, directory synced",
       [&](auto& fs, auto& d) {
         ASSERT_OK(fs.remove(d.file("old")));
         ASSERT_OK(fs.sync_dir(d.path()));
       },
       {{"old", std::nullopt}}},
      {"atomic replace",
       [&](auto& fs, auto& d) {
         // No sync follows here, so the helper itself has to make both data and rename durable,
         // and its temporary name must not remain.
         ASSERT_OK(replace_file_atomically(fs, d.file("old"), bytes_of("r")));
       },
       {{"old", "r"}, {"old.tmp", std::nullopt}}},
      {"a directory sync elsewhere",
       [&](auto& fs, auto& d) {
         ASSERT_OK(fs.create_dir(d.file("sub"), false));
         write_through(fs, d.file("a"), "a", true, kCreate);
         // Syncing a subdirectory does nothing for names in its parent, so "a" is lost.
         ASSERT_OK(fs.sync_dir(d.file("sub")));
       },
       {{"a", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_plain(dir.file("old"), "old");
    FaultFileSystem fs;
    fs.enable_power_cuts();
    c.run(fs, dir);
    // A failed ASSERT inside a case's lambda leaves only that lambda, so the failure has to be
    // checked here to stop the test.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_OK(fs.power_cut());
    for (const auto& [name, want] : c.after)
      EXPECT_EQ(contents(dir.file(name)), want) << name;
  }
}

TEST(FaultFileSystemPowerCut, MappedPagesSurviveOnlyWhereSynced) {
  TempDir dir;
  const std::string path = dir.file("m");
  FaultFileSystem fs;
  fs.enable_power_cuts();
  auto [file, map] = map_pages(fs, path, OpenMode::kCreateExclusive, 4);
  ASSERT_TRUE(map);
  // Makes the name of the newly created file durable; without this the cut would remove it along
  // with its pages.
  ASSERT_OK(fs.sync_dir(dir.path()));
  std::byte* data = map->data();
  for (size_t i = 0; i < 4 * kPage; ++i) data[i] = std::byte{0x11};
  // Synced: 10 bytes in page 1, which the kernel writes as a whole page.
  ASSERT_OK(map->sync(kPage + 100, 10));
  // Page 1 is overwritten in memory after its sync and not synced again, so the cut must bring
  // back 0x11, the state at its last sync.
  for (size_t i = 0; i < 4 * kPage; ++i) data[i] = std::byte{0x22};
  ASSERT_OK(map->sync(3 * kPage, 1));  // the whole last page

  ASSERT_OK(fs.power_cut());
  const auto left = contents(path);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 4 * kPage);  // msync made the length durable
  // Pages 0 and 2 were never synced and return as the zeros they held after allocation.
  const std::string want =
      std::string(kPage, '\0') + std::string(kPage, '\x11') +
      std::string(kPage, '\0') + std::string(kPage, '\x22');
  EXPECT_TRUE(*left == want);

  // Nothing from before the cut reaches the disk, and the power stays off.
  EXPECT_EQ(file->write_at(0, bytes_of("x")).os_error(), EIO);
  EXPECT_EQ(map->sync(0, kPage).os_error(), EIO);
  EXPECT_EQ(fs.stat(path).error().os_error(), EIO);
  data[0] = std::byte{0x33};  // into the detached old file
  EXPECT_EQ(contents(path), want);
  // Power only helps handles opened from now on: the old file keeps failing with EIO, while a new
  // open can write and sync.
  fs.power_on();
  EXPECT_EQ(file->sync().os_error(), EIO);
  auto again = fs.open(path, OpenMode::kReadWrite);
  ASSERT_OK(again);
  ASSERT_OK((*again)->write_at(0, bytes_of("y")));
  ASSERT_OK((*again)->sync());
  ASSERT_OK(fs.power_cut());
  // The explicit length of 2 is needed because the zero byte would otherwise end the literal. That
  // byte shows the rest of page 0 unchanged.
  EXPECT_EQ(contents(path)->substr(0, 2), std::string("y\0", 2));
}

// Each round writes and syncs one letter at a time. With nth = 3 the first two syncs succeed and
// the third fails, so `synced` is 2 and the disk holds "ab".
TEST(FaultFileSystemPowerCut, ArmedCutFailsTheChosenSyncAndKeepsTheOnesBefore) {
  TempDir dir;
  const std::string path = dir.file("f");
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    write_plain(path, "");
    FaultFileSystem fs;
    fs.enable_power_cuts();
    fs.power_cut_before_sync(nth);
    auto file = fs.open(path, OpenMode::kReadWrite);
    ASSERT_OK(file);
    int synced = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK((*file)->write_at(i, bytes_of(std::string(1, 'a' + i))));
      if (!(*file)->sync().is_ok()) break;
      ++synced;
    }
    EXPECT_EQ(synced, nth - 1);
    EXPECT_TRUE(fs.powered_off());
    EXPECT_EQ(contents(path), std::string("abcd").substr(0, synced));
  }
}

TEST(FaultFileSystemPowerCut, WritebackKeepsWholeUnsyncedPagesOrNone) {
  TempDir dir;
  const std::string path = dir.file("w");
  constexpr size_t kPages = 64;
  write_plain(path, std::string(kPages * kPage, 'o'));
  FaultFileSystem fs;
  fs.enable_power_cuts();
  auto file = fs.open(path, OpenMode::kReadWrite);
  ASSERT_OK(file);
  ASSERT_OK((*file)->write_at(0, bytes_of(std::string(kPages * kPage, 'n'))));
  // Extends the file past its durable length without a sync, so this text must vanish whichever
  // pages are kept.
  ASSERT_OK((*file)->write_at(kPages * kPage, bytes_of("beyond")));
  // Given a seed, the cut keeps some of the unsynced pages, as a kernel may have written them back
  // by itself.
  ASSERT_OK(fs.power_cut(/*writeback_seed=*/7));
  const auto left = contents(path);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), kPages * kPage);  // the length was never synced
  size_t kept = 0;
  // A page may be old or new but never a mixture, so each is compared as a whole.
  for (size_t p = 0; p < kPages; ++p) {
    const std::string page = left->substr(p * kPage, kPage);
    const bool is_new = page == std::string(kPage, 'n');
    EXPECT_TRUE(is_new || page == std::string(kPage, 'o')) << "page " << p;
    kept += is_new;
  }
  // Both bounds are strict, so the seed has to yield a real mixture; a different way of choosing
  // pages might need another seed.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kPages);
}

// A cut in the middle of a sync keeps exactly the chosen subset of the
// pages written since their last sync, wherever the sync's range lies; a
// kept page past the durable length brings the new length with it.
TEST(FaultFileSystemPowerCut, CutDuringSyncKeepsTheChosenDirtyPages) {
  TempDir dir;
  const std::string path = dir.file("t");
  // Durable: 3 pages of 'o'. Then pages 0 and 2 are rewritten and a fourth
  // page is added, all through the mapping; page 1 stays as it was.
  for (uint64_t kept = 0; kept < 8; ++kept) {
    SCOPED_TRACE("kept mask " + std::to_string(kept));
    write_plain(path, std::string(3 * kPage, 'o'));
    FaultFileSystem fs;
    fs.enable_power_cuts();
    // Needed for the count that dirty_pages_at_calls returns after the cut.
    fs.note_dirty_pages();
    auto [file, map] = map_pages(fs, path, OpenMode::kReadWrite, 4);
    ASSERT_TRUE(map);
    std::byte* data = map->data();
    std::memset(data, 'a', kPage);
    std::memset(data + 2 * kPage, 'c', kPage);
    std::memset(data + 3 * kPage, 'd', kPage);
    // Bits of the mask number the dirty pages in order and not the pages of the file: bits 0, 1
    // and 2 stand for pages 0, 2 and 3. A mask of 5 thus keeps pages 0 and 3 and leaves 'a', 'o',
    // 'o', 'd'.
    fs.power_cut_during_sync(1, kept);
    EXPECT_EQ(map->sync(0, 1).os_error(), EIO);  // covers page 0 only
    EXPECT_TRUE(fs.powered_off());
    // One sync was attempted with three pages dirty at that moment. Page 1 was not written, and
    // pages outside the synced range count as well.
    EXPECT_EQ(fs.dirty_pages_at_calls(), std::vector<uint64_t>{3});

    const auto left = contents(path);
    ASSERT_TRUE(left.has_value());
    std::string want = std::string(kPage, kept & 1 ? 'a' : 'o') +
                       std::string(kPage, 'o') +
                       std::string(kPage, kept & 2 ? 'c' : 'o');
    // Without this page the file falls back to three pages, although it had been allocated with
    // four.
    if (kept & 4) want += std::string(kPage, 'd');
    // Compares with == and prints only the length, which keeps several pages of content out of a
    // failure message.
    EXPECT_TRUE(*left == want) << "length " << left->size();
  }
}

}  // namespace fault_file_system_test
}  // namespace
}  // namespace tavrin::durable
