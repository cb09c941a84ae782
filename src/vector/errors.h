// The errors of the vector index: one text table for the subsystem and one
// error type per component (PQ code width, rows file, build input, index
// file, whole build, vector files, search, byte vectors, slot maps). The
// types differ only so that a build wraps a component's error (kVamanaBuild,
// kFormat, kMmapAdjacency: its own text, ": ", the inner message) instead of
// passing it on. Errors are plain values.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::vector {

// Four stored magic bytes; printed as "[68, 75, 65, 78]".
using Magic = std::array<uint8_t, 4>;
std::string magic_text(const Magic& magic);

struct VectorErrorTraits {
  // Kind order is fixed. I/O kinds carry the system's text (or one of the
  // operation's own) and its errno.
  enum class Kind : uint8_t {
    // Shared by several components.
    kIo,       // text
    kIoError,  // text
    kZeroDim,
    kZeroMaxDegree,
    kTooSmallForHeader,  // file size, header size
    // PQ code width.
    kBadBitsPerCode,   // bits
    kKsubOverCeiling,  // ksub, ceiling, bits
    // Rows file.
    kZeroNodes,
    kSizeOverflow,  // n, max_degree
    // Build input.
    kEmptySource,
    kMaxDegreeOverflow,  // max_degree
    kTooManyNodes,       // n, sentinel space
    kConfig,             // text
    // Index file.
    kIndexBadMagic,    // magic got
    kIndexBadVersion,  // found, supported
    kIndexTruncated,   // file size, required
    kSectionLength,    // section, got, expected
    kCodebookMismatch,
    kAdjacencyMismatch,  // max_degree, n
    // A whole build.
    kPqConfigInvalid,  // text
    kVamanaBuild,      // the cause: the build input's error
    kFormat,           // the cause: the index file's error
    kMmapAdjacency,    // the cause: the rows file's error
    kSampleTooSmall,   // sample, ksub
    // Vector files.
    kFileOpen,             // text
    kUnalignedHeaderSkip,  // header_skip
    kFileTooSmall,         // file size, needed
    kRegionNotMultiple,    // region size, row bytes
    // Search.
    kDimMismatch,  // query dim, index dim
    kZeroK,
    kInvalidHeader,  // text
    // Byte-vector files.
    kBvecsIo,           // text
    kBvecsDimMismatch,  // record, declared, expected
    kUnexpectedEof,     // converted, wanted
    // Slot maps.
    kSlotMapBadMagic,    // magic expected, magic got
    kSlotMapBadVersion,  // found, supported
    kSlotMapTruncated,   // file size, required
    kCountMismatch,      // map count, index count
  };
  static constexpr auto kIoCode = StatusCode::kIoError;
  static constexpr auto kInput = StatusCode::kInvalidArgument;
  static constexpr auto kDamage = StatusCode::kCorruption;
  static constexpr auto kRefused = StatusCode::kFailedPrecondition;
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, kIoCode, "i/o: {0}"},
      {Kind::kIoError, kIoCode, "i/o error: {0}"},
      {Kind::kZeroDim, kInput, "dim must be > 0"},
      {Kind::kZeroMaxDegree, kInput, "max_degree must be > 0"},
      {Kind::kTooSmallForHeader, kDamage,
       "file too small for header: have {0} bytes, need {1}"},
      {Kind::kBadBitsPerCode, kInput,
       "PqConfig: bits_per_code must be 4 or 8, got {0}"},
      {Kind::kKsubOverCeiling, kInput,
       "PqConfig: ksub {0} exceeds {1} (the {2}-bit code ceiling)"},
      {Kind::kZeroNodes, kInput, "n must be > 0"},
      {Kind::kSizeOverflow, kInput,
       "size overflow: n={0} max_degree={1} would exceed SSIZE_MAX"},
      {Kind::kEmptySource, kInput,
       "vector source must have at least one element"},
      {Kind::kMaxDegreeOverflow, kInput,
       "max_degree {0} would overflow the on-disk sentinel space"},
      {Kind::kTooManyNodes, kInput,
       "node count {0} exceeds adjacency sentinel space ({1})"},
      {Kind::kConfig, kInput, "config error: {0}"},
      {Kind::kIndexBadMagic, kDamage,
       "magic mismatch: expected 'DKAN', got {0}"},
      {Kind::kIndexBadVersion, kDamage,
       "unsupported format version {0} (this build supports {1})"},
      {Kind::kIndexTruncated, kDamage,
       "file truncated: have {0} bytes, layout requires {1}"},
      {Kind::kSectionLength, kDamage,
       "section length mismatch ({0}): got {1}, expected {2}"},
      {Kind::kCodebookMismatch, kDamage,
       "codebook parameters in payload don't match header"},
      {Kind::kAdjacencyMismatch, kDamage,
       "adjacency parameters don't match header (max_degree={0}, n={1})"},
      {Kind::kPqConfigInvalid, kInput, "pq config invalid: {0}"},
      {Kind::kVamanaBuild, StatusCode::kOk, "vamana build"},
      {Kind::kFormat, StatusCode::kOk, "format"},
      {Kind::kMmapAdjacency, StatusCode::kOk, "mmap adjacency"},
      {Kind::kSampleTooSmall, kInput, "sample size {0} must be >= ksub {1}"},
      {Kind::kFileOpen, kIoCode, "file open failed: {0}"},
      {Kind::kUnalignedHeaderSkip, kInput,
       "header_skip ({0}) is not 4-byte aligned"},
      {Kind::kFileTooSmall, kRefused,
       "file too small: have {0} bytes, need at least {1} (header_skip + n * "
       "dim * 4)"},
      {Kind::kRegionNotMultiple, kRefused,
       "vector region size ({0}) is not a multiple of dim*4 ({1})"},
      {Kind::kDimMismatch, kInput, "query dim {0} doesn't match index dim {1}"},
      {Kind::kZeroK, kInput, "k must be > 0"},
      {Kind::kInvalidHeader, kDamage, "invalid index header: {0}"},
      {Kind::kBvecsIo, kIoCode, "io: {0}"},
      {Kind::kBvecsDimMismatch, kDamage,
       "record {0}: declared dim {1} != expected {2}"},
      {Kind::kUnexpectedEof, kDamage,
       "unexpected EOF after {0} records (wanted {1})"},
      {Kind::kSlotMapBadMagic, kDamage,
       "magic mismatch: expected {0}, got {1}"},
      {Kind::kSlotMapBadVersion, kDamage,
       "unsupported slotmap version {0} (this build supports {1})"},
      {Kind::kSlotMapTruncated, kDamage,
       "slotmap truncated: have {0} bytes, layout requires {1}"},
      {Kind::kCountMismatch, kDamage,
       "forward slotmap node_count {0} does not match index node_count {1}"},
  };
};
using VectorErrorKind = VectorErrorTraits::Kind;

