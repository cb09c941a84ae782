#include "id_mapping/mapper/id_store_errors.h"

namespace tavrin::id_mapping {

// ---- BinaryIdMapperError

BinaryIdMapperError BinaryIdMapperError::io(const Status& status) {
  BinaryIdMapperError e(Kind::kIo, status.message());
  e.os_error_ = status.os_error();
  return e;
}

BinaryIdMapperError BinaryIdMapperError::invalid_file(std::string text) {
  return BinaryIdMapperError(Kind::kInvalidFile, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::kv(MmapKvError error) {
  BinaryIdMapperError e(Kind::kKv, error.message());
  e.kv_ = std::move(error);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::shadow_page_kv(
    ShadowPageKvError error) {
  BinaryIdMapperError e(Kind::kShadowPageKv, error.message());
  e.shadow_ = std::move(error);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::shadow_page_i2u(std::string text) {
  return BinaryIdMapperError(Kind::kShadowPageI2u, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::int_overflow(uint64_t limit) {
  return BinaryIdMapperError(Kind::kIntOverflow, std::to_string(limit));
}

BinaryIdMapperError BinaryIdMapperError::uuid_length(uint64_t length) {
  return BinaryIdMapperError(Kind::kUuidLength, std::to_string(length));
}

BinaryIdMapperError BinaryIdMapperError::invalid_uuid(std::string text) {
  return BinaryIdMapperError(Kind::kInvalidUuid, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::int_to_uuid_too_small(uint64_t value,
                                                               uint64_t slots) {
  BinaryIdMapperError e(Kind::kIntToUuidTooSmall, std::to_string(value));
  e.second_ = std::to_string(slots);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::inconsistency_at_open(
    std::string text) {
  return BinaryIdMapperError(Kind::kInconsistencyAtOpen, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::write_brake(std::string text) {
  return BinaryIdMapperError(Kind::kWriteBrake, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::torn_at_open(
    std::string_view torn_class, std::string text) {
  BinaryIdMapperError e(Kind::kTornAtOpen, std::move(text));
  e.torn_class_ = std::string(torn_class);
  return e;
}

BinaryIdMapperError BinaryIdMapperError::restore_refused(std::string text) {
  return BinaryIdMapperError(Kind::kRestoreRefused, std::move(text));
}

BinaryIdMapperError BinaryIdMapperError::from_int_to_uuid(
    const ShadowPageI2uError& error) {
  switch (error.kind()) {
    case ShadowPageI2uError::Kind::kIo:
      return io(error.io_status());
    case ShadowPageI2uError::Kind::kBaseStore:
      return *error.base_error();
    default:
      return shadow_page_i2u(error.message());
  }
}

std::string BinaryIdMapperError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return "i/o: " + detail_;
    case Kind::kInvalidFile:
      return "invalid file: " + detail_;
    case Kind::kKv:
      return "kv: " + detail_;
    case Kind::kShadowPageKv:
      return "shadow-page kv: " + detail_;
    case Kind::kShadowPageI2u:
      return "shadow-page i2u: " + detail_;
    case Kind::kIntOverflow:
      return "int overflow: assigned more than " + detail_ + " ints";
    case Kind::kUuidLength:
      return "uuid bytes must be exactly 16 (got " + detail_ + ")";
    case Kind::kInvalidUuid:
      return "invalid UUID string " + detail_ +
             ": expected 32 hex digits (hyphens optional)";
    case Kind::kIntToUuidTooSmall:
      return "int_to_uuid file too small to hold int " + detail_ +
             ": file has " + second_ + " slots";
    case Kind::kInconsistencyAtOpen:
      return "inconsistency at open: " + detail_;
    case Kind::kWriteBrake:
      return "id-mapper write brake: " + detail_;
    case Kind::kTornAtOpen:
      return "torn at open (" + torn_class_ + "): " + detail_;
    case Kind::kRestoreRefused:
      return "id-mapper restore refused: " + detail_;
  }
  return detail_;
}

}  // namespace tavrin::id_mapping
