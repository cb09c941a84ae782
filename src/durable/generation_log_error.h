// GenerationLogError: why a generation-log fact segment could not be read or
// served. Each kind renders one fixed text; a segment kind wraps another
// error with the path of the segment it concerns, so that messages name the
// file first.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::durable {

struct GenerationLogErrorTraits {
  enum class Kind : uint8_t {
    kIo = 0,              // the file could not be read
    kHeaderTooShort = 1,  // file length, header size
    kBadMagic = 2,
    kReservedBytesSet = 3,
    kUnsupportedFormatVersion = 4,  // formatVersion
    kUnknownRecordType = 5,         // type, version
    kUnsupportedRecordVersion = 6,  // type, version, known version
    kEncipheredRecord = 7,          // type, cipher flag
    kRefusal = 8,                   // a free text (decoding and walk refusals)
    kSegment = 9,                   // path; the inner error is the cause
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "generation log: io error: {0}"},
      {Kind::kHeaderTooShort, StatusCode::kCorruption,
       "generation log: segment header needs {1} bytes; got {0}"},
      {Kind::kBadMagic, StatusCode::kCorruption,
       "generation log: bad magic \u2014 not a fact segment"},
      {Kind::kReservedBytesSet, StatusCode::kCorruption,
       "generation log: non-zero reserved header bytes \u2014 unverifiable"},
      {Kind::kUnsupportedFormatVersion, StatusCode::kCorruption,
       "generation log: segment formatVersion {0}; this reader reads 2 (v1 "
       "segments are decoded by the reference implementation; newer formats "
       "need a newer reader)"},
      {Kind::kUnknownRecordType, StatusCode::kCorruption,
       "generation log: unknown record type {0} (record version {1}) \u2014 a "
       "newer reader is required to decode this log"},
      {Kind::kUnsupportedRecordVersion, StatusCode::kCorruption,
       "generation log: record type {0} carries record version {1}; this "
       "reader knows version {2} \u2014 a newer reader is required"},
      {Kind::kEncipheredRecord, StatusCode::kCorruption,
       "generation log: record type {0} carries cipherFlag {1} \u2014 "
       "encrypted records need a newer reader"},
      {Kind::kRefusal, StatusCode::kCorruption, "generation log: {0}"},
      // The inner error's code: io_error when the innermost is an I/O kind.
      {Kind::kSegment, StatusCode::kOk, "segment {0}"},
  };
};
using GenerationLogErrorKind = GenerationLogErrorTraits::Kind;

// A value type; cheap to copy (the inner error of a segment kind is shared).
// message() reads "generation log: bad magic — not a fact segment" or
// "segment <path>: generation log: ...".
class GenerationLogError : public Error<GenerationLogErrorTraits> {
 public:
  using Error::Error;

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
  static GenerationLogError refusal(std::string text);
  static GenerationLogError segment(std::string path,
                                    const GenerationLogError& inner);
};

}  // namespace tavrin::durable
