// Opening the uuid_to_int store: a new store's files, the head's texts, the
// heal of a torn generation-0 base, and the refusals of states that no power
// cut leaves.
#include <filesystem>

#include "durable/fault_file_system.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_mmap_kv_open_test {

namespace fs = std::filesystem;
using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;

// Opens stores in temporary directories and checks which on-disk states are accepted, healed or
// refused. The open reads the head file, which names the base, the delta log and the generation,
// and then answers from the base with the log's records on top. At generation 0 a torn or missing
// base is rebuilt and the log brings the writes back; at a later generation the base holds
// compacted data, so the same damage refuses the open. Most tests lay out or create a store, close
// it, damage its files and open again, then compare the error text and the directory listing.
ShadowKvResult<std::unique_ptr<ShadowPageMmapKv>> open_at(
    const std::string& dir, durable::FileSystem& fs = real_fs()) {
  return ShadowPageMmapKv::open_or_create(fs, dir, small_geometry());
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sorted because directory iteration has no defined order, and the callers compare with fixed
// lists or pick a name by index.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShadowPageMmapKvOpen, NewStoreGetsHeadBaseAndLogAndReopensThem) {
  TempDir dir;
  // None of these nested directories exists yet, so the open has to create the parents too.
  const std::string store_dir = dir.file("a/b/uuid_to_int");
  {
    auto store = open_at(store_dir);
    ASSERT_OK(store);
    EXPECT_EQ((*store)->current_generation(), 0u);
    EXPECT_EQ((*store)->value_size(), 4u);
    EXPECT_EQ((*store)->delta_bytes(), 4096u);
    EXPECT_EQ((*store)->reserved_bytes_value(), uint64_t{1} << 20);
    ASSERT_OK((*store)->put(uuid(1), value32(1)));
  }
  EXPECT_EQ(read_text(store_dir + "/head"),
            "# tavrin pointer file\nbase=base-0.mkv\ncurrent_generation=0\n"
            "delta=delta-1.log\n");
  // The exact list also shows that writing the head leaves no temporary file behind.
  EXPECT_EQ(entries(store_dir),
            (std::vector<std::string>{"base-0.mkv", "delta-1.log", "head"}));
  EXPECT_EQ(read_text(store_dir + "/base-0.mkv").substr(0, 4), "MKV1");
  // The log file has its full reserved length of 1048576 bytes from the start, while delta_bytes
  // counts just the used part: 4096 when empty, 4148 after the put above.
  EXPECT_EQ(fs::file_size(store_dir + "/delta-1.log"), uint64_t{1} << 20);
  EXPECT_EQ(read_text(store_dir + "/delta-1.log").substr(0, 4), "MKVL");

  auto store = open_at(store_dir);
  ASSERT_OK(store);
  EXPECT_EQ(entries(store_dir),
            (std::vector<std::string>{"base-0.mkv", "delta-1.log", "head"}));
  auto got = (*store)->get(uuid(1));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional<Bytes>(value32(1)));
}

