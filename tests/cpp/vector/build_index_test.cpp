/*
 * Builds DiskANN indexes in temporary directories and checks the header, search results, file
 * bytes or exact error text that come back. Small helpers turn float vectors into the byte strings
 * and spans the builders take, and read whole files back for comparison. Most of the refusal and
 * file-source checks are tables: a row holds inputs and an expected message, and a loop runs the
 * build and compares. Failed builds are also checked for side effects, so that an existing index
 * or input file keeps its bytes and a refused output does not appear.
 */
#include "vector/build/build_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "test_util.h"
#include "vector/distance.h"
#include "vector/index_file/dkan_file.h"

namespace tavrin::vector {
namespace {
namespace build_index_test {

using ::tavrin::testing::TempDir;
using testing::clustered;

// The span views the vector's storage and owns nothing, so the vector must outlive every use of
// the result and must not grow meanwhile.
std::span<const std::byte> bytes_of(const std::vector<float>& v) {
  return std::as_bytes(std::span<const float>(v));
}

// Truncates first, so an existing file ends up holding exactly these bytes. Binary mode keeps
// newline bytes unchanged.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, not an error, so a comparison with
// non-empty expected bytes fails when the file is missing.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Copies the floats' in-memory bytes, 4 per value in the host's byte order: 40 vectors of dim 4
// give 640 bytes.
std::string floats_text(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// A configuration small enough for fast builds: R 16, L 32, PQ m 4 with
// 16 centroids trained 4 rounds.
DiskAnnConfig small_config(std::string mode = "hybrid") {
  // Both vamana and pq are filled in here, so callers may change single fields through the arrow
  // without first checking that the optional holds a value.
  DiskAnnConfig c;
  c.vamana = DiskAnnVamanaConfig{16, 32, 1.2, BigIntWord{}, true, 64};
  c.vamana->seed.low = 42;
  c.pq = DiskAnnPqConfig{4, 16, 4, 0};
  c.mode = std::move(mode);
  return c;
}

// Exact nearest slots by scanning every vector, the reference for measuring recall. The caller
// must keep k no larger than the number of vectors, because the partial sort's middle iterator is
// begin() + k, and dim must not be 0.
std::vector<uint32_t> brute_force(const std::vector<float>& data, uint64_t dim,
                                  const float* query, uint32_t k) {
  const uint64_t n = data.size() / dim;
  std::vector<std::pair<float, uint32_t>> all(n);
  for (uint64_t i = 0; i < n; ++i)
    all[i] = {l2_squared(query, data.data() + i * dim, dim),
              static_cast<uint32_t>(i)};
  // Pairs compare by distance first and slot second, so equal distances are ordered by the lower
  // slot and the result is deterministic.
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// Checks one index three ways: its header against the configuration, its recall against brute
// force, and the searcher returned by the build against one loaded again from the file.
TEST(BuildIndexTest, ClusteredVectorsEndToEnd) {
  TempDir dir;
  const uint64_t n = 5000, dim = 32;
  const std::vector<float> data = clustered(n, dim, 16, 2024);
  DiskAnnConfig config;
  config.vamana = DiskAnnVamanaConfig{16, 32, 1.2, BigIntWord{}, true, 64};
  config.pq = DiskAnnPqConfig{16, 64, 6, 2000};
  const std::string path = dir.file("idx.dkan");
  auto built = build_from_buffer(durable::posix_file_system(), bytes_of(data),
                                 dim, path, config);
  ASSERT_TRUE(built.is_ok()) << built.error().message();
  EXPECT_EQ(built->path, path);
  EXPECT_GE(built->repair_outcome.rounds, 1u);
  EXPECT_EQ(built->repair_outcome.unreachable, 0u);
  const DiskAnnHeader& h = built->searcher->header();
  EXPECT_EQ(h.n, n);
  EXPECT_EQ(h.dim, dim);
  EXPECT_EQ(h.m, 16u);
  EXPECT_EQ(h.ksub, 64u);
  // 32 dimensions split over 16 subquantizers leave 2 dimensions in each.
  EXPECT_EQ(h.dsub, 2u);
  EXPECT_EQ(h.max_degree, 16u);

  // Queries: perturbed copies of every 100th vector.
  const std::vector<float> noise = clustered(50, dim, 1, 9, 0.0f);
  uint64_t found = 0, wanted = 0;
  // Opens the written file separately from the searcher the build returned, so the later
  // comparison shows that the file alone reproduces the results.
  auto reopened_file =
      DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kHybrid);
  ASSERT_TRUE(reopened_file.is_ok()) << reopened_file.error().message();
  auto reopened = Searcher::load(std::move(reopened_file).value());
  ASSERT_TRUE(reopened.is_ok());
  for (uint64_t q = 0; q < 50; ++q) {
    std::vector<float> query(dim);
    // Query q starts from vector q * 100, so the last one, q = 49, reads slot 4900 of 5000 and
    // stays in range.
    for (uint64_t d = 0; d < dim; ++d)
      query[d] = data[q * 100 * dim + d] + 0.3f * noise[q * dim + d];
    const auto truth = brute_force(data, dim, query.data(), 10);
    auto hits = built->searcher->search(query, 10, 64, std::nullopt);
    ASSERT_TRUE(hits.is_ok());
    for (const auto& hit : *hits) {
      // The slots in truth are distinct, so a hit adds 1 if it is a true neighbour and 0
      // otherwise.
      found += std::count(truth.begin(), truth.end(), hit.slot);
    }
    wanted += truth.size();
    auto again = (*reopened)->search(query, 10, 64, std::nullopt);
    ASSERT_TRUE(again.is_ok());
    // The sizes must match before the loop below indexes both result lists by the same i.
    ASSERT_EQ(again->size(), hits->size());
    for (size_t i = 0; i < hits->size(); ++i)
      EXPECT_EQ((*again)[i].slot, (*hits)[i].slot);
  }
  // 50 queries with 10 true neighbours each make wanted 500, so the 0.95 bound needs at least 475
  // matches. The cast keeps the division from truncating to 0.
  const double recall = static_cast<double>(found) / wanted;
  EXPECT_GE(recall, 0.95) << "recall@10 " << recall;
}

// One refused build: the first byte_length bytes of vectors are passed as the source, so a length
// can cut through a float or leave fewer vectors than the table's data holds.
struct BufferErrorCase {
  const char* name;
  std::vector<float> vectors;
  size_t byte_length;  // of the vectors' bytes
  uint64_t dim;
  std::optional<DiskAnnConfig> config;
  const char* output;  // relative to the test directory
  const char* error;
};

// Each case must fail with exactly the listed message and leave nothing at the output path.
TEST(BuildIndexTest, BufferBuildRefusals) {
  DiskAnnConfig bad_mode = small_config("fast");
  DiskAnnConfig mmap_missing = small_config();
  mmap_missing.adjacency = DiskAnnAdjacencyBackend{"mmap", std::nullopt};
  DiskAnnConfig tiny_sample = small_config();
  tiny_sample.pq->training_sample = 8;
  // 64 vectors of dim 4 take 1024 bytes. Most cases pass only 256 of them, which is 16 vectors:
  // too few for the default ksub of 256, but enough for the 16 centroids of small_config.
  const std::vector<float> some = clustered(64, 4, 2, 1);
  const BufferErrorCase cases[] = {
      {"dim 0", some, 16, 0, std::nullopt, "idx", "dim must be > 0"},
      {"13 bytes of dim 1", some, 13, 1, std::nullopt, "idx",
       "vectors length (13) is not a multiple of dim*4 (4)"},
      {"empty",
       {},
       0,
       4,
       std::nullopt,
       "idx",
       "invalid source: vector source must have at least one element"},
      {"unknown mode", some, 256, 4, bad_mode, "idx",
       "unknown DiskANN mode 'fast' (expected 'in-memory', 'hybrid', or "
       "'on-disk')"},
      {"mmap without a path", some, 256, 4, mmap_missing, "idx",
       "adjacency.mmap_path required when kind='mmap'"},
      {"default ksub over 16 vectors", some, 256, 4, std::nullopt, "idx",
       "build failed: sample size 16 must be >= ksub 256"},
      {"sample below ksub", some, 256, 4, tiny_sample, "idx",
       "build failed: sample size 8 must be >= ksub 16"},
      {"missing output directory", some, 256, 4, small_config(), "no/such/idx",
       "build failed: format: i/o error: No such file or directory (os error "
       "2)"},
  };
  for (const BufferErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the check that no output exists cannot be affected by an
    // earlier case.
    TempDir dir;
    // byte_length must not exceed the vector's own byte size, which is a precondition of first().
    auto bytes = bytes_of(c.vectors).first(c.byte_length);
    auto built = build_from_buffer(durable::posix_file_system(), bytes, c.dim,
                                   dir.file(c.output), c.config);
    ASSERT_FALSE(built.is_ok());
    EXPECT_EQ(built.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.output)));
  }
}

// Builds an index, then runs failing builds onto the same path and compares the file byte for byte
// after each one, before a valid build finally replaces it.
TEST(BuildIndexTest, OldIndexSurvivesFailedBuilds) {
  TempDir dir;
  const std::string path = dir.file("idx.dkan");
  const std::vector<float> first = clustered(200, 8, 4, 3);
  ASSERT_TRUE(build_from_buffer(durable::posix_file_system(), bytes_of(first),
                                8, path, small_config())
                  .is_ok());
  const std::string old_bytes = read_bytes(path);

  DiskAnnConfig too_wide = small_config();
  too_wide.pq->ksub = 300;
  // Names the index path itself as the rows file, a clash that has to be refused before either
  // output is written.
  DiskAnnConfig rows_on_index = small_config();
  rows_on_index.adjacency = DiskAnnAdjacencyBackend{"mmap", path};
  // 100 vectors against the first build's 200, so the header's n tells which build produced the
  // file.
  const std::vector<float> second = clustered(100, 8, 4, 4);
  struct Failing {
    const char* name;
    DiskAnnConfig config;
    const char* error;
  } failing[] = {
      {"ksub over the ceiling", too_wide,
       "build failed: pq config invalid: PqConfig validation: PqConfig: ksub "
       "300 exceeds 256 (the 8-bit code ceiling)"},
      {"rows file over the index", rows_on_index,
       "rows file '{p}' is the same file as the index file '{p}'"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    auto built = build_from_buffer(durable::posix_file_system(),
                                   bytes_of(second), 8, path, f.config);
    ASSERT_FALSE(built.is_ok());
    std::string expected = f.error;
    // The temporary path is known only at run time, so the messages carry {p} in its place. The
    // loop replaces every occurrence, as one message names the path twice; 3 is the length of the
    // placeholder.
    for (size_t at; (at = expected.find("{p}")) != std::string::npos;)
      expected.replace(at, 3, path);
    EXPECT_EQ(built.error().message(), expected);
    EXPECT_EQ(read_bytes(path), old_bytes);
  }
  // A successful build replaces it whole.
  auto built = build_from_buffer(durable::posix_file_system(), bytes_of(second),
                                 8, path, small_config());
  ASSERT_TRUE(built.is_ok()) << built.error().message();
  EXPECT_EQ(built->searcher->header().n, 100u);
  // No file with the .tmp suffix may remain beside the index after a successful build.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Contrasts two modes given a rows file: in-memory ignores both it and the PQ settings, while
// on-disk writes a copy of the graph to it.
TEST(BuildIndexTest, InMemoryModeAndRowsFile) {
  TempDir dir;
  const std::vector<float> data = clustered(300, 8, 4, 8);
  DiskAnnConfig in_memory = small_config("in-memory");
  in_memory.adjacency = DiskAnnAdjacencyBackend{"mmap", dir.file("a.rows")};
  auto plain = build_from_buffer(durable::posix_file_system(), bytes_of(data),
                                 8, dir.file("a.dkan"), in_memory);
  ASSERT_TRUE(plain.is_ok()) << plain.error().message();
  // The configuration still asks for m 4, yet the in-memory index stores no PQ data: m is 0 and
  // there is no codebook.
  EXPECT_EQ(plain->searcher->header().m, 0u);
  EXPECT_EQ(plain->searcher->codebook(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.rows")));

  DiskAnnConfig mapped = small_config("on-disk");
  mapped.adjacency = DiskAnnAdjacencyBackend{"mmap", dir.file("b.rows")};
  auto built = build_from_buffer(durable::posix_file_system(), bytes_of(data),
                                 8, dir.file("b.dkan"), mapped);
  ASSERT_TRUE(built.is_ok()) << built.error().message();
  const DkanFile& file = built->searcher->file();
  const auto graph = file.bytes().subspan(file.layout().adjacency_offset,
                                          file.layout().adjacency_length);
  const std::string rows = read_bytes(dir.file("b.rows"));
  // Every node takes a full row of 16 four-byte ids, whatever its real degree: 300 * 16 * 4 =
  // 19200 bytes. The size is asserted first because it sets how much memcmp reads.
  ASSERT_EQ(rows.size(), 300u * 16 * 4);
  EXPECT_EQ(std::memcmp(rows.data(), graph.data(), rows.size()), 0);
}

// One build from a file, through either factory. A null error means the build must succeed with n
// nodes; otherwise the message must match and n is not looked at.
struct FileCase {
  const char* name;
  // Which factory: f32 file or bvecs file.
  bool bvecs;
  std::string input;     // the input file's bytes
  uint64_t header_skip;  // f32 only
  uint64_t dim;
  uint64_t count;    // bvecs only
  std::string side;  // bvecs only: the side file's bytes before, if any
  bool side_exists;
  const char* error;  // nullptr: builds
  uint64_t n;         // nodes of the built index
};

// Makes one bvecs record: a 4-byte length in host byte order, then one byte per component. The
// declared length is written as given and is not checked against the number of bytes.
std::string bvecs_record(int32_t declared, std::vector<uint8_t> bytes) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &declared, 4);
  out.append(bytes.begin(), bytes.end());
  return out;
}

// Runs both file factories over good and malformed inputs, then compares the vectors section of
// each built index with bytes computed here from the source.
TEST(BuildIndexTest, FileSources) {
  const uint64_t dim = 4;
  std::vector<float> vectors = clustered(40, dim, 2, 6);
  const std::string floats = floats_text(vectors);
  std::string bvecs;
  for (uint64_t i = 0; i < 40; ++i)
    bvecs += bvecs_record(
        4, {uint8_t(i), uint8_t(i * 3), uint8_t(7), uint8_t(i % 5)});
  const std::string header(8, 'h');
  // The sizes in the messages follow from 16-byte vectors and 8-byte records. One extra byte makes
  // the region 640 + 1 = 641, a lone 8-byte header needs 8 + 16 = 24, and a cut at 8 * 9 + 3 = 75
  // bytes leaves 9 whole records. A side file counts as the right size at 40 * 4 * 4 = 640 bytes.
  const FileCase cases[] = {
      {"f32, 8-byte header", false, header + floats, 8, dim, 0, "", false,
       nullptr, 40},
      {"f32, dim 0", false, floats, 0, 0, 0, "", false,
       "open vectors file failed: dim must be > 0", 0},
      {"f32, header_skip 6", false, floats, 6, dim, 0, "", false,
       "open vectors file failed: header_skip (6) is not 4-byte aligned", 0},
      {"f32, one byte too many", false, header + floats + "x", 8, dim, 0, "",
       false,
       "open vectors file failed: vector region size (641) is not a multiple "
       "of dim*4 (16)",
       0},
      {"f32, header only", false, header, 8, dim, 0, "", false,
       "open vectors file failed: file too small: have 8 bytes, need at "
       "least 24 (header_skip + n * dim * 4)",
       0},
      {"bvecs", true, bvecs, 0, dim, 40, "", false, nullptr, 40},
      {"bvecs, first 30 records", true, bvecs, 0, dim, 30, "", false, nullptr,
       30},
      {"bvecs, dim 0", true, bvecs, 0, 0, 40, "", false, "dim must be > 0", 0},
      {"bvecs, count 0", true, bvecs, 0, dim, 0, "", false,
       "open f32 sidecar failed: file too small: have 0 bytes, need at least "
       "16 (header_skip + n * dim * 4)",
       0},
      {"bvecs, ends early", true, bvecs.substr(0, 8 * 9 + 3), 0, dim, 40, "",
       false,
       "bvecs->f32 conversion failed: unexpected EOF after 9 records (wanted "
       "40)",
       0},
      {"bvecs, side file of the right size reused", true, "", 0, dim, 40,
       floats, true, nullptr, 40},
      {"bvecs, side file of another size rewritten", true, bvecs, 0, dim, 40,
       floats + "xx", true, nullptr, 40},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), c.input);
    // Written only when the case asks for it, so that an absent side file stays distinct from an
    // empty one.
    if (c.side_exists) write_bytes(dir.file("side.f32"), c.side);
    const std::string out = dir.file("idx.dkan");
    auto built =
        c.bvecs
            ? build_from_bvecs_file(
                  durable::posix_file_system(), dir.file("in"), c.dim, c.count,
                  dir.file("side.f32"), out, small_config("in-memory"))
            : build_from_vector_file(durable::posix_file_system(),
                                     dir.file("in"), c.header_skip, c.dim, out,
                                     small_config("in-memory"));
    if (c.error != nullptr) {
      ASSERT_FALSE(built.is_ok());
      EXPECT_EQ(built.error().message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_TRUE(built.is_ok()) << built.error().message();
    const Searcher& s = *built->searcher;
    ASSERT_EQ(s.header().n, c.n);
    // The vectors section holds the source's vectors in slot order.
    std::string expected;
    // The reuse case has an empty bvecs input, so its vectors can only have come from the side
    // file, which was filled with floats. The f32 cases expect the same bytes, without the header.
    if (!c.bvecs || (c.side_exists && c.input.empty())) {
      expected = floats.substr(0, c.n * dim * 4);
    } else {
      for (uint64_t i = 0; i < c.n; ++i)
        for (uint64_t d = 0; d < dim; ++d) {
          // A record is 8 bytes, 4 of length and 4 of components, so component d of vector i sits
          // at i * 8 + 4 + d. Going through uint8_t keeps values above 127 from turning negative
          // where char is signed.
          const float f = static_cast<uint8_t>(bvecs[i * 8 + 4 + d]);
          expected.append(reinterpret_cast<const char*>(&f), 4);
        }
      // The converted floats must remain on disk after the build, and a side file of the wrong
      // size must have been overwritten whole: 642 bytes before, 640 after.
      EXPECT_EQ(read_bytes(dir.file("side.f32")), expected);
    }
    const DkanFile& file = s.file();
    const auto vectors_section = file.bytes().subspan(
        file.layout().vectors_offset, file.layout().vectors_length);
    // Equal sizes are required first, because the memcmp below reads expected.size() bytes from
    // the section.
    ASSERT_EQ(vectors_section.size(), expected.size());
    EXPECT_EQ(
        std::memcmp(vectors_section.data(), expected.data(), expected.size()),
        0);
  }
}

// Points an output at an input, or two outputs at one path, and checks that the build is refused
// by name and the input files keep their bytes.
TEST(BuildIndexTest, OutputsNamingAnInputAreRefusedUntouched) {
  TempDir dir;
  const std::vector<float> vectors = clustered(40, 4, 2, 6);
  const std::string floats = floats_text(vectors);
  std::string bvecs;
  for (int i = 0; i < 40; ++i) bvecs += bvecs_record(4, {1, 2, 3, uint8_t(i)});
  write_bytes(dir.file("v.f32"), floats);
  write_bytes(dir.file("v.bvecs"), bvecs);
  // A second name for the vectors file, so the first case passes only if the check follows
  // symlinks instead of comparing path strings.
  std::filesystem::create_symlink(dir.file("v.f32"), dir.file("link"));
  DiskAnnConfig rows_on_input = small_config("on-disk");
  rows_on_input.adjacency = DiskAnnAdjacencyBackend{"mmap", dir.file("v.f32")};
  auto& fs = durable::posix_file_system();
  // Holds the finished result, so all four builds run, in order, while the array is being
  // initialised and before the loop checks the first of them.
  struct Case {
    const char* name;
    Result<BuiltIndex> result;
    const char* error;
  } cases[] = {
      {"index over the vectors file",
       build_from_vector_file(fs, dir.file("v.f32"), 0, 4, dir.file("link"),
                              small_config("in-memory")),
       "index file '{d}/link' is the same file as the vectors file "
       "'{d}/v.f32'"},
      {"rows file over the vectors file",
       build_from_vector_file(fs, dir.file("v.f32"), 0, 4, dir.file("i"),
                              rows_on_input),
       "rows file '{d}/v.f32' is the same file as the vectors file "
       "'{d}/v.f32'"},
      {"side file over the bvecs file",
       build_from_bvecs_file(fs, dir.file("v.bvecs"), 4, 40,
                             dir.file("v.bvecs"), dir.file("i"),
                             small_config("in-memory")),
       "f32 side file '{d}/v.bvecs' is the same file as the bvecs file "
       "'{d}/v.bvecs'"},
      {"index over the side file",
       build_from_bvecs_file(fs, dir.file("v.bvecs"), 4, 40, dir.file("side"),
                             dir.file("side"), small_config("in-memory")),
       "index file '{d}/side' is the same file as the f32 side file "
       "'{d}/side'"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.is_ok());
    std::string expected = c.error;
    // Fills in the directory for each {d}; the messages quote paths as the caller gave them, so
    // the symlink appears under its own name.
    for (size_t at; (at = expected.find("{d}")) != std::string::npos;)
      expected.replace(at, 3, dir.path());
    EXPECT_EQ(c.result.error().message(), expected);
  }
  // Read after all the builds, so one comparison covers every attempt to write over v.f32, whether
  // through the symlink or as a rows file.
  EXPECT_EQ(read_bytes(dir.file("v.f32")), floats);
  EXPECT_EQ(read_bytes(dir.file("v.bvecs")), bvecs);
}

}  // namespace build_index_test
}  // namespace
}  // namespace tavrin::vector
