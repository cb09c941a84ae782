// Opening MKV1 files: torn files classified (and, as a store does with a
// fresh base, quarantined and recreated), damaged headers refused, and the
// leftovers of a stopped writer repaired.
#include <cerrno>
#include <functional>

#include "durable/fault_file_system.h"
#include "durable/shadow_store/store_files.h"
#include "id_mapping/id_stores.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/mmap_kv_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace mmap_kv_open_test {

using namespace testing;
using ::tavrin::testing::TempDir;

// Checks what MmapKv::open makes of a file whose bytes were changed behind its back. Tests build a
// good file with make_file, close it, then truncate it or patch fields at raw offsets and open it
// again. The outcome is either an error, whose kind and exact text are compared, or a repaired
// store, whose repairs are read back from the file with read_raw. Damage that open would repair or
// refuse is patched in after the open, when a test wants get or put to meet it. The raw offsets
// hold only for files made with kGeometry.
durable::FileSystem& fs() { return durable::posix_file_system(); }

// Buckets hold two entries, so a third key is enough to force a split. A bucket takes 64 + 2 * 32
// = 128 bytes.
const MmapKvGeometry kGeometry = geometry(2, 4, 1 << 16);  // slot 32
const mkv1::Layout kLayout = mkv1::Layout::of(kGeometry);
// Header 4096, directory 4 << 4 = 64, and two buckets of 128 bytes: 4096 + 64 + 256 = 4416.
const uint64_t kMinSize = mkv1::min_file_size(kGeometry);  // 4416

// File offset of bucket b, to which tests add a field offset. The region starts at 4096 + 64 =
// 4160, so bucket 1 is at 4288 and its state, 20 bytes in, at 4308.
uint64_t bucket_at(uint32_t b) {
  return kLayout.bucket_region_offset + b * kLayout.bucket_size;
}

// Leaves a closed file behind: the handle dies on return, so callers patch or truncate with no
// mapping of this helper still open. With keys = 0 the file has one bucket, and directory entry 0
// routes to it.
void make_file(const std::string& path, int keys = 0) {
  auto kv = MmapKv::create(fs(), path, kGeometry);
  ASSERT_OK(kv);
  for (int i = 0; i < keys; ++i) ASSERT_OK((*kv)->put(key_of(i), value_of(i)));
}

TEST(MmapKvOpen, TornFilesAreClassifiedQuarantinedAndRecreated) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    // Short tag for the kind of tear, which also appears in parentheses inside the message.
    const char* torn_class;
    std::string message;
  };
  // The cases follow how far a create got: less than a header, a full-size file with no magic,
  // then a good header with too little behind it. The last one cuts at 4416 - 1 = 4415 bytes, the
  // largest size that still counts as torn.
  const Case cases[] = {
      {"short header", [](const std::string& p) { truncate_file(p, 100); },
       "truncated-below-header",
       "torn at open (truncated-below-header): file is 100 bytes (< "
       "4096-byte header) — the create's set_len/header write never reached "
       "disk"},
      {"empty file", [](const std::string& p) { truncate_file(p, 0); },
       "truncated-below-header",
       "torn at open (truncated-below-header): file is 0 bytes (< 4096-byte "
       "header) — the create's set_len/header write never reached disk"},
      {"zeroed magic", [](const std::string& p) { patch_u32(p, 0, 0); },
       "zeroed-magic",
       "torn at open (zeroed-magic): magic reads [0, 0, 0, 0] (expected [77, "
       "75, 86, 49]) — the create's header page never reached disk"},
      {"cut body", [](const std::string& p) { truncate_file(p, kMinSize - 1); },
       "truncated-body",
       "torn at open (truncated-body): valid magic but the file is 4415 bytes "
       "— shorter than the 4416-byte minimum its own header geometry "
       "declares (the size-extend transaction outran the data pages at power "
       "cut)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("base-0.mkv");
    make_file(path, 3);
    c.damage(path);
    // Taken before the open, so the size check after the rename also shows that neither the
    // refused open nor the quarantine resized the evidence.
    const uint64_t damaged_size = std::filesystem::file_size(path);

    auto opened = MmapKv::open(fs(), path);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_EQ(opened.error().kind(), MmapKvErrorKind::kTornAtOpen);
    EXPECT_EQ(opened.error().torn_class(), c.torn_class);
    EXPECT_EQ(opened.error().message(), c.message);

    // What a store does with a torn fresh base: move it aside, recreate.
    auto moved = quarantine_torn_artifact_at(fs(), path, 1700000000123);
    ASSERT_OK(moved);
    // The number passed in becomes the suffix of the new name, which makes the result predictable
    // here.
    EXPECT_EQ(*moved, path + ".torn-1700000000123");
    EXPECT_EQ(std::filesystem::file_size(*moved), damaged_size);
    ASSERT_OK(MmapKv::create(fs(), path, kGeometry));
    auto healed = MmapKv::open(fs(), path);
    ASSERT_OK(healed);
    // The three keys went away with the quarantined file; the recreated one starts empty.
    EXPECT_EQ((*healed)->len(), 0u);
  }
}

