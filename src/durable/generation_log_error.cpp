#include "durable/generation_log_error.h"

#include <utility>

#include "durable/fact_segment_format.h"

namespace tavrin::durable {

namespace {
using Kind = GenerationLogErrorKind;
using std::to_string;
}  // namespace

GenerationLogError GenerationLogError::io(const Status& status) {
  GenerationLogError e(Kind::kIo, status.message());
  e.set_os_error(status.os_error());
  return e;
}

GenerationLogError GenerationLogError::header_too_short(uint64_t file_length) {
  return GenerationLogError(Kind::kHeaderTooShort, to_string(file_length),
                            to_string(kFactSegmentHeaderSize));
}

GenerationLogError GenerationLogError::bad_magic() {
  return GenerationLogError(Kind::kBadMagic);
}

GenerationLogError GenerationLogError::reserved_bytes_set() {
  return GenerationLogError(Kind::kReservedBytesSet);
}

GenerationLogError GenerationLogError::unsupported_format_version(
    uint32_t version) {
  return GenerationLogError(Kind::kUnsupportedFormatVersion,
                            to_string(version));
}

GenerationLogError GenerationLogError::unknown_record_type(uint8_t type,
                                                           uint8_t version) {
  return GenerationLogError(Kind::kUnknownRecordType, to_string(type),
                            to_string(version));
}

GenerationLogError GenerationLogError::unsupported_record_version(
    uint8_t type, uint8_t version) {
  return GenerationLogError(Kind::kUnsupportedRecordVersion, to_string(type),
                            to_string(version), to_string(kKnownRecordVersion));
}

GenerationLogError GenerationLogError::enciphered_record(uint8_t type,
                                                         uint8_t cipher_flag) {
  return GenerationLogError(Kind::kEncipheredRecord, to_string(type),
                            to_string(cipher_flag));
}

GenerationLogError GenerationLogError::refusal(std::string text) {
  return GenerationLogError(Kind::kRefusal, std::move(text));
}

GenerationLogError GenerationLogError::segment(
    std::string path, const GenerationLogError& inner) {
  GenerationLogError e(Kind::kSegment, std::move(path));
  e.set_cause(inner.to_status());
  return e;
}

}  // namespace tavrin::durable
