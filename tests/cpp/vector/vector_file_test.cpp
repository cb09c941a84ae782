/*
 * Checks how raw float files are mapped as vectors and how byte-vector records are converted into
 * such files. Each test writes its input into a temporary directory, calls the function on the
 * real file system, then compares either the exact error text or kind, or the data that results.
 * Two case tables cover the refusals and the small conversions, where a null error means success
 * is expected. Separate tests cover links, directories, file permissions and an output too large
 * for one buffer.
 */
#include "vector/build/vector_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::vector {
namespace {

using ::tavrin::testing::TempDir;

// Any previous content is dropped. The stream closes on return, so the bytes are in the file
// before the tested function opens it.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Four bytes per float in the host's byte order, with no header: {1, 2} gives 8 bytes.
std::string floats_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// A byte-vector record: the declared dimension, then the bytes.
std::string bvecs_record(int32_t declared, const std::vector<uint8_t>& bytes) {
  // The declared dimension is independent of the number of bytes that follow, so a case can build
  // a record that lies about its size or declares a negative one.
  std::string out(4, '\0');
  std::memcpy(out.data(), &declared, 4);
  out.append(bytes.begin(), bytes.end());
  return out;
}

// Only one of the last two fields matters in a case: n is compared only when error is null.
struct MapCase {
  const char* name;
  uint64_t header_skip;
  uint64_t dim;
  uint64_t file_bytes;  // -1: no file at all
  const char* error;    // nullptr: maps
  uint64_t n;
};

TEST(MapVectorFileTest, RefusalsAndCounts) {
  const uint64_t kNoFile = UINT64_MAX;
  // A file must hold the header and at least one whole vector: with a 16-byte header and dim 3
  // that is 16 + 12 = 28 bytes. Beyond that the size must divide evenly: 45 bytes behind a skip of
  // 8 leave 37, one more than three vectors of 12. The zero-dim case without a file pins the order
  // of checks, since dim is refused before the open can fail.
  const MapCase cases[] = {
      {"zero dim", 0, 0, 12, "dim must be > 0", 0},
      {"unaligned skip", 6, 3, 6 + 12, "header_skip (6) is not 4-byte aligned",
       0},
      {"zero dim before missing file", 0, 0, kNoFile, "dim must be > 0", 0},
      {"missing file", 0, 3, kNoFile,
       "file open failed: No such file or directory (os error 2)", 0},
      {"shorter than header", 16, 3, 8,
       "file too small: have 8 bytes, need at least 16 "
       "(header_skip + n * dim * 4)",
       0},
      {"exactly the header", 16, 3, 16,
       "file too small: have 16 bytes, need at least 28 "
       "(header_skip + n * dim * 4)",
       0},
      {"empty file", 0, 3, 0,
       "file too small: have 0 bytes, need at least 12 "
       "(header_skip + n * dim * 4)",
       0},
      {"three vectors behind 8 bytes", 8, 3, 8 + 36, nullptr, 3},
      {"one byte too many", 8, 3, 8 + 37,
       "vector region size (37) is not a multiple of dim*4 (12)", 0},
      {"one vector, no header", 0, 5, 20, nullptr, 1},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the missing-file case from finding a file an earlier
    // case wrote.
    TempDir dir;
    const std::string path = dir.file("v.f32");
    std::string bytes;
    for (uint64_t i = 0; c.file_bytes != kNoFile && i < c.file_bytes; ++i)
      bytes.push_back(static_cast<char>(i));
    if (c.file_bytes != kNoFile) {
      // Floats behind the header that the source must read back.
      for (uint64_t off = c.header_skip; off + 4 <= bytes.size(); off += 4) {
        // Each float stores its own byte offset, so a read from the wrong place gives a wrong
        // value. With skip 8 and dim 3, component 2 of vector 1 must be 8 + (3 + 2) * 4 = 28.
        const float f = static_cast<float>(off);
        std::memcpy(bytes.data() + off, &f, 4);
      }
      write_bytes(path, bytes);
    }
    auto mapped = map_vector_file(durable::posix_file_system(), path,
                                  c.header_skip, c.dim);
    if (c.error != nullptr) {
      ASSERT_FALSE(mapped.is_ok());
      EXPECT_EQ(mapped.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(mapped.is_ok()) << mapped.error().message();
    const MappedVectorFile& source = **mapped;
    EXPECT_EQ(source.count(), c.n);
    EXPECT_EQ(source.dim(), c.dim);
    for (uint64_t i = 0; i < c.n; ++i)
      for (uint64_t d = 0; d < c.dim; ++d)
        EXPECT_EQ(source.vector(i)[d],
                  static_cast<float>(c.header_skip + (i * c.dim + d) * 4));
  }
}

TEST(MapVectorFileTest, RefusesSymlinksAndDirectories) {
  TempDir dir;
  write_bytes(dir.file("v.f32"), floats_bytes({1, 2}));
  // The link's target is a well-formed file of one 2-float vector, so the refusal can only come
  // from the link itself.
  std::filesystem::create_symlink(dir.file("v.f32"), dir.file("link"));
  auto via_link =
      map_vector_file(durable::posix_file_system(), dir.file("link"), 0, 2);
  ASSERT_FALSE(via_link.is_ok());
  EXPECT_TRUE(via_link.error().kind() == VectorErrorKind::kFileOpen);
  auto directory =
      map_vector_file(durable::posix_file_system(), dir.path(), 0, 2);
  ASSERT_FALSE(directory.is_ok());
  EXPECT_TRUE(directory.error().kind() == VectorErrorKind::kFileOpen);
}

struct BvecsCase {
  const char* name;
  uint64_t dim;
  uint64_t count;
  std::vector<std::string> records;
  const char* error;  // nullptr: converts
  std::vector<float> floats;
};

TEST(ConvertBvecsTest, RecordsAndRefusals) {
  // 0 and 255 are the ends of the byte range; a signed read would turn 255 into -1.
  const std::string r0 = bvecs_record(2, {0, 255});
  const std::string r1 = bvecs_record(2, {7, 8});
  const std::string r2 = bvecs_record(2, {9, 10});
  // Dimension errors name the record by its index from 0, while EOF errors count complete records.
  // Cutting r1 to 5 bytes leaves its dimension word and one of two values, so only r0 counts.
  const BvecsCase cases[] = {
      {"two records", 2, 2, {r0, r1}, nullptr, {0, 255, 7, 8}},
      {"records after count ignored", 2, 1, {r0, r1, r2}, nullptr, {0, 255}},
      {"count zero", 2, 0, {r0}, nullptr, {}},
      {"third record declares dim + 1",
       2,
       3,
       {r0, r1, bvecs_record(3, {1, 2, 3})},
       "record 2: declared dim 3 != expected 2",
       {}},
      {"negative declared dim",
       2,
       1,
       {bvecs_record(-2, {1, 2})},
       "record 0: declared dim -2 != expected 2",
       {}},
      {"ends inside the second record",
       2,
       3,
       {r0, r1.substr(0, 5)},
       "unexpected EOF after 1 records (wanted 3)",
       {}},
      {"ends inside a dimension word",
       2,
       2,
       {r0, r1.substr(0, 2)},
       "unexpected EOF after 1 records (wanted 2)",
       {}},
      {"empty input",
       2,
       1,
       {},
       "unexpected EOF after 0 records (wanted 1)",
       {}},
      {"zero dim", 0, 1, {r0}, "dim must be > 0", {}},
  };
  for (const BvecsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string input;
    for (const auto& r : c.records) input += r;
    write_bytes(dir.file("in.bvecs"), input);
    auto error =
        convert_bvecs_to_f32(durable::posix_file_system(), dir.file("in.bvecs"),
                             c.dim, c.count, dir.file("side.f32"));
    if (c.error != nullptr) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->message(), c.error);
      continue;
    }
    ASSERT_FALSE(error.has_value()) << error->message();
    EXPECT_EQ(read_bytes(dir.file("side.f32")), floats_bytes(c.floats));
  }
}

TEST(ConvertBvecsTest, ReplacesALinkRatherThanWritingThroughIt) {
  TempDir dir;
  write_bytes(dir.file("in.bvecs"), bvecs_record(1, {5}));
  write_bytes(dir.file("victim"), "keep me");
  // Writing through this link would overwrite the victim file, so the output must take the link's
  // place instead.
  std::filesystem::create_symlink(dir.file("victim"), dir.file("side.f32"));
  auto error =
      convert_bvecs_to_f32(durable::posix_file_system(), dir.file("in.bvecs"),
                           1, 1, dir.file("side.f32"));
  ASSERT_FALSE(error.has_value()) << error->message();
  EXPECT_EQ(read_bytes(dir.file("victim")), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("side.f32")));
  EXPECT_EQ(read_bytes(dir.file("side.f32")), floats_bytes({5}));
  // umask can only be read by setting it, so it is zeroed and restored at once. The expected mode
  // depends on it: 0644 stays 0644 under a mask of 022 but becomes 0600 under 077.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir.file("side.f32")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644 & ~mask));
}

