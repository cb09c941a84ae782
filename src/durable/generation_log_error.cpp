#include "durable/generation_log_error.h"

#include <utility>

#include "durable/fact_segment_format.h"

namespace tavrin::durable {

GenerationLogError GenerationLogError::io(const Status& status) {
  GenerationLogError e(GenerationLogErrorKind::kIo);
  e.detail_ = status.message();
  e.os_error_ = status.os_error();
  return e;
}

GenerationLogError GenerationLogError::header_too_short(uint64_t file_length) {
  return GenerationLogError(GenerationLogErrorKind::kHeaderTooShort,
                            file_length);
}

GenerationLogError GenerationLogError::bad_magic() {
  return GenerationLogError(GenerationLogErrorKind::kBadMagic);
}

GenerationLogError GenerationLogError::reserved_bytes_set() {
  return GenerationLogError(GenerationLogErrorKind::kReservedBytesSet);
}

GenerationLogError GenerationLogError::unsupported_format_version(
    uint32_t version) {
  return GenerationLogError(GenerationLogErrorKind::kUnsupportedFormatVersion,
                            version);
}

GenerationLogError GenerationLogError::unknown_record_type(uint8_t type,
                                                           uint8_t version) {
  return GenerationLogError(GenerationLogErrorKind::kUnknownRecordType, type,
                            version);
}

GenerationLogError GenerationLogError::unsupported_record_version(
    uint8_t type, uint8_t version) {
  return GenerationLogError(GenerationLogErrorKind::kUnsupportedRecordVersion,
                            type, version);
}

GenerationLogError GenerationLogError::enciphered_record(uint8_t type,
                                                         uint8_t cipher_flag) {
  return GenerationLogError(GenerationLogErrorKind::kEncipheredRecord, type,
                            cipher_flag);
}

GenerationLogError GenerationLogError::message(std::string text) {
  GenerationLogError e(GenerationLogErrorKind::kMessage);
  e.detail_ = std::move(text);
  return e;
}

GenerationLogError GenerationLogError::segment(std::string path,
                                               GenerationLogError inner) {
  GenerationLogError e(GenerationLogErrorKind::kSegment);
  e.detail_ = std::move(path);
  e.inner_ = std::make_shared<const GenerationLogError>(std::move(inner));
  return e;
}

int GenerationLogError::os_error() const {
  if (inner_) return inner_->os_error();
  return os_error_;
}

std::string GenerationLogError::text() const {
  using std::to_string;
  switch (kind_) {
    case GenerationLogErrorKind::kIo:
      return "generation log: io error: " + detail_;
    case GenerationLogErrorKind::kHeaderTooShort:
      return "generation log: segment header needs " +
             to_string(kFactSegmentHeaderSize) + " bytes; got " + to_string(a_);
    case GenerationLogErrorKind::kBadMagic:
      return "generation log: bad magic — not a fact segment";
    case GenerationLogErrorKind::kReservedBytesSet:
      return "generation log: non-zero reserved header bytes — unverifiable";
    case GenerationLogErrorKind::kUnsupportedFormatVersion:
      return "generation log: segment formatVersion " + to_string(a_) +
             "; this reader reads 2 (v1 segments are decoded by the reference "
             "implementation; newer formats need a newer reader)";
    case GenerationLogErrorKind::kUnknownRecordType:
      return "generation log: unknown record type " + to_string(a_) +
             " (record version " + to_string(b_) +
             ") — a newer reader is required to decode this log";
    case GenerationLogErrorKind::kUnsupportedRecordVersion:
      return "generation log: record type " + to_string(a_) +
             " carries record version " + to_string(b_) +
             "; this reader knows version " + to_string(kKnownRecordVersion) +
             " — a newer reader is required";
    case GenerationLogErrorKind::kEncipheredRecord:
      return "generation log: record type " + to_string(a_) +
             " carries cipherFlag " + to_string(b_) +
             " — encrypted records need a newer reader";
    case GenerationLogErrorKind::kMessage:
      return "generation log: " + detail_;
    case GenerationLogErrorKind::kSegment:
      return "segment " + detail_ + ": " + inner_->text();
  }
  return {};
}

Status GenerationLogError::to_status(std::string_view prefix) const {
  std::string message(prefix);
  message += text();
  const GenerationLogError* innermost = this;
  while (innermost->inner_) innermost = innermost->inner_.get();
  if (innermost->kind_ == GenerationLogErrorKind::kIo)
    return Status::io_error(std::move(message), innermost->os_error_);
  return Status::corruption(std::move(message));
}

}  // namespace tavrin::durable