// Recreating is allowed only once the torn file has been moved aside. When the rename fails, the
// file must stay at its path and the refusal must report both the tear and the rename error.
TEST(MmapKvOpen, TornFileWhoseQuarantineFailsIsRefusedWithTheEvidenceKept) {
  TempDir dir;
  const std::string path = dir.file("base-0.mkv");
  make_file(path);
  patch_u32(path, 0, 0);
  auto opened = MmapKv::open(fs(), path);
  ASSERT_FALSE(opened.is_ok());

  durable::FaultFileSystem faulty;
  // Only the rename towards a name containing ".torn-" is made to fail, with an errno whose text
  // shows up in the refusal below.
  faulty.fail(durable::FaultOp::kRename, ".torn-", 1, EACCES);
  auto moved = quarantine_torn_artifact_at(faulty, path, 5);
  ASSERT_FALSE(moved.is_ok());
  EXPECT_EQ(moved.error().os_error(), EACCES);
  // Built from detail(), not message(), so the text starts at "magic reads" without the "torn at
  // open (zeroed-magic)" prefix.
  EXPECT_EQ(quarantine_refusal_text(opened.error().detail(),
                                    moved.error().message(), path),
            "magic reads [0, 0, 0, 0] (expected [77, 75, 86, 49]) — the "
            "create's header page never reached disk — AND the quarantine "
            "rename failed (Permission denied (os error 13)); refusing to "
            "recreate over un-preserved evidence at " +
                path);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// These files are long enough and have a nonzero magic, so they are not torn and must not be
// reported as such. The error kind tells how far open got: kInvalidFile for identity and geometry,
// kInconsistentHeader for counts that contradict the file, kRecoveryCorruption for what the
// recovery walk finds.
TEST(MmapKvOpen, DamagedHeadersAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    MmapKvErrorKind kind;
    std::string message;
  };
  // Numbers in the messages come from the patched field and the geometry. For the bucket count,
  // 4160 + 2147483647 * 128 = 274877910976, which needs 64-bit arithmetic to be seen as too large.
  // The other magic differs from the expected one in its last byte only, 50 instead of 49.
  const Case cases[] = {
      {"other magic", [](const std::string& p) { patch_u32(p, 0, 0x32564B4D); },
       MmapKvErrorKind::kInvalidFile,
       "invalid file: bad magic: [77, 75, 86, 50] (expected [77, 75, 86, 49])"},
      {"version", [](const std::string& p) { patch_u32(p, 4, 2); },
       MmapKvErrorKind::kInvalidFile,
       "invalid file: unsupported version 2 (this build supports 1)"},
      {"key size", [](const std::string& p) { patch_u32(p, 8, 0); },
       MmapKvErrorKind::kInvalidFile,
       "invalid file: key_size must be in 1..=256, got 0"},
      {"max depth", [](const std::string& p) { patch_u32(p, 20, 33); },
       MmapKvErrorKind::kInvalidFile,
       "invalid file: max_global_depth must be in 1..=32, got 33"},
      // Counts outside the file are refused before any recovery walk.
      {"global depth", [](const std::string& p) { patch_u32(p, 24, 5); },
       MmapKvErrorKind::kInconsistentHeader,
       "inconsistent header: global_depth 5 exceeds max_global_depth 4"},
      {"bucket count",
       [](const std::string& p) { patch_u32(p, 28, 0x7FFFFFFF); },
       MmapKvErrorKind::kInconsistentHeader,
       "inconsistent header: bucket_count 2147483647 needs 274877910976 bytes "
       "but the file is 65536 bytes"},
      {"free list head", [](const std::string& p) { patch_u32(p, 56, 1); },
       MmapKvErrorKind::kInconsistentHeader,
       "inconsistent header: free list head 1 is not below bucket_count 1"},
      {"bucket state",
       [](const std::string& p) { patch_u32(p, bucket_at(0) + 20, 9); },
       MmapKvErrorKind::kRecoveryCorruption,
       "crash recovery surfaced corruption: bucket 0 has invalid state 9"},
      {"local depth",
       [](const std::string& p) { patch_u32(p, bucket_at(0) + 8, 1); },
       MmapKvErrorKind::kRecoveryCorruption,
       "crash recovery surfaced corruption: bucket 0 has local_depth 1 above "
       "global_depth 0"},
      {"entry out of range",
       [](const std::string& p) { patch_u32(p, 4096, 5); },
       MmapKvErrorKind::kRecoveryCorruption,
       "crash recovery surfaced corruption: directory entry 0 points to "
       "out-of-range bucket 5"},
      {"entry to a free bucket",
       [](const std::string& p) {
         // Without the larger count, entry 1 would be out of range and the case would hit the
         // preceding error instead.
         patch_u32(p, 28, 2);                 // a second bucket
         // Left at zero the state would read Unpublished, which is the situation of a stopped
         // split, not of a freed bucket.
         patch_u32(p, bucket_at(1) + 20, 2);  // ... on no list, Free
         patch_u32(p, 4096, 1);               // and routed to
       },
       MmapKvErrorKind::kRecoveryCorruption,
       "crash recovery surfaced corruption: directory entry 0 points to "
       "bucket 1 in non-Stable state 2"},
      {"journal op", [](const std::string& p) { patch_u32(p, 72, 9); },
       MmapKvErrorKind::kRecoveryCorruption,
       "crash recovery surfaced corruption: unknown journal op 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("kv.mkv");
    // An empty file has global depth 0, so a local depth of 1 is already too deep and directory
    // entry 0 at offset 4096 is the one in use.
    make_file(path);
    c.damage(path);
    auto opened = MmapKv::open(fs(), path);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

// Absence is kept apart from a tear: an empty file is kTornAtOpen, a missing one is kIo with
// ENOENT, and a caller can tell them apart without parsing text.
TEST(MmapKvOpen, MissingFileIsAnIoError) {
  TempDir dir;
  auto opened = MmapKv::open(fs(), dir.file("absent.mkv"));
  ASSERT_FALSE(opened.is_ok());
  EXPECT_EQ(opened.error().kind(), MmapKvErrorKind::kIo);
  EXPECT_EQ(opened.error().os_error(), ENOENT);
  EXPECT_EQ(opened.error().message(),
            "i/o: No such file or directory (os error 2)");
}

TEST(MmapKvOpen, UnpublishedBucketIsReclaimedAndTakenByTheNextSplit) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  make_file(path);
  // A split that allocated bucket 1 and stopped before initialising it: the
  // count moved, the bucket is still sparse zeros (state Unpublished).
  patch_u32(path, 28, 2);
  {
    // The repair happens inside open and is visible in the file at once, before any put.
    auto kv = MmapKv::open(fs(), path);
    ASSERT_OK(kv);
    EXPECT_EQ(read_raw(path, 56, 4), 1u);                 // free list head
    EXPECT_EQ(read_raw(path, 60, 4), 1u);                 // free count
    EXPECT_EQ(read_raw(path, bucket_at(1) + 20, 4), 2u);  // Free
    EXPECT_EQ(read_raw(path, bucket_at(1) + 24, 4), 0xFFFFFFFFu);  // next
    EXPECT_EQ((*kv)->len(), 0u);
    // Three keys overflow bucket 0 (capacity 2): the split takes bucket 1.
    for (int i = 0; i < 3; ++i) ASSERT_OK((*kv)->put(key_of(i), value_of(i)));
    // Still 2: the split took the bucket from the free list. Had it extended the region instead,
    // the count would be 3.
    EXPECT_EQ((*kv)->bucket_count(), 2u);
    // 0xFFFFFFFF marks the end of the list, here an empty one, and must agree with the free count
    // of 0.
    EXPECT_EQ(read_raw(path, 56, 4), 0xFFFFFFFFu);
    EXPECT_EQ(read_raw(path, 60, 4), 0u);
    EXPECT_EQ(read_raw(path, bucket_at(1) + 20, 4), 1u);  // Stable
    expect_consistent(**kv);
  }
  auto reopened = MmapKv::open(fs(), path);
  ASSERT_OK(reopened);
  EXPECT_EQ(expect_consistent(**reopened).size(), 3u);
}

// An odd sequence means a write is in progress. After a crash nobody will finish it, so open moves
// it to the next even value, 5 to 6 and 7 to 8; otherwise readers would wait on it in vain.
TEST(MmapKvOpen, OddSequencesLeftByAStoppedWriterAreRepaired) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  make_file(path, 1);
  patch_u64(path, bucket_at(0), 5);       // a writer stopped inside bucket 0
  patch_u32(path, bucket_at(0) + 16, 0);  // ... before it counted its entry
  patch_u64(path, 64, 7);                 // and inside a doubling
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  EXPECT_EQ(read_raw(path, bucket_at(0), 8), 6u);
  EXPECT_EQ(read_raw(path, 64, 8), 8u);
  EXPECT_EQ((*kv)->len(), 1u);  // recounted from the slots
  auto got = (*kv)->get(key_of(0));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(as_u64(**got), 0u);
}

// Unlike a bucket frozen odd, which get refuses, a directory sequence stuck odd must not stop
// lookups or puts.
TEST(MmapKvOpen, DirectoryFrozenOddByAnotherPartyStillAnswers) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  // Three keys do not fit one bucket of two, so the file has split and lookups really depend on
  // the directory.
  make_file(path, 3);
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  // Patched after the open, because open would have made the sequence even again.
  patch_u64(path, 64, 9);  // no doubling of ours is running
  auto got = (*kv)->get(key_of(1));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(as_u64(**got), 1u);
  // A missing key must come back as a successful "no value", not as an error caused by the stuck
  // sequence.
  auto absent = (*kv)->get(key_of(99));
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
  ASSERT_OK((*kv)->put(key_of(99), value_of(99)));
  EXPECT_EQ((*kv)->len(), 4u);
}