TEST(ConvertBvecsTest, StreamsPastOneBuffer) {
  // More than 4 MiB of output: records cross both buffers' edges.
  TempDir dir;
  const uint64_t dim = 300, count = 4000;
  std::string input;
  for (uint64_t r = 0; r < count; ++r) {
    std::vector<uint8_t> bytes(dim);
    // The value wraps at 256 and depends on both record and component, so output shifted by one
    // position shows up.
    for (uint64_t d = 0; d < dim; ++d) bytes[d] = static_cast<uint8_t>(r + d);
    input += bvecs_record(static_cast<int32_t>(dim), bytes);
  }
  write_bytes(dir.file("in.bvecs"), input);
  auto error =
      convert_bvecs_to_f32(durable::posix_file_system(), dir.file("in.bvecs"),
                           dim, count, dir.file("side.f32"));
  ASSERT_FALSE(error.has_value()) << error->message();
  const std::string out = read_bytes(dir.file("side.f32"));
  // Must hold before the loop below, which copies from computed offsets without checking them.
  ASSERT_EQ(out.size(), count * dim * 4);
  // Record 3495 starts at byte 3495 * 1200 = 4194000 and ends at 4195200, so it straddles the 4
  // MiB mark at 4194304. The first and last records check both ends of the file.
  for (uint64_t r : {uint64_t{0}, uint64_t{3495}, count - 1}) {
    for (uint64_t d : {uint64_t{0}, dim - 1}) {
      float f;
      std::memcpy(&f, out.data() + (r * dim + d) * 4, 4);
      EXPECT_EQ(f, static_cast<float>(static_cast<uint8_t>(r + d)));
    }
  }
}

}  // namespace
}  // namespace tavrin::vector