// The error of one component; `Component` only tells the types apart.
template <class Component>
class VectorError : public Error<VectorErrorTraits> {
 public:
  // An error of `kind` with its arguments in slot order; numbers are
  // written in decimal.
  template <class... Args>
  explicit VectorError(Kind kind, const Args&... args)
      : Error(kind, arg_text(args)...) {}

  // An I/O kind with the failure's text and errno.
  static VectorError io(Kind kind, const Status& status) {
    VectorError e(kind, status.message());
    e.set_os_error(status.os_error());
    return e;
  }
  // A kind whose text is followed by ": " and `inner`'s message.
  template <class Inner>
  static VectorError wrap(Kind kind, const Inner& inner) {
    VectorError e(kind);
    e.set_cause(inner.to_status());
    return e;
  }

 private:
  static std::string arg_text(std::string_view text) {
    return std::string(text);
  }
  static std::string arg_text(std::integral auto n) {
    return std::to_string(n);
  }
};

using PqConfigError = VectorError<struct PqConfigComponent>;
using MmapAdjacencyError = VectorError<struct MmapAdjacencyComponent>;
using VamanaBuildError = VectorError<struct VamanaBuildComponent>;
using DiskAnnFormatError = VectorError<struct DiskAnnFormatComponent>;
using DiskAnnError = VectorError<struct DiskAnnComponent>;
using VectorFileError = VectorError<struct VectorFileComponent>;
using SearchError = VectorError<struct SearchComponent>;
using BvecsError = VectorError<struct BvecsComponent>;
using SlotMapError = VectorError<struct SlotMapComponent>;

// The prefixes that the JavaScript methods put in front of an inner error's
// message (the inner message follows directly).
namespace js_prefix {
inline constexpr std::string_view kInvalidSource = "invalid source: ";
inline constexpr std::string_view kBuildFailed = "build failed: ";
inline constexpr std::string_view kOpenAfterBuild = "open after build failed: ";
inline constexpr std::string_view kSearcherInit = "searcher init failed: ";
inline constexpr std::string_view kOpenVectorsFile =
    "open vectors file failed: ";
inline constexpr std::string_view kBvecsConversion =
    "bvecs->f32 conversion failed: ";
inline constexpr std::string_view kOpenF32Sidecar = "open f32 sidecar failed: ";
inline constexpr std::string_view kOpenFailed = "open failed: ";
inline constexpr std::string_view kSearch = "search failed: ";
inline constexpr std::string_view kFilteredSearch = "filtered search failed: ";
inline constexpr std::string_view kExactSearch = "exact search failed: ";
inline constexpr std::string_view kExactSlotsSearch =
    "exact-slots search failed: ";
inline constexpr std::string_view kOpenExisting = "open existing index failed: ";
inline constexpr std::string_view kMergedSource = "merged source invalid: ";
inline constexpr std::string_view kRebuildBuild = "rebuild build failed: ";
inline constexpr std::string_view kSlotMapWrite = "slotmap write failed: ";
inline constexpr std::string_view kOpenAfterRebuild =
    "open after rebuild failed: ";
inline constexpr std::string_view kForwardSlotMapOpen =
    "forward slotmap open failed: ";
inline constexpr std::string_view kReverseSlotMapOpen =
    "reverse slotmap open failed: ";
inline constexpr std::string_view kStampWrite = "familygen stamp write failed: ";
inline constexpr std::string_view kStampRename =
    "familygen stamp rename failed: ";
inline constexpr std::string_view kWatermark =
    "watermark: family stamp unreadable: ";
inline constexpr std::string_view kTombstoneOpen = "tombstone log open failed: ";
inline constexpr std::string_view kTombstoneAppend =
    "tombstone append failed: ";
inline constexpr std::string_view kTombstoneConsume =
    "tombstone consume failed: ";
}  // namespace js_prefix

// The Status a JavaScript method raises for `inner` (GenericFailure at the
// boundary): `prefix` followed by the inner message.
template <class E>
Status method_error(std::string_view prefix, const E& inner) {
  std::string text(prefix);
  text += inner.message();
  return Status::failed_precondition(std::move(text));
}

// The two rebuild messages with placeholders of their own.
std::string stat_failed_text(std::string_view path, const Status& io);
std::string family_swap_failed_text(std::string_view from, std::string_view to,
                                    const Status& io);

}  // namespace tavrin::vector
