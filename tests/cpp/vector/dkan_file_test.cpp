/*
 * Pins the byte layout of a DKAN index file and the checks around it, from building an image to
 * loading a searcher. A tiny index with known offsets is turned into an image, written and read
 * back, and copies of its bytes are edited to see whether open or load refuses them. Writes also
 * run on a file system that fails at a chosen operation, to show which file is left behind. The
 * last tests cover access hints per mode and the flattening of neighbour rows, in RAM or in a
 * mapped file, into one graph.
 */
#include "vector/index_file/dkan_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "test_util.h"
#include "vector/dkan_test_index.h"
#include "vector/index_file/flat_graph.h"
#include "vector/mmap_adjacency.h"
#include "vector/ram_adjacency.h"
#include "vector/search/searcher.h"

namespace tavrin::vector {
namespace {

using durable::FaultFileSystem;
using durable::FaultOp;
using durable::MapAdvice;
using tavrin::testing::TempDir;
using namespace tavrin::vector::test_index;

// dim 2, n 3, one subspace of two centroids, rows of two; 4163 bytes. The
// codes section has 3 bytes, so the rows and vectors start unaligned.
TestIndex tiny_index() {
  // The sections follow the 4096-byte header without gaps: codebook 16 bytes at 4096, codes 3 at
  // 4112, rows 24 at 4115 and vectors 24 at 4139, ending at 4163. Other tests edit bytes at these
  // offsets, so a change of shape here moves them all.
  TestIndex index = plain_index(2, {0.5f, -1.0f, 2.0f, 3.0f, -2.0f, 0.25f},
                                {{1}, {0, 2}, {}}, 2, 1);
  index.header.m = 1;
  index.header.ksub = 2;
  index.header.dsub = 2;
  // The lengths must agree with the header: m * ksub * dsub = 4 centroid floats and n * m = 3
  // codes, each code below ksub.
  index.centroids = {0.0f, 1.0f, 2.0f, 3.0f};
  index.codes = {0, 1, 1};
  return index;
}

TEST(DkanImage, TinyIndexGoldenBytes) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a/b"));
  const std::string path = dir.file("a/b/index.dkan");
  const std::vector<std::byte> image = image_of(tiny_index());
  ASSERT_FALSE(write_index_file(durable::posix_file_system(), path, image));
  const std::vector<std::byte> bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 4163u);
  // The image goes through a temporary name next to the target, which must be gone once the write
  // has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Nine little-endian 32-bit fields: the magic 'DKAN', version 1, dim 2, n 3, m 1, ksub 2, dsub
  // 2, max_degree 2 and entry point 1.
  EXPECT_EQ(hex(bytes.data(), 36),
            "44 4b 41 4e 01 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 "
            "02 00 00 00 02 00 00 00 02 00 00 00 01 00 00 00");
  // The rest of the header block is zero up to 4096, where the codebook starts.
  for (size_t i = 36; i < 4096; ++i) ASSERT_EQ(bytes[i], std::byte{0}) << i;
  EXPECT_EQ(hex(bytes.data() + 4096, 16),  // codebook: 0 1 | 2 3
            "00 00 00 00 00 00 80 3f 00 00 00 40 00 00 40 40");
  EXPECT_EQ(hex(bytes.data() + 4112, 3), "00 01 01");  // codes
  // Every row takes max_degree slots whatever its length, and unused ones hold ff ff ff ff. That
  // fixed width is what lets a row be found by its number alone.
  EXPECT_EQ(hex(bytes.data() + 4115, 24),              // rows: [1] [0 2] []
            "01 00 00 00 ff ff ff ff 00 00 00 00 02 00 00 00 "
            "ff ff ff ff ff ff ff ff");
  EXPECT_EQ(hex(bytes.data() + 4139, 24),  // (0.5 -1) (2 3) (-2 0.25)
            "00 00 00 3f 00 00 80 bf 00 00 00 40 00 00 40 40 "
            "00 00 00 c0 00 00 80 3e");
}