// A bucket that cannot be read must give an error, never "absent", or a caller would take a stored
// key for a new one.
TEST(MmapKvOpen, GetReportsABucketItCannotRead) {
  TempDir dir;
  const std::string path = dir.file("kv.mkv");
  make_file(path, 1);
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  // Another party freezes the bucket odd, then zeroes its sequence.
  patch_u64(path, bucket_at(0), 3);
  auto frozen = (*kv)->get(key_of(0));
  ASSERT_FALSE(frozen.is_ok());
  EXPECT_EQ(frozen.error().kind(), MmapKvErrorKind::kStoreUnreadable);
  EXPECT_EQ(frozen.error().message(),
            "store unreadable: SeqLock spin budget exhausted with seq frozen "
            "odd (no live writer exists to resolve it) — bucket 0 via a "
            "stable directory snapshot (global_depth 0) in " +
                path);
  // Zero is even, so the odd check alone would let it pass. A bucket in use starts at sequence 2,
  // so 0 means it was never initialised, and get reports that separately.
  patch_u64(path, bucket_at(0), 0);
  auto zero = (*kv)->get(key_of(0));
  ASSERT_FALSE(zero.is_ok());
  EXPECT_EQ(zero.error().message(),
            "store unreadable: bucket seq is 0 (directory routes into the "
            "untouched sparse region) — bucket 0 via a stable directory "
            "snapshot (global_depth 0) in " +
                path);
}

}  // namespace mmap_kv_open_test
}  // namespace
}  // namespace tavrin::id_mapping