TEST(ShadowPageMmapKvOpen, GeometryIsCheckedBeforeTheDirectoryIsTouched) {
  struct Case {
    // Fields in order: sparse file size, key size, value size, bucket capacity, maximum global
    // depth. Each case spoils one of them and keeps the rest as in small_geometry.
    MmapKvGeometry geometry;
    const char* message;
  };
  const Case cases[] = {
      {{1 << 20, 8, 4, 16, 8},
       "shadow_page_mmap_kv invariant: ShadowPageMmapKv requires key_size = 16 "
       "(UUID fingerprint), got 8"},
      {{1 << 20, 16, 4, 0, 8},
       "shadow_page_mmap_kv base store: invalid file: bucket_capacity must be "
       "in 1..=1024, got 0"},
      {{1 << 20, 16, 4, 16, 33},
       "shadow_page_mmap_kv base store: invalid file: max_global_depth must "
       "be in 1..=32, got 33"},
      {{4096, 16, 4, 16, 8},
       "shadow_page_mmap_kv base store: invalid file: sparse_file_size 4096 "
       "too small (need at least 6016)"},
      {{1 << 20, 16, 9, 16, 8},
       "shadow_page_mmap_kv invariant: val_size 9 does not fit the 8-byte "
       "value field of a delta record"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A path below the temporary directory that does not exist yet, so the check at the end of the
    // loop can tell whether the open created it.
    const std::string store_dir = dir.file("store");
    auto store =
        ShadowPageMmapKv::open_or_create(real_fs(), store_dir, c.geometry);
    ASSERT_FALSE(store.is_ok()) << c.message;
    EXPECT_EQ(store.error().message(), c.message);
    EXPECT_FALSE(fs::exists(store_dir)) << c.message;
  }
}

TEST(ShadowPageMmapKvOpen, GenerationTextsOfTheHead) {
  struct Case {
    const char* text;
    bool opens;
    uint64_t generation;
  };
  // The text must be a whole unsigned 64-bit number: a plus sign is accepted, but a minus sign, an
  // empty text, a trailing space and 2^64, one past the maximum, are refused.
  const Case cases[] = {
      {"+7", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"-1", false, 0},
      {"", false, 0},
      {"18446744073709551616", false, 0},
      {"7 ", false, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_store(dir.path(), 7, {}, {});
    // Replaces just the head of a valid generation 7 store. The maximum value opens beside
    // base-7.mkv, so the generation comes from this text and is not checked against the file
    // names.
    write_head(dir.path(), "base-7.mkv", "delta-8.log", c.text);
    auto store = open_at(dir.path());
    ASSERT_EQ(store.is_ok(), c.opens) << "'" << c.text << "'";
    if (c.opens) {
      EXPECT_EQ((*store)->current_generation(), c.generation);
    } else {
      EXPECT_EQ(store.error().message(),
                "shadow_page_mmap_kv invariant: head missing or unparseable "
                "current_generation");
    }
  }
}

TEST(ShadowPageMmapKvOpen, HeadWithoutDeltaOrGenerationOrWithForeignNames) {
  struct Case {
    const char* head;
    const char* message;
  };
  const Case cases[] = {
      {"base=base-0.mkv\ncurrent_generation=0\n",
       "shadow_page_mmap_kv invariant: head names a base but no delta"},
      {"base=base-0.mkv\ndelta=delta-1.log\n",
       "shadow_page_mmap_kv invariant: head missing or unparseable "
       "current_generation"},
      {"base=../base-0.mkv\ncurrent_generation=0\ndelta=delta-1.log\n",
       "shadow_page_mmap_kv invariant: head names \"../base-0.mkv\", which is "
       "not a file name inside the store directory"},
      {"base=base-0.mkv\ncurrent_generation=0\ndelta=..\n",
       "shadow_page_mmap_kv invariant: head names \"..\", which is not a file "
       "name inside the store directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // No base or log is written. A missing generation 0 base would simply be recreated, so the
    // expected refusals have to come from the head's own text.
    write_text(dir.file("head"),
               std::string("# tavrin pointer file\n") + c.head);
    auto store = open_at(dir.path());
    ASSERT_FALSE(store.is_ok()) << c.head;
    EXPECT_TRUE(has(store.error().message(), c.message))
        << store.error().message();
  }
}

// The five puts live in delta-1.log, so a fresh empty base plus a replay of the log gives every
// value back. The torn file is renamed, not deleted, which keeps it for inspection.
TEST(ShadowPageMmapKvOpen, TornGenerationZeroBaseIsQuarantinedAndRecreated) {
  struct Case {
    const char* name;
    void (*tear)(const std::string& path);
    const char* torn_class;
  };
  const Case cases[] = {
      {"cut below the header",
       [](const std::string& p) { fs::resize_file(p, 100); },
       "truncated-below-header"},
      {"zeroed magic",
       [](const std::string& p) {
         // Opening for both reading and writing keeps the existing content; output mode alone
         // would truncate the file and produce a different kind of damage.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // The explicit length is needed because the literal, taken as a C string, ends at its
         // first byte.
         f.write("\0\0\0\0", 4);
       },
       "zeroed-magic"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      auto store = open_at(dir.path());
      ASSERT_OK(store);
      for (uint32_t n = 0; n < 5; ++n)
        ASSERT_OK((*store)->put(uuid(n), value32(n)));
    }
    c.tear(dir.file("base-0.mkv"));
    ::testing::internal::CaptureStderr();
    auto store = open_at(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_OK(store);
    EXPECT_TRUE(has(err, "[tavrin] uuid_to_int base store " +
                             dir.file("base-0.mkv") + " is TORN at open (" +
                             c.torn_class + ": "))
        << err;
    EXPECT_TRUE(has(err, "Open proceeds (FM3 quarantine-and-heal).")) << err;
    for (uint32_t n = 0; n < 5; ++n) {
      auto got = (*store)->get(uuid(n));
      ASSERT_OK(got);
      EXPECT_EQ(*got, std::optional<Bytes>(value32(n))) << c.name;
    }
    const auto names = entries(dir.path());
    ASSERT_EQ(names.size(), 4u) << c.name;
    // The quarantined name extends base-0.mkv, so it sorts right after it, ahead of delta-1.log
    // and head.
    EXPECT_TRUE(names[1].starts_with("base-0.mkv.torn-")) << names[1];
    EXPECT_EQ(read_text(dir.file("base-0.mkv")).substr(0, 4), "MKV1");
  }
}

// Key 1 exists in the base alone, as the log is empty. Recreating the base here would silently
// lose it, so the open must fail and leave the files under their names.
TEST(ShadowPageMmapKvOpen, TornBaseOfALaterGenerationRefusesTheOpen) {
  TempDir dir;
  write_store(dir.path(), 3, {{1, 1}}, {});
  {
    std::fstream f(dir.file("base-3.mkv"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.write("\0\0\0\0", 4);
  }
  auto store = open_at(dir.path());
  ASSERT_FALSE(store.is_ok());
  const std::string& message = store.error().message();
  EXPECT_TRUE(has(
      message, "shadow_page_mmap_kv base store: torn at open (zeroed-magic)"))
      << message;
  EXPECT_TRUE(has(message, "but " + dir.file("base-3.mkv") +
                               " belongs to compacted generation 3"))
      << message;
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"base-3.mkv", "delta-4.log", "head"}));
}

// Same reasoning as for a torn generation 0 base, but with nothing to quarantine: key 1 is
// replayed from the log into a store with a new base.
TEST(ShadowPageMmapKvOpen, MissingGenerationZeroBaseIsRecreated) {
  TempDir dir;
  {
    auto store = open_at(dir.path());
    ASSERT_OK(store);
    ASSERT_OK((*store)->put(uuid(1), value32(10)));
  }
  fs::remove(dir.file("base-0.mkv"));
  auto store = open_at(dir.path());
  ASSERT_OK(store);
  auto got = (*store)->get(uuid(1));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional<Bytes>(value32(10)));
}

TEST(ShadowPageMmapKvOpen, StatesNoPowerCutLeavesAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    void (*damage)(const TempDir& dir);
    const char* message;
  };
  // In the messages, {dir} stands for the temporary directory, whose path is known at run time. It
  // may appear once per message, as the loop replaces the first one it finds.
  const Case cases[] = {
      {"missing base at generation 2",
       [](const TempDir& d) { fs::remove(d.file("base-2.mkv")); },
       "shadow_page_mmap_kv base store: invalid file: head names base "
       "{dir}/base-2.mkv at generation 2 but the file is missing"},
      {"missing delta log at generation 2",
       [](const TempDir& d) { fs::remove(d.file("delta-3.log")); },
       "shadow_page_mmap_kv invariant: head names delta log {dir}/delta-3.log "
       "at generation 2 but the file is missing and has no archive"},
      {"missing head beside store files",
       [](const TempDir& d) { fs::remove(d.file("head")); },
       "shadow_page_mmap_kv invariant: no head pointer file in {dir}, yet "
       "it holds store files (base-2.mkv, delta-3.log)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_store(dir.path(), 2, {{1, 1}}, {put_record(1, 2, 2)});
    c.damage(dir);
    // Taken after the damage, so the comparison below fails if the refused open recreates, renames
    // or removes a file.
    const auto before = entries(dir.path());
    auto store = open_at(dir.path());
    ASSERT_FALSE(store.is_ok()) << c.name;
    std::string want = c.message;
    want.replace(want.find("{dir}"), 5, dir.path());
    EXPECT_TRUE(has(store.error().message(), want))
        << c.name << ": " << store.error().message();
    EXPECT_EQ(entries(dir.path()), before) << c.name;
  }
}

// Counterpart of the missing head case above: base-x.mkv has no generation number in its name and
// does not count as a store file, so a new store may start here.
TEST(ShadowPageMmapKvOpen, UnrelatedFilesDoNotStopANewStore) {
  TempDir dir;
  write_text(dir.file("notes.txt"), "x");
  write_text(dir.file("base-x.mkv"), "x");
  auto store = open_at(dir.path());
  ASSERT_OK(store);
  EXPECT_EQ((*store)->current_generation(), 0u);
}

TEST(ShadowPageMmapKvOpen, FileSystemFaultsAreRefusedNotGuessedAround) {
  TempDir dir;
  {
    auto store = open_at(dir.path());
    ASSERT_OK(store);
  }
  {
    SCOPED_TRACE("existence probe of the base");
    durable::FaultFileSystem faults;
    // A probe that fails is not proof of absence. Treating it as a missing base would put a new
    // one in place of a file that may be intact.
    faults.fail(durable::FaultOp::kStat, "base-0.mkv", 1, EACCES);
    auto store = open_at(dir.path(), faults);
    ASSERT_FALSE(store.is_ok());
    EXPECT_EQ(store.error().kind(), ShadowPageKvError::Kind::kIo);
    EXPECT_TRUE(has(store.error().message(),
                    "shadow_page_mmap_kv I/O: existence probe FAULTED for " +
                        dir.file("base-0.mkv")))
        << store.error().message();
    EXPECT_EQ(store.error().os_error(), EACCES);
  }
  {
    SCOPED_TRACE("quarantine of a torn base");
    // Reuses the store from the first block, whose base the refused open left whole.
    fs::resize_file(dir.file("base-0.mkv"), 10);
    durable::FaultFileSystem faults;
    faults.fail(durable::FaultOp::kRename, "base-0.mkv", 1, EPERM);
    auto store = open_at(dir.path(), faults);
    ASSERT_FALSE(store.is_ok());
    EXPECT_TRUE(
        has(store.error().message(), "torn at open (truncated-below-header)"));
    EXPECT_TRUE(
        has(store.error().message(), " — AND the quarantine rename failed ("))
        << store.error().message();
    // Without the rename there is no place for a new base, so the damaged file must keep its 10
    // bytes and not be overwritten.
    EXPECT_EQ(fs::file_size(dir.file("base-0.mkv")), 10u);  // left as found
  }
  {
    SCOPED_TRACE("head write of a new store");
    // Needs its own directory: the other one already has a head and, by now, a torn base.
    TempDir fresh;
    durable::FaultFileSystem faults;
    faults.fail(durable::FaultOp::kFileSync, "head");
    auto store = open_at(fresh.path(), faults);
    ASSERT_FALSE(store.is_ok());
    EXPECT_EQ(store.error().kind(), ShadowPageKvError::Kind::kHeadPointer);
    // A failed creation leaves nothing behind, so no later open finds a base or log without a
    // head.
    EXPECT_TRUE(entries(fresh.path()).empty());
  }
}

}  // namespace shadow_page_mmap_kv_open_test
}  // namespace
}  // namespace tavrin::id_mapping