TEST(DkanImage, PartsThatDoNotMatchTheHeaderAreRefused) {
  const TestIndex index = tiny_index();
  // All cases below put their parts into this one image, so the two that fit, which come last,
  // also show that earlier refusals leave it usable.
  auto image = DkanImage::create(index.header);
  ASSERT_TRUE(image.is_ok());
  auto codebook = [&](uint64_t m, uint64_t ksub, uint64_t dsub,
                      std::vector<float> centroids) {
    DiskAnnCodebook c;
    c.shape = {2, m, ksub, dsub};
    c.centroids = std::move(centroids);
    return c;
  };
  auto graph = [&](uint64_t n, uint64_t max_degree, uint64_t elements) {
    FlatGraph g;
    g.n = n;
    g.max_degree = max_degree;
    // The element count is passed separately from n and max_degree, so a case can break the buffer
    // length alone, as with 5 elements for 3 rows of 2.
    g.adjacency = std::move(CheckedBuffer<uint32_t>::zeroed(elements)).value();
    return g;
  };
  struct Case {
    const char* name;
    std::function<std::optional<DiskAnnFormatError>()> put;
    std::string error;
  };
  // The first case has four floats, just as many as the header asks for, so only the shape 2 * 2 *
  // 1 against 1 * 2 * 2 can refuse it. The second shows that the shape is judged before the
  // length, as its float list is empty. Lengths are reported in bytes for the codebook (3 floats
  // are 12) but in elements for the graph.
  const std::vector<Case> cases = {
      {"codebook m",
       [&] {
         return image->put_codebook(codebook(2, 2, 1, {0, 1, 2, 3}));
       },
       "codebook parameters in payload don't match header"},
      {"codebook ksub",
       [&] { return image->put_codebook(codebook(1, 3, 2, {})); },
       "codebook parameters in payload don't match header"},
      {"codebook floats",
       [&] {
         return image->put_codebook(codebook(1, 2, 2, {0, 1, 2}));
       },
       "section length mismatch (codebook): got 12, expected 16"},
      {"codes",
       [&] {
         return image->put_codes(std::vector<uint8_t>{0, 1});
       },
       "section length mismatch (codes): got 2, expected 3"},
      {"graph degree", [&] { return image->put_graph(graph(3, 3, 9)); },
       "adjacency parameters don't match header (max_degree=3, n=3)"},
      {"graph n", [&] { return image->put_graph(graph(4, 2, 8)); },
       "adjacency parameters don't match header (max_degree=2, n=4)"},
      {"graph elements", [&] { return image->put_graph(graph(3, 2, 5)); },
       "section length mismatch (graph): got 5, expected 6"},
      {"codebook fits",
       [&] {
         return image->put_codebook(codebook(1, 2, 2, {0, 1, 2, 3}));
       },
       ""},
      {"graph fits", [&] { return image->put_graph(graph(3, 2, 6)); }, ""},
  };
  for (const Case& c : cases) {
    const auto error = c.put();
    // An empty expected text stands for a part that was accepted.
    EXPECT_EQ(error ? error->message() : "", c.error) << c.name;
  }
}

