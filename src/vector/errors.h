// The error types of the vector index: one tagged union per component (build,
// index file, rows file, vector files, search, slot maps, PQ code width, byte
// vectors). Each case carries the numbers and texts its message shows; an
// outer case that carries an inner error prints its own fixed text followed
// by the inner error's whole message. The cases are listed in a fixed order
// (the variant index), which callers may switch on.
//
// Values are moved and copied freely; the outer error owns the inner one.
// Nothing here is thread-hostile: errors are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/status.h"

namespace tavrin::vector {

// Four stored magic bytes; printed as "[68, 75, 65, 78]".
using Magic = std::array<uint8_t, 4>;
std::string magic_text(const Magic& magic);

// A failed I/O operation: the system's "<text> (os error N)", or a text of
// the operation's own.
struct IoError {
  std::string text;
  int os_error = 0;

  static IoError from(const Status& status) {
    return {status.message(), status.os_error()};
  }
  const std::string& message() const { return text; }
};

// Shared shape of every error type below: the cases as a variant.
template <class... Cases>
class TaggedError {
 public:
  using Case = std::variant<Cases...>;

  template <class C>
  TaggedError(C c) : case_(std::move(c)) {}  // NOLINT: any case converts

  const Case& value() const { return case_; }
  size_t index() const { return case_.index(); }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&case_);
  }

 protected:
  Case case_;
};

namespace errors {

// Code width of a PqConfig.
struct BadBitsPerCode { uint8_t bits_per_code; };
struct KsubOverCeiling { uint64_t ksub; uint64_t ceiling; uint8_t bits_per_code; };

// Rows file of the mapped adjacency.
struct RowsIo { IoError io; };
struct RowsZeroMaxDegree {};
struct RowsZeroNodes {};
struct RowsSizeOverflow { uint64_t n; uint64_t max_degree; };

// Build input checks.
struct ZeroDim {};
struct EmptySource {};
struct ZeroMaxDegree {};
struct MaxDegreeOverflow { uint64_t max_degree; };
struct TooManyNodes { uint64_t n; uint32_t sentinel_space; };
struct Config { std::string text; };

// Index file.
struct FormatTooSmall { uint64_t file_size; uint64_t header_size; };
struct FormatBadMagic { Magic got; };
struct FormatBadVersion { uint32_t found; uint32_t supported; };
struct FormatTruncated { uint64_t file_size; uint64_t required; };
struct SectionLength { std::string section; uint64_t got; uint64_t expected; };
struct CodebookMismatch {};
struct AdjacencyMismatch { uint64_t max_degree; uint64_t n; };
struct FormatIo { IoError io; };

// Vector files.
struct FileOpen { IoError io; };
struct FileZeroDim {};
struct UnalignedHeaderSkip { uint64_t header_skip; };
struct FileTooSmall { uint64_t file_size; uint64_t needed; };
struct RegionNotMultiple { uint64_t region_size; uint64_t row_bytes; };

// Search.
struct DimMismatch { uint64_t query_dim; uint64_t index_dim; };
struct ZeroK {};
struct InvalidHeader { std::string text; };

// Byte-vector files.
struct BvecsIo { IoError io; };
struct BvecsZeroDim {};
struct BvecsDimMismatch { uint64_t record; int32_t declared; uint64_t expected; };
struct UnexpectedEof { uint64_t converted; uint64_t wanted; };

// Slot maps.
struct SlotMapTooSmall { uint64_t file_size; uint64_t header_size; };
struct SlotMapBadMagic { Magic expected; Magic got; };
struct SlotMapBadVersion { uint32_t found; uint32_t supported; };
struct SlotMapTruncated { uint64_t file_size; uint64_t required; };
struct CountMismatch { uint64_t map_count; uint64_t index_count; };
struct SlotMapIo { IoError io; };

}  // namespace errors

// The code-width check of a PqConfig: bits 8 allow ksub <= 256, bits 4
// allow ksub <= 16, other widths are refused.
class PqConfigError
    : public TaggedError<errors::BadBitsPerCode, errors::KsubOverCeiling> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// Creating the memory-mapped neighbour-rows file.
class MmapAdjacencyError
    : public TaggedError<errors::RowsIo, errors::RowsZeroMaxDegree,
                         errors::RowsZeroNodes, errors::RowsSizeOverflow> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// A build's input checks and the vector sources' own checks.
class VamanaBuildError
    : public TaggedError<errors::ZeroDim, errors::EmptySource,
                         errors::ZeroMaxDegree, errors::MaxDegreeOverflow,
                         errors::TooManyNodes, errors::Config> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// The index file reader and writer.
class DiskAnnFormatError
    : public TaggedError<errors::FormatTooSmall, errors::FormatBadMagic,
                         errors::FormatBadVersion, errors::FormatTruncated,
                         errors::SectionLength, errors::CodebookMismatch,
                         errors::AdjacencyMismatch, errors::FormatIo> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

namespace errors {
struct PqConfigInvalid { std::string text; };
struct VamanaBuild { VamanaBuildError inner; };
struct Format { DiskAnnFormatError inner; };
struct MmapAdjacency { MmapAdjacencyError inner; };
struct BuildIo { IoError io; };
struct SampleTooSmall { uint64_t sample; uint64_t ksub; };
}  // namespace errors

// The error of a whole build.
class DiskAnnError
    : public TaggedError<errors::PqConfigInvalid, errors::VamanaBuild,
                         errors::Format, errors::MmapAdjacency,
                         errors::BuildIo, errors::SampleTooSmall> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// Mapping a file of f32 vectors.
class VectorFileError
    : public TaggedError<errors::FileOpen, errors::FileZeroDim,
                         errors::UnalignedHeaderSkip, errors::FileTooSmall,
                         errors::RegionNotMultiple> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// The searcher.
class SearchError : public TaggedError<errors::DimMismatch, errors::ZeroK,
                                       errors::InvalidHeader> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// Converting a byte-vector file to f32.
class BvecsError
    : public TaggedError<errors::BvecsIo, errors::BvecsZeroDim,
                         errors::BvecsDimMismatch, errors::UnexpectedEof> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

// The slot-map readers and writers.
class SlotMapError
    : public TaggedError<errors::SlotMapTooSmall, errors::SlotMapBadMagic,
                         errors::SlotMapBadVersion, errors::SlotMapTruncated,
                         errors::CountMismatch, errors::SlotMapIo> {
 public:
  using TaggedError::TaggedError;
  std::string message() const;
};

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
std::string stat_failed_text(std::string_view path, const IoError& io);
std::string family_swap_failed_text(std::string_view from, std::string_view to,
                                    const IoError& io);

}  // namespace tavrin::vector
