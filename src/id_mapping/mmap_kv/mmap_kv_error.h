// MmapKvError: what an MKV1 file operation reports when it fails. Callers
// tell the kinds apart (the compaction retries DimensionOverflow and
// DirectoryFull with a larger geometry; a store quarantines TornAtOpen).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/status.h"

namespace tavrin::id_mapping {

// On-wire order of the kinds; never renumber.
enum class MmapKvErrorKind : uint8_t {
  kIo = 0,
  kInvalidFile = 1,
  kDimensionOverflow = 2,
  kDirectoryFull = 3,
  kInconsistentHeader = 4,
  kRecoveryCorruption = 5,
  kStoreUnreadable = 6,
  kTornAtOpen = 7,
};

class MmapKvError {
 public:
  // "i/o: {}" with the system text; os_error() keeps its errno.
  static MmapKvError io(const Status& status);
  static MmapKvError invalid_file(std::string detail);
  static MmapKvError dimension_overflow(std::string detail);
  static MmapKvError directory_full(uint32_t max_global_depth);
  static MmapKvError inconsistent_header(std::string detail);
  static MmapKvError recovery_corruption(std::string detail);
  static MmapKvError store_unreadable(std::string detail);
  static MmapKvError torn_at_open(std::string_view torn_class,
                                  std::string detail);

  MmapKvErrorKind kind() const { return kind_; }
  // The payload text, without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The torn class of a TornAtOpen error, empty otherwise.
  const std::string& torn_class() const { return torn_class_; }
  int os_error() const { return os_error_; }
  // The full rendering, e.g. "invalid file: bad magic: ...".
  std::string message() const;

 private:
  MmapKvError(MmapKvErrorKind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  MmapKvErrorKind kind_;
  std::string detail_;
  std::string torn_class_;
  int os_error_ = 0;
};

// The result of an MKV1 operation that returns nothing on success.
using MmapKvStatus = Result<std::monostate, MmapKvError>;
inline MmapKvStatus mmap_kv_ok() { return std::monostate{}; }

}  // namespace tavrin::id_mapping