TEST(DkanImage, WriteFailuresKeepThePreviousFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a/b"));
  const std::string path = dir.file("a/b/index.dkan");
  const std::vector<std::byte> old_bytes(4096, std::byte{7});
  write_bytes(path, old_bytes);
  const std::vector<std::byte> image = image_of(tiny_index());
  // A failed directory sync comes after the rename: the file is new, but
  // its name may not survive a power cut, so the write is not acknowledged.
  struct Case {
    FaultOp op;
    bool replaced;
  };
  // The operations are listed in the order a write reaches them. Up to and including the rename, a
  // failure must leave the old file whole; after it, the new bytes are already in place although
  // an error is returned.
  for (const Case c :
       {Case{FaultOp::kOpen, false}, Case{FaultOp::kWrite, false},
        Case{FaultOp::kFileSync, false}, Case{FaultOp::kRename, false},
        Case{FaultOp::kSyncDir, true}}) {
    // Each case starts from the old contents again, so its outcome does not depend on the case
    // before it.
    write_bytes(path, old_bytes);
    // A fresh file system per case starts its call counts at zero and carries no fault over.
    FaultFileSystem fs;
    // The directory synced is the target's, a/b.
    fs.fail(c.op, c.op == FaultOp::kSyncDir ? "a/b" : "index.dkan");
    const auto error = write_index_file(fs, path, image);
    ASSERT_TRUE(error.has_value()) << int(c.op);
    EXPECT_EQ(error->message(), "i/o error: Input/output error (os error 5)");
    // The directory is synced only after a successful rename, so the four earlier faults must not
    // get that far.
    EXPECT_EQ(fs.calls(FaultOp::kSyncDir), c.replaced ? 1u : 0u);
    EXPECT_EQ(read_bytes(path), c.replaced ? image : old_bytes) << int(c.op);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << int(c.op);
  }
  // And without a fault the directory is synced once.
  FaultFileSystem fs;
  ASSERT_FALSE(write_index_file(fs, path, image));
  EXPECT_EQ(fs.calls(FaultOp::kSyncDir), 1u);
  EXPECT_EQ(read_bytes(path), image);
}

// Writes `bytes` as a file, opens it and loads a searcher: "" when both
// succeed, else the refusal with the prefix of the step that refused it.
std::string open_and_load(const std::string& path,
                          const std::vector<std::byte>& bytes) {
  write_bytes(path, bytes);
  // Opening checks the header, the file length and the contents of the sections; the searcher then
  // takes the file over and checks the shape of the codebook. The prefix in the result keeps the
  // two apart.
  auto file = DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
  if (!file) return "open: " + file.error().message();
  auto searcher = Searcher::load(std::move(file).value());
  if (!searcher) return "load: " + searcher.error().message();
  return "";
}

// An image with the sizes its header asks for but no parts put into it. Its length therefore fits
// even an impossible shape, and the refusal is left to the load step.
std::vector<std::byte> bare_image(DiskAnnHeader header) {
  auto image = DkanImage::create(header);
  EXPECT_TRUE(image.is_ok());
  return {image->bytes().begin(), image->bytes().end()};
}

