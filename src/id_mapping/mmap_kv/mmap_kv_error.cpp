/*
 * Builds the errors that MKV1 file operations return and renders them as text. Each factory pairs
 * one kind with a bare detail string, and message() puts the words for that kind around it only
 * when asked, so a detail that already holds them would show them twice.
 */
#include "id_mapping/mmap_kv/mmap_kv_error.h"

namespace tavrin::id_mapping {

MmapKvError MmapKvError::io(const Status& status) {
  MmapKvError e(MmapKvErrorKind::kIo, status.message());
  // Kept beside the text so that a caller can test for a code such as ENOSPC without parsing the
  // message.
  e.os_error_ = status.os_error();
  return e;
}

MmapKvError MmapKvError::invalid_file(std::string detail) {
  return MmapKvError(MmapKvErrorKind::kInvalidFile, std::move(detail));
}

MmapKvError MmapKvError::dimension_overflow(std::string detail) {
  return MmapKvError(MmapKvErrorKind::kDimensionOverflow, std::move(detail));
}

MmapKvError MmapKvError::directory_full(uint32_t max_global_depth) {
  // The detail is the number alone: a maximum of 20 renders as "directory full: global_depth
  // reached configured max (20)".
  return MmapKvError(MmapKvErrorKind::kDirectoryFull,
                     std::to_string(max_global_depth));
}

MmapKvError MmapKvError::inconsistent_header(std::string detail) {
  return MmapKvError(MmapKvErrorKind::kInconsistentHeader, std::move(detail));
}

MmapKvError MmapKvError::recovery_corruption(std::string detail) {
  return MmapKvError(MmapKvErrorKind::kRecoveryCorruption, std::move(detail));
}

MmapKvError MmapKvError::store_unreadable(std::string detail) {
  return MmapKvError(MmapKvErrorKind::kStoreUnreadable, std::move(detail));
}

MmapKvError MmapKvError::torn_at_open(std::string_view torn_class,
                                      std::string detail) {
  MmapKvError e(MmapKvErrorKind::kTornAtOpen, std::move(detail));
  // Copies the characters, since the view may point into a buffer that dies before the error does.
  e.torn_class_ = std::string(torn_class);
  return e;
}

std::string MmapKvError::message() const {
  switch (kind_) {
    case MmapKvErrorKind::kIo:
      return "i/o: " + detail_;
    case MmapKvErrorKind::kInvalidFile:
      return "invalid file: " + detail_;
    case MmapKvErrorKind::kDimensionOverflow:
      return "dimension overflow: " + detail_;
    case MmapKvErrorKind::kDirectoryFull:
      return "directory full: global_depth reached configured max (" + detail_ +
             ")";
    case MmapKvErrorKind::kInconsistentHeader:
      return "inconsistent header: " + detail_;
    case MmapKvErrorKind::kRecoveryCorruption:
      return "crash recovery surfaced corruption: " + detail_;
    case MmapKvErrorKind::kStoreUnreadable:
      return "store unreadable: " + detail_;
    case MmapKvErrorKind::kTornAtOpen:
      return "torn at open (" + torn_class_ + "): " + detail_;
  }
  // Reached only when kind_ matches no case above, such as a newly added kind; the text then lacks
  // a prefix.
  return detail_;
}

}  // namespace tavrin::id_mapping
