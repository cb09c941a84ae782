// GenerationLogError: why a generation-log fact segment could not be read or
// served. Each kind renders one fixed text; a segment kind wraps another
// error with the path of the segment it concerns, so that messages name the
// file first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"

namespace tavrin::durable {

enum class GenerationLogErrorKind : uint8_t {
  kIo,              // the file could not be read
  kHeaderTooShort,  // file length
  kBadMagic,
  kReservedBytesSet,
  kUnsupportedFormatVersion,  // formatVersion
  kUnknownRecordType,         // type, version
  kUnsupportedRecordVersion,  // type, version, known version
  kEncipheredRecord,          // type, cipher flag
  kMessage,                   // a free text (decoding and walk refusals)
  kSegment,                   // path and inner error
};

// A value type; cheap to copy (the inner error of a segment kind is shared).
class GenerationLogError {
 public:
  // `status` is an I/O error whose message is the system's text,
  // "<text> (os error N)".
  static GenerationLogError io(const Status& status);
  static GenerationLogError header_too_short(uint64_t file_length);
  static GenerationLogError bad_magic();
  static GenerationLogError reserved_bytes_set();
  static GenerationLogError unsupported_format_version(uint32_t version);
  static GenerationLogError unknown_record_type(uint8_t type, uint8_t version);
  static GenerationLogError unsupported_record_version(uint8_t type,
                                                       uint8_t version);
  static GenerationLogError enciphered_record(uint8_t type,
                                              uint8_t cipher_flag);
  static GenerationLogError message(std::string text);
  static GenerationLogError segment(std::string path, GenerationLogError inner);

  GenerationLogErrorKind kind() const { return kind_; }
  // The complete text, as "generation log: bad magic — not a fact segment"
  // or "segment <path>: generation log: ...".
  std::string text() const;
  // The free text of a message kind, the path of a segment kind, the system
  // text of an I/O kind; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The wrapped error of a segment kind, nullptr otherwise.
  const GenerationLogError* inner() const { return inner_.get(); }
  // The errno of an I/O kind (also found through a segment kind), else 0.
  int os_error() const;

  // A Status carrying text() (prefixed by `prefix`): io_error for an I/O
  // kind, corruption for every other kind.
  Status to_status(std::string_view prefix = {}) const;

 private:
  GenerationLogError(GenerationLogErrorKind kind, uint64_t a = 0,
                     uint64_t b = 0)
      : kind_(kind), a_(a), b_(b) {}

  GenerationLogErrorKind kind_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  int os_error_ = 0;
  std::string detail_;
  std::shared_ptr<const GenerationLogError> inner_;
};

}  // namespace tavrin::durable
