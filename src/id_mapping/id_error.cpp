/*
 * Builds the errors of the id mapping layers and renders them as text. Each factory stores a kind
 * with its bare payload, numbers already turned into decimal text, and message() adds the wording
 * for that kind when asked. Callers therefore pass only the payload; a prefix put in by hand would
 * appear twice.
 */
#include "id_mapping/id_error.h"

namespace tavrin::id_mapping {

// The OS error number is copied beside the text because message() prints only the text and would
// otherwise lose it.
IdError IdError::io(const Status& status) {
  IdError e(Kind::kIo, status.message());
  e.os_error_ = status.os_error();
  return e;
}

IdError IdError::invalid_file(std::string text) {
  return IdError(Kind::kInvalidFile, std::move(text));
}

IdError IdError::int_overflow(uint64_t limit) {
  return IdError(Kind::kIntOverflow, std::to_string(limit));
}

IdError IdError::uuid_length(uint64_t length) {
  return IdError(Kind::kUuidLength, std::to_string(length));
}

IdError IdError::invalid_uuid(std::string text) {
  return IdError(Kind::kInvalidUuid, std::move(text));
}

// Two numbers are needed, so the slot count travels in second_: value 9 with 8 slots renders as
// "hold int 9: file has 8 slots".
IdError IdError::int_to_uuid_too_small(uint64_t value, uint64_t slots) {
  IdError e(Kind::kIntToUuidTooSmall, std::to_string(value));
  e.second_ = std::to_string(slots);
  return e;
}

IdError IdError::inconsistency_at_open(std::string text) {
  return IdError(Kind::kInconsistencyAtOpen, std::move(text));
}

IdError IdError::write_brake(std::string text) {
  return IdError(Kind::kWriteBrake, std::move(text));
}

// The class is kept apart from the text, and message() puts it in parentheses ahead of the detail.
IdError IdError::torn_at_open(std::string_view torn_class, std::string text) {
  IdError e(Kind::kTornAtOpen, std::move(text));
  e.torn_class_ = std::string(torn_class);
  return e;
}

IdError IdError::restore_refused(std::string text) {
  return IdError(Kind::kRestoreRefused, std::move(text));
}

std::string IdError::message() const {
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
  // Reached only if kind_ holds a value outside the cases above; the payload is then returned
  // without a prefix.
  return detail_;
}

}  // namespace tavrin::id_mapping
