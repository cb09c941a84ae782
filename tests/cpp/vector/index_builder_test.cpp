/*
 * Runs build_graph on small data sets and checks the exact message of a refused build, or the rows
 * of a finished one in memory or read back from the rows file. A test fills an IndexBuilder with
 * options, a pointer to a source that must outlive the build, and an empty repair outcome, which
 * refused builds leave empty. The last test checks separately that output paths do not lead to an
 * input file.
 */
#include "vector/build/index_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "test_util.h"
#include "vector/build/build_paths.h"

namespace tavrin::vector {
namespace {
namespace index_builder_test {

using ::tavrin::testing::TempDir;
using testing::clustered;

// Resolved options with the small-graph settings of these tests.
BuildOptions options(DiskAnnMode mode, uint64_t max_degree = 8) {
  BuildOptions out;
  out.mode = mode;
  // 4 and 16 are the m and ksub of the messages below, so dim must be a multiple of 4 and training
  // needs at least 16 samples.
  if (mode != DiskAnnMode::kInMemory) out.pq = PqConfig{4, 16, 4, 0, 8};
  out.vamana.max_degree = max_degree;
  out.vamana.search_list_size = 16;
  return out;
}

struct ErrorCase {
  const char* name;
  uint64_t n;
  uint64_t dim;
  BuildOptions options;
  bool mmap;
  const char* error;
  bool rows_file_made;
};

// The message shows which step refused. Degree 0 is refused by the vamana build in memory but by
// the mmap adjacency when a rows file is asked for, while the sentinel degree gets the vamana
// message both ways. The degree cases carry PQ settings that 50 vectors satisfy (ksub 16), so PQ
// does not refuse first.
TEST(BuildGraphTest, RefusalsInPipelineOrder) {
  auto with_pq = [](PqConfig pq) {
    BuildOptions o = options(DiskAnnMode::kHybrid);
    o.pq = pq;
    return o;
  };
  const ErrorCase cases[] = {
      {"ksub above the 8-bit ceiling", 300, 8,
       with_pq(PqConfig{4, 300, 1, 0, 8}), false,
       "pq config invalid: PqConfig validation: PqConfig: ksub 300 exceeds "
       "256 (the 8-bit code ceiling)",
       false},
      {"dim not divisible by m", 300, 6, with_pq(PqConfig{4, 16, 1, 0, 8}),
       false, "pq config invalid: dim (6) must be divisible by m (4)", false},
      {"one vector, default ksub", 1, 8, with_pq(PqConfig{4, 256, 1, 0, 8}),
       false, "sample size 1 must be >= ksub 256", false},
      {"100 vectors, default ksub", 100, 8,
       with_pq(PqConfig{4, 256, 1, 200000, 8}), false,
       "sample size 100 must be >= ksub 256", false},
      {"sample capped below ksub", 100, 8, with_pq(PqConfig{4, 16, 1, 8, 8}),
       false, "sample size 8 must be >= ksub 16", false},
      {"no vectors", 0, 8, options(DiskAnnMode::kInMemory), false,
       "vamana build: vector source must have at least one element", false},
      {"max_degree 0 in memory", 50, 8, options(DiskAnnMode::kHybrid, 0), false,
       "vamana build: max_degree must be > 0", false},
      {"max_degree 0 in a rows file", 50, 8, options(DiskAnnMode::kHybrid, 0),
       true, "mmap adjacency: max_degree must be > 0", false},
      {"max_degree at the sentinel in memory", 50, 8,
       options(DiskAnnMode::kHybrid, 4294967295u), false,
       "vamana build: max_degree 4294967295 would overflow the on-disk "
       "sentinel space",
       false},
      {"max_degree at the sentinel in a rows file", 50, 8,
       options(DiskAnnMode::kHybrid, 4294967295u), true,
       "vamana build: max_degree 4294967295 would overflow the on-disk "
       "sentinel space",
       false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so that a rows file from one case cannot upset the existence
    // check of the next.
    TempDir dir;
    std::vector<float> data = clustered(c.n, c.dim, 4, 7);
    InMemoryVectorSource source(data, c.dim == 0 ? 1 : c.dim);
    IndexBuilder builder{c.options, &source, std::nullopt};
    if (c.mmap) builder.options.mmap_path = dir.file("rows/adj.bin");
    auto built = build_graph(builder, durable::posix_file_system());
    ASSERT_FALSE(built.is_ok());
    EXPECT_EQ(built.error().message(), c.error);
    EXPECT_FALSE(builder.last_repair_outcome.has_value());
    EXPECT_EQ(std::filesystem::exists(dir.file("rows/adj.bin")),
              c.rows_file_made);
  }
}

TEST(BuildGraphTest, RowsFileThatCannotBeMade) {
  TempDir dir;
  // A plain file takes the name that the rows file needs as its parent directory, so the build
  // fails with EEXIST, which is 17 on Linux.
  std::ofstream(dir.file("plain")) << "x";
  std::vector<float> data = clustered(50, 8, 2, 3);
  InMemoryVectorSource source(data, 8);
  IndexBuilder builder{options(DiskAnnMode::kHybrid), &source, std::nullopt};
  builder.options.mmap_path = dir.file("plain/adj.bin");
  auto built = build_graph(builder, durable::posix_file_system());
  ASSERT_FALSE(built.is_ok());
  EXPECT_EQ(built.error().message(),
            "mmap adjacency: i/o: File exists (os error 17)");
}

// The smallest graph: node 0 has to be the entry point, and its row is empty because there is no
// other node to link to.
TEST(BuildGraphTest, OneVectorInMemory) {
  std::vector<float> data = {1, 2, 3};
  InMemoryVectorSource source(data, 3);
  IndexBuilder builder{options(DiskAnnMode::kInMemory), &source, std::nullopt};
  auto built = build_graph(builder, durable::posix_file_system());
  ASSERT_TRUE(built.is_ok()) << built.error().message();
  EXPECT_EQ(built->entry_point, 0u);
  EXPECT_FALSE(built->codebook.has_value());
  EXPECT_EQ(built->codes.size(), 0u);
  ASSERT_NE(built->ram_rows, nullptr);
  std::vector<uint32_t> row;
  built->ram_rows->read_row(0, row);
  EXPECT_TRUE(row.empty());
  ASSERT_TRUE(builder.last_repair_outcome.has_value());
  EXPECT_EQ(builder.last_repair_outcome->unreachable, 0u);
}

// The rows file is a bare array of n * r uint32 slots without a header: row i starts at slot i *
// r, and slots past its length hold kEmptySlot. Here that is 300 * 8 * 4 = 9600 bytes; a row of 5
// ids at i = 2 would fill slots 16 to 20 and leave 21 to 23 empty.
TEST(BuildGraphTest, RowsFileHoldsTheFinalRows) {
  TempDir dir;
  const uint64_t n = 300, dim = 8, r = 8;
  std::vector<float> data = clustered(n, dim, 4, 11);
  InMemoryVectorSource source(data, dim);
  IndexBuilder builder{options(DiskAnnMode::kOnDisk, r), &source, std::nullopt};
  builder.options.mmap_path = dir.file("deep/er/adj.bin");
  // A second build over the same rows file truncates and reuses it.
  for (int round = 0; round < 2; ++round) {
    auto built = build_graph(builder, durable::posix_file_system());
    ASSERT_TRUE(built.is_ok()) << built.error().message();
    ASSERT_NE(built->mmap_rows, nullptr);
    EXPECT_EQ(built->ram_rows, nullptr);
    ASSERT_TRUE(built->codebook.has_value());
    EXPECT_EQ(built->codes.size(), n * 4);
    // Copied out while the mapping is alive, since the reset below ends it before the comparison.
    const auto rows = testing::all_rows(*built->mmap_rows);
    built->mmap_rows.reset();  // unmapped; the file stays
    std::ifstream in(dir.file("deep/er/adj.bin"), std::ios::binary);
    // One slot more than expected, so that the read runs into the end of the file and gcount also
    // reveals trailing data.
    std::vector<uint32_t> file(n * r + 1);
    in.read(reinterpret_cast<char*>(file.data()), (n * r + 1) * 4);
    ASSERT_EQ(static_cast<uint64_t>(in.gcount()), n * r * 4);
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_FALSE(rows[i].empty());
      for (uint64_t j = 0; j < r; ++j)
        EXPECT_EQ(file[i * r + j],
                  j < rows[i].size() ? rows[i][j] : kEmptySlot);
    }
  }
}

TEST(BuildGraphTest, InMemoryModeIgnoresPqAndRowsFile) {
  TempDir dir;
  std::vector<float> data = clustered(200, 8, 4, 5);
  InMemoryVectorSource source(data, 8);
  // resolve_build_options drops both for the in-memory mode.
  DiskAnnConfig config;
  config.mode = "in-memory";
  config.pq = DiskAnnPqConfig{4, 16, 2, 0};
  config.adjacency = DiskAnnAdjacencyBackend{"mmap", dir.file("adj.bin")};
  // The config asks for PQ and a rows file, and the build runs on what the resolver returns, so
  // the checks below cover the two steps together.
  auto resolved = resolve_build_options(config, 8);
  ASSERT_TRUE(resolved.is_ok());
  resolved->vamana.max_degree = 8;
  IndexBuilder builder{*resolved, &source, std::nullopt};
  auto built = build_graph(builder, durable::posix_file_system());
  ASSERT_TRUE(built.is_ok()) << built.error().message();
  EXPECT_FALSE(built->codebook.has_value());
  EXPECT_NE(built->ram_rows, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("adj.bin")));
}

// Messages carry {d} for the temporary directory, whose path is known only at run time.
struct PathCase {
  const char* name;
  std::vector<NamedPath> inputs;
  std::vector<NamedPath> outputs;
  const char* error;  // nullptr: accepted
};

// Paths are compared by the file they lead to, so both kinds of link to the input are refused,
// while an output that does not exist yet is accepted. In the last case "hard" is reported for
// matching the second input, although the later output "other" matches the first: output order
// decides before input order.
TEST(BuildPathsTest, OutputsNamingAnInputAreRefused) {
  TempDir dir;
  std::ofstream(dir.file("in")) << "vectors";
  std::ofstream(dir.file("other")) << "x";
  std::filesystem::create_hard_link(dir.file("in"), dir.file("hard"));
  std::filesystem::create_symlink(dir.file("in"), dir.file("soft"));
  const NamedPath in{"vectors file", dir.file("in")};
  const PathCase cases[] = {
      {"distinct files", {in}, {{"index file", dir.file("other")}}, nullptr},
      {"missing output", {in}, {{"index file", dir.file("new")}}, nullptr},
      {"same path",
       {in},
       {{"rows file", dir.file("in")}},
       "rows file '{d}/in' is the same file as the vectors file '{d}/in'"},
      {"hard link",
       {in},
       {{"index file", dir.file("hard")}},
       "index file '{d}/hard' is the same file as the vectors file '{d}/in'"},
      {"symbolic link",
       {in},
       {{"f32 side file", dir.file("soft")}},
       "f32 side file '{d}/soft' is the same file as the vectors file "
       "'{d}/in'"},
      {"second input, first offending output",
       {{"bvecs file", dir.file("other")}, in},
       {{"index file", dir.file("new")},
        {"rows file", dir.file("hard")},
        {"f32 side file", dir.file("other")}},
       "rows file '{d}/hard' is the same file as the vectors file '{d}/in'"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = check_outputs_not_inputs(durable::posix_file_system(), c.inputs,
                                        c.outputs);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.is_ok()) << s.message();
      continue;
    }
    std::string expected = c.error;
    // Fills in each {d}, two in a full message. The search restarts from the front, so it ends
    // only if the inserted path does not itself contain {d}.
    for (size_t at; (at = expected.find("{d}")) != std::string::npos;)
      expected.replace(at, 3, dir.path());
    EXPECT_EQ(s.message(), expected);
  }
}

}  // namespace index_builder_test
}  // namespace
}  // namespace tavrin::vector
