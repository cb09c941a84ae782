/*
 * Checks the forward map (slot to entity int) and the reverse map (entity int to slot) that lie
 * beside an index file: their paths, exact bytes and lookups, and what happens when writing or
 * opening fails. It then checks two ways of opening an index with its maps: one goes on without a
 * map that doesn't open, the other reports the failure. Both maps are written from the same list
 * of ints, in which the position is the slot. Cases reuse paths in a temporary directory, so a
 * case first writes the files it depends on.
 */
#include "vector/slot_map/slot_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "test_util.h"
#include "vector/dkan_test_index.h"
#include "vector/slot_map/index_open.h"

namespace tavrin::vector {
namespace {
namespace slot_map_test {

using durable::FaultFileSystem;
using durable::FaultOp;
using tavrin::testing::TempDir;
using namespace tavrin::vector::test_index;
using Ints = std::vector<uint64_t>;

// The real file system. WriteFailuresKeepThePreviousMap also uses a faulty one, and then reads the
// files back through this one.
durable::FileSystem& fs() { return durable::posix_file_system(); }

TEST(SlotMapPaths, ExtensionOfTheFinalNameIsReplaced) {
  struct Case {
    std::string index, slotmap;
  };
  // Only what follows the last dot of the final name is replaced. A dot at the start of the name
  // doesn't begin an extension, so .idx keeps its whole name, while the lone dot at the end of
  // "main." is dropped.
  const std::vector<Case> cases = {
      {"a/b/main.dkan", "a/b/main.slotmap"},
      {"a/b/main", "a/b/main.slotmap"},
      {"a/b/old.main.dkan", "a/b/old.main.slotmap"},
      {"a/b/.idx", "a/b/.idx.slotmap"},
      {"a/b/.idx.dkan", "a/b/.idx.slotmap"},
      {"a.d/main", "a.d/main.slotmap"},  // a dot in a directory is no extension
      {"main.dkan", "main.slotmap"},
      {"main.", "main.slotmap"},
      {"/abs/x.y", "/abs/x.slotmap"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slot_map_path(c.index), c.slotmap) << c.index;
  EXPECT_EQ(slot_rev_path("a/b/main.dkan"), "a/b/main.slotrev");
}

TEST(SlotMapFiles, GoldenBytes) {
  TempDir dir;
  const std::string forward = dir.file("m.slotmap");
  const std::string reverse = dir.file("m.slotrev");
  // Slots 0..2 hold ints 5, 0, 5: the reverse map keeps the later slot.
  const Ints ints = {5, 0, 5};
  // Both files have a header of 64 bytes: 4 of magic, a version in 4, a count in 8 and 48 zero
  // bytes. The forward map then has 8 bytes per slot. The reverse map has 4 bytes for each int
  // from 0 to the largest, so the largest int 5 gives a count of 6 and 24 bytes.
  ASSERT_FALSE(write_slot_map(fs(), forward, ints));
  ASSERT_FALSE(write_slot_rev(fs(), reverse, ints));
  // Each byte is written with a space before it, which is why the hex text compared with it gets a
  // leading space as well.
  const std::string zeros48 = [] {
    std::string z;
    for (int i = 0; i < 48; ++i) z += " 00";
    return z;
  }();
  const auto f = read_bytes(forward);
  ASSERT_EQ(f.size(), 64u + 24u);
  EXPECT_EQ(hex(f.data(), 16),
            "53 4c 54 46 01 00 00 00 03 00 00 00 00 00 00 00");
  EXPECT_EQ(" " + hex(f.data() + 16, 48), zeros48);
  EXPECT_EQ(hex(f.data() + 64, 24),
            "05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "05 00 00 00 00 00 00 00");
  const auto r = read_bytes(reverse);
  ASSERT_EQ(r.size(), 64u + 24u);  // count 6
  EXPECT_EQ(hex(r.data(), 16),
            "53 4c 54 52 01 00 00 00 06 00 00 00 00 00 00 00");
  EXPECT_EQ(" " + hex(r.data() + 16, 48), zeros48);
  // int 0 -> slot 1 (stored 2), ints 1..4 none, int 5 -> slot 2 (stored 3)
  EXPECT_EQ(hex(r.data() + 64, 24),
            "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 03 00 00 00");
  // The maps are written under a temporary name and then renamed, so none of these names may
  // remain.
  EXPECT_FALSE(std::filesystem::exists(forward + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(reverse + ".tmp"));
}

TEST(SlotMapFiles, LookupsThroughBothMaps) {
  TempDir dir;
  struct Case {
    const char* name;
    Ints ints;
    // The largest int plus one, and 1 for an empty list. It sets the file's size, however few ints
    // there are.
    uint64_t reverse_count;
    std::vector<std::pair<uint64_t, std::optional<uint32_t>>> slot_of;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 1, {{0, std::nullopt}, {1, std::nullopt}}},
      {"int 0 at slot 0", {0}, 1, {{0, 0u}, {1, std::nullopt}}},
      {"duplicates: the later slot",
       {4, 4, 1},
       5,
       {{4, 1u}, {1, 2u}, {0, std::nullopt}, {5, std::nullopt}}},
      // Far apart: the pages between them are never written.
      {"sparse",
       {3, uint64_t{1} << 22, 2},
       (uint64_t{1} << 22) + 1,
       {{3, 0u}, {uint64_t{1} << 22, 1u}, {2, 2u}, {1000, std::nullopt}}},
      {"a large int alone",
       {uint64_t{1} << 30},
       (uint64_t{1} << 30) + 1,
       {{uint64_t{1} << 30, 0u}, {0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string forward = dir.file("x.slotmap");
    const std::string reverse = dir.file("x.slotrev");
    ASSERT_FALSE(write_slot_map(fs(), forward, c.ints));
    ASSERT_FALSE(write_slot_rev(fs(), reverse, c.ints));
    // The number of slots passed here has to equal the count in the file, which is the length of
    // the list, 0 for the empty one.
    auto map = SlotMap::open(fs(), forward, c.ints.size());
    ASSERT_TRUE(map.is_ok()) << map.error().message();
    EXPECT_EQ(
        std::vector<uint64_t>(map->entries().begin(), map->entries().end()),
        c.ints);
    for (uint64_t s = 0; s < c.ints.size(); ++s)
      EXPECT_EQ(map->int_of(s), c.ints[s]);
    // The first slot past the end gives no int instead of reading beyond the entries.
    EXPECT_EQ(map->int_of(c.ints.size()), std::nullopt);
    auto rev = SlotRev::open(fs(), reverse);
    ASSERT_TRUE(rev.is_ok()) << rev.error().message();
    EXPECT_EQ(rev->count(), c.reverse_count);
    for (const auto& [value, slot] : c.slot_of)
      EXPECT_EQ(rev->slot_of(value), slot) << value;
    // st_size is the nominal length, while st_blocks counts units of 512 bytes that are really
    // allocated. For the int 2^30 the file is a little over 4 GiB long but may take up at most
    // 20480 bytes. This needs a file system that leaves holes unallocated.
    struct stat st;
    ASSERT_EQ(::stat(reverse.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 64 + 4 * c.reverse_count);
    // Never more than a few written pages, however large the int space.
    EXPECT_LE(uint64_t(st.st_blocks) * 512, 4u * 4096 + 4096) << st.st_blocks;
  }
}

TEST(SlotMapFiles, IntsBeyondTheLimitAreRefused) {
  TempDir dir;
  const std::string reverse = dir.file("x.slotrev");
  // The first value over the limit and the largest 64-bit value, for which adding one to get the
  // count would wrap to 0. Each sits between two valid ints, so checking just the first or last
  // entry wouldn't find it.
  for (uint64_t value :
       {kReverseMaxInt + 1, std::numeric_limits<uint64_t>::max()}) {
    const auto error = write_slot_rev(fs(), reverse, Ints{1, value, 2});
    ASSERT_TRUE(error.has_value()) << value;
    EXPECT_EQ(error->message(), "i/o error: entity int " +
                                    std::to_string(value) +
                                    " is beyond the reverse slotmap's limit (" +
                                    std::to_string(kReverseMaxInt) + ")");
    // The refusal must leave neither the map nor a temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(reverse));
    EXPECT_FALSE(std::filesystem::exists(reverse + ".tmp"));
  }
}

TEST(SlotMapFiles, WriteFailuresKeepThePreviousMap) {
  TempDir dir;
  const std::string forward = dir.file("x.slotmap");
  const std::string reverse = dir.file("x.slotrev");
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kWrite, FaultOp::kSetLength,
                     FaultOp::kFileSync, FaultOp::kRename, FaultOp::kSyncDir}) {
    SCOPED_TRACE(int(op));
    // Every round starts from good maps of the ints 1 and 2, because the directory sync round
    // really does replace the files.
    ASSERT_FALSE(write_slot_map(fs(), forward, Ints{1, 2}));
    ASSERT_FALSE(write_slot_rev(fs(), reverse, Ints{1, 2}));
    FaultFileSystem faulty;
    // "x.slot" is the part that both map names share, so one rule makes the operation fail for
    // either file. The directory sync is matched by the directory's path instead.
    faulty.fail_always(op, op == FaultOp::kSyncDir ? dir.path() : "x.slot");
    const auto f = write_slot_map(faulty, forward, Ints{7, 8, 9});
    const auto r = write_slot_rev(faulty, reverse, Ints{7, 8, 9});
    // The forward map sets no length.
    ASSERT_EQ(f.has_value(), op != FaultOp::kSetLength);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message(), "i/o error: Input/output error (os error 5)");
    // Only a failed directory sync comes after the rename.
    const bool renamed = op == FaultOp::kSyncDir;
    // Two entries are expected if the write failed before the rename, and three if the new map is
    // in place. That is so after a failed directory sync, and also for kSetLength, where the
    // forward write succeeds.
    auto map = SlotMap::open(fs(), forward, f && !renamed ? 2 : 3);
    ASSERT_TRUE(map.is_ok()) << map.error().message();
    auto rev = SlotRev::open(fs(), reverse);
    ASSERT_TRUE(rev.is_ok());
    // In the old list int 2 is at slot 1, and in the new one int 8 is. Asking for both shows which
    // of the two maps is on disk, and that it isn't a mixture.
    EXPECT_EQ(rev->slot_of(2),
              renamed ? std::nullopt : std::optional<uint32_t>(1));
    EXPECT_EQ(rev->slot_of(8),
              renamed ? std::optional<uint32_t>(1) : std::nullopt);
    // The temporary file must be gone after a failure too, not just after a rename.
    EXPECT_FALSE(std::filesystem::exists(reverse + ".tmp"));
  }
}

// A forward map of `count` entries: header fields editable, then cut or
// grown to `length` bytes.
std::vector<std::byte> map_bytes(const Magic& magic, uint32_t version,
                                 uint64_t count, uint64_t length) {
  std::vector<std::byte> out(length);
  // The header is built at full size in its own buffer, so that a length below 64 cuts it off
  // instead of writing past the end. All entries after it are zero.
  std::vector<std::byte> header(64);
  std::memcpy(header.data(), magic.data(), 4);
  store_u32(header.data() + 4, version);
  store_u64(header.data() + 8, count);
  std::copy_n(header.begin(), std::min<uint64_t>(64, length), out.begin());
  return out;
}

TEST(SlotMapFiles, OpenRefusals) {
  TempDir dir;
  const std::string path = dir.file("x.map");
  const Magic F = kForwardMagic, R = kReverseMagic;
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    bool forward;
    std::vector<std::byte> bytes;
    std::string error;  // "" when it opens
  };
  // The forward cases open with a node count of 6. The messages show the order of the checks:
  // header size, magic, version, node count, then length. Bytes past the required length are
  // accepted, but a single missing byte isn't.
  const std::vector<Case> cases = {
      {"empty", true, {}, "file too small for header: have 0 bytes, need 64"},
      {"63 bytes, no magic looked at", true, std::vector<std::byte>(63),
       "file too small for header: have 63 bytes, need 64"},
      {"reverse magic as forward", true, map_bytes(R, 1, 6, 64 + 48),
       "magic mismatch: expected [83, 76, 84, 70], got [83, 76, 84, 82]"},
      {"forward magic as reverse", false, map_bytes(F, 1, 6, 64 + 24),
       "magic mismatch: expected [83, 76, 84, 82], got [83, 76, 84, 70]"},
      {"version 2", true, map_bytes(F, 2, 6, 64 + 48),
       "unsupported slotmap version 2 (this build supports 1)"},
      {"count 5 for 6 nodes", true, map_bytes(F, 1, 5, 64 + 40),
       "forward slotmap node_count 5 does not match index node_count 6"},
      {"forward exact", true, map_bytes(F, 1, 6, 64 + 48), ""},
      {"forward one short", true, map_bytes(F, 1, 6, 64 + 47),
       "slotmap truncated: have 111 bytes, layout requires 112"},
      {"forward longer", true, map_bytes(F, 1, 6, 64 + 49), ""},
      {"reverse exact", false, map_bytes(R, 1, 6, 64 + 24), ""},
      {"reverse one short", false, map_bytes(R, 1, 6, 64 + 23),
       "slotmap truncated: have 87 bytes, layout requires 88"},
      {"reverse count past 64 bits", false, map_bytes(R, 1, kMax / 2, 64 + 24),
       "slotmap truncated: have 88 bytes, layout requires " +
           std::to_string(kMax)},
      {"reverse count huge", false, map_bytes(R, 1, uint64_t{1} << 61, 64),
       "slotmap truncated: have 64 bytes, layout requires " +
           std::to_string((uint64_t{1} << 63) + 64)},
  };
  // The two reverse counts that are far too large test the size sum. 64 + 4 * 2^61 still fits in
  // 64 bits and is reported as it is, while kMax / 2 entries would exceed them, and the reported
  // size stops at the maximum instead of wrapping to a small one.
  for (const Case& c : cases) {
    write_bytes(path, c.bytes);
    std::string got;
    if (c.forward) {
      auto map = SlotMap::open(fs(), path, 6);
      if (!map) got = map.error().message();
    } else {
      auto map = SlotRev::open(fs(), path);
      if (!map) got = map.error().message();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  auto missing = SlotMap::open(fs(), dir.file("none"), 1);
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error().message(),
            "i/o error: No such file or directory (os error 2)");
}

// An index of `n` nodes at `path`, with maps of ints 100 + slot unless told
// otherwise.
void write_index_with_maps(const std::string& path, uint32_t n, bool forward,
                           bool reverse, uint64_t forward_count) {
  // Slot i lies at (2i, 2i + 1), so a query at (6, 7) finds slot 3 at distance 0.
  std::vector<float> vectors(n * 2);
  for (uint32_t i = 0; i < n * 2; ++i) vectors[i] = float(i);
  std::vector<std::vector<uint32_t>> rows(n);
  // The nodes form a chain, each linked to the next. The last one has an empty row.
  for (uint32_t i = 0; i + 1 < n; ++i) rows[i] = {i + 1};
  write_bytes(path, image_of(plain_index(2, vectors, rows, 1, 0)));
  Ints ints;
  // The length is separate from n, so that a caller can write a map whose count doesn't match the
  // index.
  for (uint64_t s = 0; s < forward_count; ++s) ints.push_back(100 + s);
  // Cases use the same path, so maps from an earlier case are removed first. Otherwise a case
  // meant to have no map would find an old one.
  std::filesystem::remove(slot_map_path(path));
  std::filesystem::remove(slot_rev_path(path));
  if (forward) {
    ASSERT_FALSE(write_slot_map(fs(), slot_map_path(path), ints));
  }
  if (reverse) {
    ASSERT_FALSE(write_slot_rev(fs(), slot_rev_path(path), ints));
  }
}

TEST(IndexOpen, ExistingIndexAttachesWhatOpens) {
  TempDir dir;
  const std::string path = dir.file("main.dkan");
  struct Case {
    const char* name;
    bool forward, reverse;
    uint64_t forward_count;
    bool has_forward, has_reverse;
  };
  // The forward map decides: if it is absent or has the wrong count, the reverse map isn't
  // attached either, even when its file is good. A missing reverse map leaves the forward one in
  // use.
  const std::vector<Case> cases = {
      {"both", true, true, 4, true, true},
      {"no reverse", true, false, 4, true, false},
      {"no forward", false, true, 4, false, false},
      {"forward of another node count", true, true, 3, false, false},
      {"none", false, false, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode and the path stay the same for all cases, so the results differ only by which maps
    // lie beside the index.
    write_index_with_maps(path, 4, c.forward, c.reverse, c.forward_count);
    auto index = open_existing_index(fs(), path, DiskAnnMode::kAuto);
    ASSERT_TRUE(index.is_ok()) << index.error().message();
    EXPECT_EQ(index->path, path);
    EXPECT_EQ(index->searcher->forward_map() != nullptr, c.has_forward);
    EXPECT_EQ(index->reverse_map.has_value(), c.has_reverse);
    auto hits = index->searcher->search_exact(std::vector<float>{6, 7}, 1);
    ASSERT_TRUE(hits.is_ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].slot, 3u);
    // Without a forward map the id falls back to the slot.
    EXPECT_EQ((*hits)[0].id, c.has_forward ? 103u : 3u);
    if (c.has_reverse) {
      EXPECT_EQ(index->reverse_map->slot_of(102), 2u);
    }
  }
  // Damage to the index itself is still an error here. Only the maps are optional.
  write_bytes(path, std::vector<std::byte>(100));
  auto refused = open_existing_index(fs(), path, DiskAnnMode::kAuto);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(
      refused.error().message(),
      "open failed: file too small for header: have 100 bytes, need 4096");
}

TEST(IndexOpen, AfterRebuildEveryFailureIsReported) {
  TempDir dir;
  const std::string path = dir.file("main.dkan");
  struct Case {
    const char* name;
    // Prepares the files on disk. It runs inside the loop and not while the table is built,
    // because all cases write to the same path and would overwrite each other.
    std::function<void()> setup;
    // Tells the open whether to expect maps. If false, maps are ignored even when both files are
    // present and good. If true, both must open.
    bool with_slot_ids;
    std::string error;  // "" when it opens
    bool maps;
  };
  // Each step puts its own words before the error: opening the index, loading the searcher, the
  // forward map, then the reverse map. The damaged index has the 4096 bytes a header needs, so it
  // passes the size check and fails on the magic.
  const std::vector<Case> cases = {
      {"with maps", [&] { write_index_with_maps(path, 4, true, true, 4); },
       true, "", true},
      {"no slot ids: maps ignored",
       [&] { write_index_with_maps(path, 4, true, true, 4); }, false, "",
       false},
      {"no slot ids, no maps",
       [&] { write_index_with_maps(path, 4, false, false, 4); }, false, "",
       false},
      {"forward missing",
       [&] { write_index_with_maps(path, 4, false, true, 4); }, true,
       "forward slotmap open failed: i/o error: No such file or directory (os "
       "error 2)",
       false},
      {"forward count", [&] { write_index_with_maps(path, 4, true, true, 5); },
       true,
       "forward slotmap open failed: forward slotmap node_count 5 does not "
       "match "
       "index node_count 4",
       false},
      {"reverse missing",
       [&] { write_index_with_maps(path, 4, true, false, 4); }, true,
       "reverse slotmap open failed: i/o error: No such file or directory (os "
       "error 2)",
       false},
      {"reverse damaged",
       [&] {
         // Writes a complete good set first and then replaces the reverse map alone, so the index
         // and the forward map open and the error can come only from the reverse one.
         write_index_with_maps(path, 4, true, true, 4);
         write_bytes(slot_rev_path(path), map_bytes(kForwardMagic, 1, 1, 68));
       },
       true,
       "reverse slotmap open failed: magic mismatch: expected [83, 76, 84, "
       "82], "
       "got [83, 76, 84, 70]",
       false},
      {"index damaged",
       [&] { write_bytes(path, std::vector<std::byte>(4096)); }, true,
       "open after rebuild failed: magic mismatch: expected 'DKAN', got [0, 0, "
       "0, 0]",
       false},
      {"header refused by the load",
       [&] {
         // This header gets through opening the file and is refused by the load: with 300
         // centroids an index can reach 299, which one byte can't hold.
         DiskAnnHeader h;
         h.dim = 4, h.n = 1, h.m = 2, h.ksub = 300, h.dsub = 2,
         h.max_degree = 1;
         auto image = DkanImage::create(h);
         write_bytes(path, {image->bytes().begin(), image->bytes().end()});
       },
       true,
       "searcher init failed: invalid index header: ksub (300) must be <= 256 "
       "so "
       "codes fit in u8",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the open, since it puts this case's files in place.
    c.setup();
    auto index = open_index_after_rebuild(fs(), path, DiskAnnMode::kOnDisk,
                                          c.with_slot_ids);
    if (!c.error.empty()) {
      ASSERT_FALSE(index.is_ok());
      EXPECT_EQ(index.error().message(), c.error);
      // After a refusal there is no index to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(index.is_ok()) << index.error().message();
    EXPECT_EQ(index->searcher->forward_map() != nullptr, c.maps);
    EXPECT_EQ(index->reverse_map.has_value(), c.maps);
    // Slot 1 has the int 101 in the maps. When they are ignored, the id is the slot itself.
    EXPECT_EQ(index->searcher->id_of(1), c.maps ? 101u : 1u);
  }
}

}  // namespace slot_map_test
}  // namespace
}  // namespace tavrin::vector
