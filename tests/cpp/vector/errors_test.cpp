/*
 * Pins the exact wording of the vector error messages, which callers see as plain text. The first
 * test builds error values by hand, through their constructors, io() and wrap(), and compares
 * their texts with a flat table of expected strings. The second provokes refusals from train_pq,
 * validate_shape and train_codebook and compares what they return, with the build prefix put in
 * front where a build would report it. Nesting goes from the inside out: an inner error gives its
 * text, wrap() or io() puts the outer text before it, and method_error adds the JavaScript prefix
 * last.
 */
#include "vector/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vector/pq.h"

namespace tavrin::vector {
namespace {

using enum VectorErrorTraits::Kind;

// magic_text prints a magic as decimal byte values, so these four letters come out as [68, 75, 65,
// 78]. The bad magic message still spells the expected value as 'DKAN', so the two forms are
// pinned separately.
const Magic kDkan{'D', 'K', 'A', 'N'};
// Plays the magic found in a file that does not match. Four zero bytes must still print as four
// numbers and not as an empty text.
const Magic kZero{0, 0, 0, 0};
// The two slot map magics differ in the last byte alone, 70 against 82. The mismatch text
// therefore shows which one was passed as expected and which as found, and swapping the arguments
// fails the case.
const Magic kSltf{'S', 'L', 'T', 'F'};
const Magic kSltr{'S', 'L', 'T', 'R'};

// Both members own their text. Most rows take message() from a temporary error that is gone before
// the comparison loop runs, so a view into it would dangle.
struct Case {
  std::string got;
  std::string want;
};

// Every case of every error type, nested errors with their outer texts, and
// the prefixes the JavaScript methods put in front.
TEST(VectorErrors, EveryCaseHasItsExactText) {
  // Two kinds of I/O cause: this one comes from errno and ends in "(os error 2)", the next carries
  // a text of its own and must pass through with no such suffix.
  const Status enoent = Status::from_errno(ENOENT);
  const Status own = Status::io_error("offset overflow");
  // The rows with an errno cause append this one string, so a change in how from_errno words
  // ENOENT fails them all together.
  const std::string no_such = "No such file or directory (os error 2)";
  // Takes the magic that was found and nothing else, as the expected 'DKAN' is part of the
  // message. It is used twice below, bare and behind the open prefix.
  const DiskAnnFormatError bad_magic(kIndexBadMagic, magic_text(kZero));
  // The arguments are the refused ksub, the ceiling and the code width in bits. The ceiling is 2
  // to the width: 256 for 8 bits here, 16 for 4 bits in the row with ksub 17.
  const PqConfigError ksub_257(kKsubOverCeiling, 257, 256, 8);

  // Rows are grouped by error type. The same kind name, such as kZeroDim or kIoError, is given to
  // several types, and each type must supply its own text for it. New rows are best added at the
  // end of a group, though this shifts the case numbers after them.
  const std::vector<Case> cases = {
      {magic_text(kDkan), "[68, 75, 65, 78]"},
      {magic_text(kZero), "[0, 0, 0, 0]"},

      {DiskAnnError(kPqConfigInvalid, "dim, m, ksub must all be > 0").message(),
       "pq config invalid: dim, m, ksub must all be > 0"},
      {DiskAnnError::wrap(kVamanaBuild, VamanaBuildError(kZeroDim)).message(),
       "vamana build: dim must be > 0"},
      {DiskAnnError::wrap(kFormat, DiskAnnFormatError::io(kIoError, enoent))
           .message(),
       "format: i/o error: " + no_such},
      {DiskAnnError::wrap(kMmapAdjacency, MmapAdjacencyError(kZeroNodes))
           .message(),
       "mmap adjacency: n must be > 0"},
      {DiskAnnError::io(kIo, own).message(), "i/o: offset overflow"},
      {DiskAnnError(kSampleTooSmall, 100, 256).message(),
       "sample size 100 must be >= ksub 256"},

      {DiskAnnFormatError(kTooSmallForHeader, 100, 4096).message(),
       "file too small for header: have 100 bytes, need 4096"},
      {bad_magic.message(),
       "magic mismatch: expected 'DKAN', got [0, 0, 0, 0]"},
      {DiskAnnFormatError(kIndexBadVersion, 2, 1).message(),
       "unsupported format version 2 (this build supports 1)"},
      {DiskAnnFormatError(kIndexTruncated, 5000, 9000).message(),
       "file truncated: have 5000 bytes, layout requires 9000"},
      {DiskAnnFormatError(kSectionLength, "codes", 3, 4).message(),
       "section length mismatch (codes): got 3, expected 4"},
      {DiskAnnFormatError(kCodebookMismatch).message(),
       "codebook parameters in payload don't match header"},
      {DiskAnnFormatError(kAdjacencyMismatch, 64, 10).message(),
       "adjacency parameters don't match header (max_degree=64, n=10)"},
      {DiskAnnFormatError::io(kIoError, enoent).message(),
       "i/o error: " + no_such},

      {MmapAdjacencyError::io(kIo, enoent).message(), "i/o: " + no_such},
      {MmapAdjacencyError(kZeroMaxDegree).message(), "max_degree must be > 0"},
      {MmapAdjacencyError(kZeroNodes).message(), "n must be > 0"},
      {MmapAdjacencyError(kSizeOverflow, 1ull << 31, 1ull << 31).message(),
       "size overflow: n=2147483648 max_degree=2147483648 would exceed "
       "SSIZE_MAX"},

      {VamanaBuildError(kZeroDim).message(), "dim must be > 0"},
      {VamanaBuildError(kEmptySource).message(),
       "vector source must have at least one element"},
      {VamanaBuildError(kZeroMaxDegree).message(), "max_degree must be > 0"},
      {VamanaBuildError(kMaxDegreeOverflow, 4294967295ull).message(),
       "max_degree 4294967295 would overflow the on-disk sentinel space"},
      {VamanaBuildError(kTooManyNodes, 4294967296ull, 4294967295u).message(),
       "node count 4294967296 exceeds adjacency sentinel space (4294967295)"},
      {VamanaBuildError(kConfig, "delta_count > 0 but delta buffer is None")
           .message(),
       "config error: delta_count > 0 but delta buffer is None"},

      {VectorFileError::io(kFileOpen, enoent).message(),
       "file open failed: " + no_such},
      {VectorFileError(kZeroDim).message(), "dim must be > 0"},
      {VectorFileError(kUnalignedHeaderSkip, 6).message(),
       "header_skip (6) is not 4-byte aligned"},
      {VectorFileError(kFileTooSmall, 10, 520).message(),
       "file too small: have 10 bytes, need at least 520 (header_skip + n * "
       "dim * 4)"},
      {VectorFileError(kRegionNotMultiple, 100, 512).message(),
       "vector region size (100) is not a multiple of dim*4 (512)"},

      {SearchError(kDimMismatch, 64, 128).message(),
       "query dim 64 doesn't match index dim 128"},
      {SearchError(kZeroK).message(), "k must be > 0"},
      {SearchError(kInvalidHeader, "dim, m, ksub must all be > 0").message(),
       "invalid index header: dim, m, ksub must all be > 0"},

      {PqConfigError(kBadBitsPerCode, 7).message(),
       "PqConfig: bits_per_code must be 4 or 8, got 7"},
      {ksub_257.message(),
       "PqConfig: ksub 257 exceeds 256 (the 8-bit code ceiling)"},
      {PqConfigError(kKsubOverCeiling, 17, 16, 4).message(),
       "PqConfig: ksub 17 exceeds 16 (the 4-bit code ceiling)"},

      {BvecsError::io(kBvecsIo, enoent).message(), "io: " + no_such},
      {BvecsError(kZeroDim).message(), "dim must be > 0"},
      {BvecsError(kBvecsDimMismatch, 0, -1, 128).message(),
       "record 0: declared dim -1 != expected 128"},
      {BvecsError(kUnexpectedEof, 3, 10).message(),
       "unexpected EOF after 3 records (wanted 10)"},

      {SlotMapError(kTooSmallForHeader, 10, 64).message(),
       "file too small for header: have 10 bytes, need 64"},
      {SlotMapError(kSlotMapBadMagic, magic_text(kSltf), magic_text(kSltr))
           .message(),
       "magic mismatch: expected [83, 76, 84, 70], got [83, 76, 84, 82]"},
      {SlotMapError(kSlotMapBadVersion, 9, 1).message(),
       "unsupported slotmap version 9 (this build supports 1)"},
      {SlotMapError(kSlotMapTruncated, 64, 96).message(),
       "slotmap truncated: have 64 bytes, layout requires 96"},
      {SlotMapError(kCountMismatch, 5, 6).message(),
       "forward slotmap node_count 5 does not match index node_count 6"},
      {SlotMapError::io(kIoError, own).message(), "i/o error: offset overflow"},

      // With the JavaScript prefixes.
      {method_error(js_prefix::kOpenFailed, bad_magic).message(),
       "open failed: magic mismatch: expected 'DKAN', got [0, 0, 0, 0]"},
      {method_error(js_prefix::kSearch, SearchError(kZeroK)).message(),
       "search failed: k must be > 0"},
      {method_error(
           js_prefix::kForwardSlotMapOpen,
           SlotMapError(kSlotMapBadMagic, magic_text(kSltf), magic_text(kSltr)))
           .message(),
       "forward slotmap open failed: magic mismatch: expected [83, 76, 84, "
       "70], got [83, 76, 84, 82]"},
      {method_error(js_prefix::kBvecsConversion,
                    BvecsError(kBvecsDimMismatch, 0, -1, 128))
           .message(),
       "bvecs->f32 conversion failed: record 0: declared dim -1 != expected "
       "128"},
      {method_error(js_prefix::kBuildFailed,
                    DiskAnnError::wrap(
                        kFormat, DiskAnnFormatError::io(kIoError, enoent)))
           .message(),
       "build failed: format: i/o error: " + no_such},
      {method_error(js_prefix::kStampWrite, own).message(),
       "familygen stamp write failed: offset overflow"},
      {stat_failed_text("/x/idx.dkan", enoent),
       "stat /x/idx.dkan failed: " + no_such},
      {family_swap_failed_text("/x/a.tmp", "/x/a", enoent),
       "family swap rename /x/a.tmp -> /x/a failed: " + no_such},
  };
  // EXPECT rather than ASSERT, so one run lists every wrong text. The reported number counts from
  // 0: cases 0 and 1 are the magic_text rows and case 2 is the first DiskAnnError.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// The PQ refusals as a build produces them, nested to the JavaScript text.
TEST(VectorErrors, PqRefusalsNestAsTheBuildReportsThem) {
  // 100 vectors of dim 8. The count matters to the table below: 100 is too few for ksub 256 but
  // enough for ksub 16.
  std::vector<float> data(100 * 8);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 13);
  InMemoryVectorSource source8(data, 8);
  // 300 vectors of dim 100, used for the divisibility row: 100 = 8 * 12 + 4, so m = 12 does not
  // divide it.
  std::vector<float> data100(300 * 100, 1.0f);
  InMemoryVectorSource source100(data100, 100);

  // The source is held by pointer because the rows use two sources of different dim; both must
  // outlive the table. In config the first value is m, the second ksub, the fourth the sample size
  // and the last the bits per code, as the expected texts show.
  struct PqCase {
    const VectorSource* source;
    PqConfig config;
    std::string want;
  };
  // The rows also fix the order of the checks. With ksub 257 the 100 vectors are too few as well,
  // yet the ksub ceiling is what gets reported, so the config is checked before the sample. A
  // sample size of 0 takes the whole source, hence "sample size 100", while 10 limits it to 10
  // vectors. The sample refusals carry no "pq config invalid" part.
  const std::vector<PqCase> cases = {
      {&source8, {2, 257, 1, 0, 8},
       "build failed: pq config invalid: PqConfig validation: PqConfig: ksub "
       "257 exceeds 256 (the 8-bit code ceiling)"},
      {&source8, {2, 300, 1, 0, 8},
       "build failed: pq config invalid: PqConfig validation: PqConfig: ksub "
       "300 exceeds 256 (the 8-bit code ceiling)"},
      {&source8, {2, 16, 1, 0, 5},
       "build failed: pq config invalid: PqConfig validation: PqConfig: "
       "bits_per_code must be 4 or 8, got 5"},
      {&source8, {0, 16, 1, 0, 8},
       "build failed: pq config invalid: dim, m, ksub must all be > 0"},
      {&source100, {12, 16, 1, 0, 8},
       "build failed: pq config invalid: dim (100) must be divisible by m "
       "(12)"},
      {&source8, {2, 256, 1, 0, 8},
       "build failed: sample size 100 must be >= ksub 256"},
      {&source8, {2, 16, 1, 10, 8},
       "build failed: sample size 10 must be >= ksub 16"},
  };
  for (const PqCase& c : cases) {
    // The refusal comes back as an error result. The ASSERT must stand before error() is read,
    // since a codebook that was trained after all has no error to read.
    auto codebook = train_pq(*c.source, c.config);
    ASSERT_FALSE(codebook.is_ok()) << c.want;
    EXPECT_EQ(method_error(js_prefix::kBuildFailed, codebook.error()).message(),
              c.want);
  }
  // The shape's own refusal of ksub when the code width is not the limit.
  auto shape = PqConfig::validate_shape(8, 2, 300);
  // Called directly, validate_shape knows no code width, so 300 is refused in other words than in
  // the table above, where the 8-bit ceiling answers first. Dim 8 and m 2 are fine, which leaves
  // ksub as the one thing wrong.
  ASSERT_FALSE(shape.is_ok());
  EXPECT_EQ(shape.error().message(),
            "ksub (300) must be <= 256 so codes fit in u8");
  // The trainer's own two refusals.
  const PqShape s{4, 2, 4, 2};
  // With dim 4, ten floats are two vectors and a half, and twelve floats are three whole vectors,
  // one fewer than ksub = 4.
  std::vector<float> odd(10), few(12);
  auto a = train_codebook(odd, s, 1);
  ASSERT_FALSE(a.is_ok());
  EXPECT_EQ(a.error().message(),
            "pq config invalid: vectors length (10) must be a multiple of dim "
            "(4)");
  // Twelve floats pass the multiple-of-dim check, so this call reaches the count check behind it.
  auto b = train_codebook(few, s, 1);
  ASSERT_FALSE(b.is_ok());
  EXPECT_EQ(b.error().message(),
            "pq config invalid: need at least ksub (4) training vectors, got 3");
}

}  // namespace
}  // namespace tavrin::vector
