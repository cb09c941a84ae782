// MmapKvError: what an MKV1 file operation reports when it fails. Callers
// tell the kinds apart (the compaction retries DimensionOverflow and
// DirectoryFull with a larger geometry; a store quarantines TornAtOpen).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::id_mapping {

struct MmapKvErrorTraits {
  // On-wire order of the kinds; never renumber.
  enum class Kind : uint8_t {
    kIo = 0,
    kInvalidFile = 1,
    kDimensionOverflow = 2,
    kDirectoryFull = 3,
    kInconsistentHeader = 4,
    kRecoveryCorruption = 5,
    kStoreUnreadable = 6,
    kTornAtOpen = 7,
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "i/o: {0}"},
      {Kind::kInvalidFile, StatusCode::kCorruption, "invalid file: {0}"},
      {Kind::kDimensionOverflow, StatusCode::kFailedPrecondition,
       "dimension overflow: {0}"},
      {Kind::kDirectoryFull, StatusCode::kFailedPrecondition,
       "directory full: global_depth reached configured max ({0})"},
      {Kind::kInconsistentHeader, StatusCode::kCorruption,
       "inconsistent header: {0}"},
      {Kind::kRecoveryCorruption, StatusCode::kCorruption,
       "crash recovery surfaced corruption: {0}"},
      {Kind::kStoreUnreadable, StatusCode::kCorruption,
       "store unreadable: {0}"},
      {Kind::kTornAtOpen, StatusCode::kCorruption, "torn at open ({1}): {0}"},
  };
};
using MmapKvErrorKind = MmapKvErrorTraits::Kind;

// detail() is the payload text, without the kind's words; message() the
// full rendering, e.g. "invalid file: bad magic: ...".
class MmapKvError : public Error<MmapKvErrorTraits> {
 public:
  using Error::Error;

  // "i/o: {}" with the system text; os_error() keeps its errno.
  static MmapKvError io(const Status& status) {
    return MmapKvError(from_status(Kind::kIo, status));
  }
  static MmapKvError invalid_file(std::string detail) {
    return MmapKvError(Kind::kInvalidFile, std::move(detail));
  }
  static MmapKvError dimension_overflow(std::string detail) {
    return MmapKvError(Kind::kDimensionOverflow, std::move(detail));
  }
  static MmapKvError directory_full(uint32_t max_global_depth) {
    return MmapKvError(Kind::kDirectoryFull, std::to_string(max_global_depth));
  }
  static MmapKvError inconsistent_header(std::string detail) {
    return MmapKvError(Kind::kInconsistentHeader, std::move(detail));
  }
  static MmapKvError recovery_corruption(std::string detail) {
    return MmapKvError(Kind::kRecoveryCorruption, std::move(detail));
  }
  static MmapKvError store_unreadable(std::string detail) {
    return MmapKvError(Kind::kStoreUnreadable, std::move(detail));
  }
  static MmapKvError torn_at_open(std::string_view torn_class,
                                  std::string detail) {
    return MmapKvError(Kind::kTornAtOpen, std::move(detail),
                       std::string(torn_class));
  }

  // The torn class of a TornAtOpen error, empty otherwise.
  const std::string& torn_class() const {
    return arg_of(Kind::kTornAtOpen, 1);
  }

 private:
  explicit MmapKvError(Error error) : Error(std::move(error)) {}
};

// The result of an MKV1 operation that returns nothing on success.
using MmapKvStatus = Result<std::monostate, MmapKvError>;
inline MmapKvStatus mmap_kv_ok() { return std::monostate{}; }

}  // namespace tavrin::id_mapping