TEST(DkanFile, OpenAndLoadRefusals) {
  TempDir dir;
  const std::vector<std::byte> good = image_of(tiny_index());
  // Works on a copy, so edits never pile up in the good image from one case to the next.
  auto with = [&](const std::function<void(std::vector<std::byte>&)>& edit) {
    std::vector<std::byte> bytes = good;
    edit(bytes);
    return bytes;
  };
  auto set_u32 = [](size_t offset, uint32_t value) {
    return
        [=](std::vector<std::byte>& b) { store_u32(b.data() + offset, value); };
  };
  auto header = [](uint32_t dim, uint32_t n, uint32_t m, uint32_t ksub,
                   uint32_t dsub) {
    DiskAnnHeader h;
    h.dim = dim, h.n = n, h.m = m, h.ksub = ksub, h.dsub = dsub;
    h.max_degree = 2;
    return h;
  };
  // Another edit, with 4096 bytes of 0xAB appended.
  auto padded = [](std::function<void(std::vector<std::byte>&)> edit) {
    // The padding is added before the edit. It sits at the end, so the offsets of the header and
    // the sections stay valid for the edit.
    return [=](std::vector<std::byte>& b) {
      b.resize(b.size() + 4096, std::byte{0xAB});
      edit(b);
    };
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string expected;
  };
  // Offsets below 36 are header fields. In the rows, 4115 is the first slot of row 0, 4115 + 12
  // the second slot of row 1 and 4115 + 20 the second slot of row 2, whose first slot is empty;
  // 4113 is the code of node 1. The file may be longer than its layout but not one byte shorter.
  // With dsub set to 1 the codebook shrinks by 8 bytes, so that case needs no padding to fit.
  const std::vector<Case> cases = {
      {"empty", {}, "open: file too small for header: have 0 bytes, need 4096"},
      {"100 bytes", std::vector<std::byte>(good.begin(), good.begin() + 100),
       "open: file too small for header: have 100 bytes, need 4096"},
      {"4095 bytes", std::vector<std::byte>(good.begin(), good.begin() + 4095),
       "open: file too small for header: have 4095 bytes, need 4096"},
      {"zero magic", with(set_u32(0, 0)),
       "open: magic mismatch: expected 'DKAN', got [0, 0, 0, 0]"},
      {"version 2", with(set_u32(4, 2)),
       "open: unsupported format version 2 (this build supports 1)"},
      {"one byte short", std::vector<std::byte>(good.begin(), good.end() - 1),
       "open: file truncated: have 4162 bytes, layout requires 4163"},
      {"longer",
       with([](auto& b) { b.resize(b.size() + 100, std::byte{0xAB}); }), ""},
      {"vectors past 64 bits", with([&](auto& b) {
         // Both at 2^32 - 1 ask for about 2^66 bytes of vectors. The required size stops at the
         // largest 64-bit value; had it wrapped, a small number could have passed the length
         // check.
         set_u32(8, 0xFFFFFFFF)(b);   // dim
         set_u32(12, 0xFFFFFFFF)(b);  // n
       }),
       "open: file truncated: have 4163 bytes, layout requires " +
           std::to_string(kMax)},
      {"codebook past 64 bits", with([&](auto& b) {
         // The same limit for a product of three fields: m * ksub * dsub floats come to about 2^98
         // bytes.
         set_u32(16, 0xFFFFFFFF)(b);
         set_u32(20, 0xFFFFFFFF)(b);
         set_u32(24, 0xFFFFFFFF)(b);
       }),
       "open: file truncated: have 4163 bytes, layout requires " +
           std::to_string(kMax)},
      {"entry point = n", with(set_u32(32, 3)),
       "open: adjacency parameters don't match header (max_degree=2, n=3)"},
      {"neighbour = n", with(set_u32(4115, 3)),
       "open: adjacency parameters don't match header (max_degree=2, n=3)"},
      {"neighbour past 2^31", with(set_u32(4115 + 12, 0x80000000u)),
       "open: adjacency parameters don't match header (max_degree=2, n=3)"},
      // Behind an empty slot nothing of a row is read.
      {"junk behind an empty slot", with(set_u32(4115 + 20, 99)), ""},
      {"code = ksub", with([](auto& b) { b[4113] = std::byte{2}; }),
       "open: codebook parameters in payload don't match header"},
      {"dsub not dim / m", bare_image(header(4, 2, 2, 2, 1)),
       "load: invalid index header: centroid buffer length 4 doesn't match "
       "m*ksub*dsub = 8"},
      {"ksub 300", bare_image(header(4, 2, 2, 300, 2)),
       "load: invalid index header: ksub (300) must be <= 256 so codes fit in "
       "u8"},
      {"dim not a multiple of m", bare_image(header(5, 2, 2, 2, 2)),
       "load: invalid index header: dim (5) must be divisible by m (2)"},
      {"ksub 0", bare_image(header(4, 2, 2, 0, 2)),
       "load: invalid index header: dim, m, ksub must all be > 0"},
      // A built file with an impossible shape, padded so that its layout
      // still fits: the sections after the codebook are not where the
      // header puts them, so the shape is what refuses it, at load.
      {"ksub 300, padded", with(padded(set_u32(20, 300))),
       "load: invalid index header: ksub (300) must be <= 256 so codes fit in "
       "u8"},
      {"m 3 for dim 2, padded", with(padded(set_u32(16, 3))),
       "load: invalid index header: dim (2) must be divisible by m (3)"},
      {"dsub 1 for dim / m = 2", with(set_u32(24, 1)),
       "load: invalid index header: centroid buffer length 2 doesn't match "
       "m*ksub*dsub = 4"},
      {"no nodes", bare_image(header(4, 0, 0, 0, 0)), ""},
      {"no pq", bare_image(header(4, 2, 0, 0, 0)), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(open_and_load(dir.file("index.dkan"), c.bytes), c.expected)
        << c.name;
}

TEST(DkanFile, MissingFileAndDirectoryAreIoErrors) {
  TempDir dir;
  auto missing = DkanFile::open(durable::posix_file_system(),
                                dir.file("none.dkan"), DiskAnnMode::kAuto);
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error().message(),
            "i/o error: No such file or directory (os error 2)");
  auto directory =
      DkanFile::open(durable::posix_file_system(), dir.path(), DiskAnnMode::kAuto);
  ASSERT_FALSE(directory.is_ok());
  // Only the kind is compared here, not the message, so the test does not fix which system call
  // reports the directory.
  EXPECT_TRUE(directory.error().kind() == VectorErrorKind::kIoError);
}

TEST(DkanFile, ReadsSectionsAtAnyAlignment) {
  TempDir dir;
  const std::string path = dir.file("index.dkan");
  write_bytes(path, image_of(tiny_index()));
  auto file = DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
  ASSERT_TRUE(file.is_ok()) << file.error().message();
  EXPECT_EQ(file->header(), tiny_index().header);
  // 4115 % 4 is 3, so neither the neighbour ids nor the floats can be read through an aligned
  // pointer; the reads below must still give the exact values.
  EXPECT_EQ(file->layout().adjacency_offset % 4, 3u);
  EXPECT_EQ(file->neighbor(1, 0), 0u);
  EXPECT_EQ(file->neighbor(1, 1), 2u);
  EXPECT_EQ(file->neighbor(2, 0), kEmptySlot);
  EXPECT_EQ(file->codes(2)[0], 1);
  float v[2];
  ASSERT_TRUE(file->copy_vector(2, v));
  EXPECT_EQ(v[0], -2.0f);
  EXPECT_EQ(v[1], 0.25f);
  // Ids run from 0 to 2. One past the end is answered with false or a null pointer, which callers
  // have to check before using the data.
  EXPECT_FALSE(file->copy_vector(3, v));
  EXPECT_EQ(file->vector_bytes(3), nullptr);
  EXPECT_EQ(file->vectors_bytes().size(), 24u);
}

TEST(DkanFile, AccessHintsPerMode) {
  using S = DkanSection;
  const MapAdvice R = MapAdvice::kRandom, W = MapAdvice::kWillNeed;
  const DiskAnnHeader pq = tiny_index().header;
  DiskAnnHeader plain = pq;
  // Zero in these three fields means no codebook and no codes, so both sections are empty.
  plain.m = plain.ksub = plain.dsub = 0;
  DiskAnnHeader empty = pq;
  // With no nodes the codes, rows and vectors are empty, while the codebook keeps its 16 bytes
  // because its size does not depend on n.
  empty.n = 0;
  struct Case {
    const char* name;
    DiskAnnHeader header;
    DiskAnnMode mode;
    std::vector<SectionAdvice> hints;
  };
  // Without a mode, the presence of a codebook decides between hybrid and in-memory. The in-memory
  // mode gives no hint for codebook and codes even when the file has them, and on-disk differs
  // from hybrid only in the codes, which turn from will-need to random.
  const std::vector<Case> cases = {
      {"no pq, no mode: in-memory",
       plain,
       DiskAnnMode::kAuto,
       {{S::kAdjacency, R}, {S::kVectors, W}}},
      {"pq, no mode: hybrid",
       pq,
       DiskAnnMode::kAuto,
       {{S::kAdjacency, R},
        {S::kCodebook, W},
        {S::kCodes, W},
        {S::kVectors, R}}},
      {"pq in-memory",
       pq,
       DiskAnnMode::kInMemory,
       {{S::kAdjacency, R}, {S::kVectors, W}}},
      {"pq on-disk",
       pq,
       DiskAnnMode::kOnDisk,
       {{S::kAdjacency, R},
        {S::kCodebook, W},
        {S::kCodes, R},
        {S::kVectors, R}}},
      {"no pq hybrid: empty sections get none",
       plain,
       DiskAnnMode::kHybrid,
       {{S::kAdjacency, R}, {S::kVectors, R}}},
      {"no nodes: only the codebook",
       empty,
       DiskAnnMode::kOnDisk,
       {{S::kCodebook, W}}},
  };
  for (const Case& c : cases) {
    const auto layout = SectionLayout::of(c.header);
    ASSERT_TRUE(layout.has_value());
    // The lists are compared as vectors, so the order of the hints counts as well as their
    // contents.
    EXPECT_EQ(dkan_access_hints(c.header, *layout, c.mode), c.hints) << c.name;
  }
}

// Both row backends flatten to the same rows, padded with the empty marker.
TEST(FlatGraph, FromEitherBackend) {
  TempDir dir;
  // The row lengths 2, 0, 3 and 1 cover a partly filled, an empty and a full row at degree 3.
  const std::vector<std::vector<uint32_t>> rows = {{1, 2}, {}, {0, 1, 2}, {3}};
  const std::vector<uint32_t> flat = {
      1, 2, kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,
      0, 1, 2,          3,          kEmptySlot, kEmptySlot};
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "ram");
    FlatGraph graph;
    if (mapped) {
      auto made = create_neighbor_rows_file(durable::posix_file_system(),
                                            dir.file("rows.bin"), 4, 3);
      ASSERT_TRUE(made.is_ok());
      for (uint32_t r = 0; r < 4; ++r) (*made)->replace_row(r, rows[r]);
      // The rows are moved in, so the backend must not be used afterwards; the graph is what
      // remains, along with the file in the mapped case.
      auto result = into_flat_graph(std::move(made).value());
      ASSERT_TRUE(result.is_ok());
      graph = std::move(result).value();
      // The rows file stays with the final rows in it.
      const auto bytes = read_bytes(dir.file("rows.bin"));
      // 4 rows * 3 slots * 4 bytes: the file holds the slots alone, with no header and no counts.
      ASSERT_EQ(bytes.size(), 48u);
      EXPECT_EQ(std::memcmp(bytes.data(), flat.data(), 48), 0);
    } else {
      auto made = RamAdjacency::create(4, 3);
      ASSERT_TRUE(made.is_ok());
      for (uint32_t r = 0; r < 4; ++r) (*made)->replace_row(r, rows[r]);
      auto result = into_flat_graph(std::move(made).value());
      ASSERT_TRUE(result.is_ok());
      graph = std::move(result).value();
    }
    EXPECT_EQ(graph.n, 4u);
    EXPECT_EQ(graph.max_degree, 3u);
    EXPECT_EQ(std::vector<uint32_t>(graph.adjacency.span().begin(),
                                    graph.adjacency.span().end()),
              flat);
    // The counts are kept apart from the slots, so a row's length is known without a search for
    // its first empty slot.
    EXPECT_EQ(std::vector<uint32_t>(graph.counts.span().begin(),
                                    graph.counts.span().end()),
              (std::vector<uint32_t>{2, 0, 3, 1}));
  }
}

TEST(FlatGraph, MappedRowsSyncFailureIsReported) {
  TempDir dir;
  FaultFileSystem fs;
  auto rows = create_neighbor_rows_file(fs, dir.file("rows.bin"), 2, 2);
  ASSERT_TRUE(rows.is_ok());
  // The fault is set after the rows file exists, so it can only hit the sync done while
  // flattening. The error must come back instead of a graph whose file may not have reached the
  // disk.
  fs.fail(FaultOp::kRegionSync, "rows.bin");
  auto graph = into_flat_graph(std::move(rows).value());
  ASSERT_FALSE(graph.is_ok());
  EXPECT_EQ(graph.error().message(), "i/o: Input/output error (os error 5)");
}

}  // namespace
}  // namespace tavrin::vector
