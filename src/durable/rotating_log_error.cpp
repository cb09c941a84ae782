/*
 * Builds the outcome of a rotating-log operation and renders it as text or as the general Status.
 * Each factory sets the kind and just the fields that kind uses, message() picks the wording by
 * kind, and to_status() sends that same text on under a broader code.
 */
#include "durable/rotating_log_error.h"

namespace tavrin::durable {

LogStatus LogStatus::io(const Status& status) {
  LogStatus s;
  s.kind_ = Kind::kIo;
  s.os_error_ = status.os_error();
  s.detail_ = status.message();
  return s;
}

LogStatus LogStatus::io(std::string text) {
  LogStatus s;
  s.kind_ = Kind::kIo;
  s.detail_ = std::move(text);
  return s;
}

LogStatus LogStatus::header(std::string message) {
  LogStatus s;
  s.kind_ = Kind::kHeader;
  s.detail_ = std::move(message);
  return s;
}

LogStatus LogStatus::payload_too_large(uint64_t payload_length) {
  LogStatus s;
  s.kind_ = Kind::kPayloadTooLarge;
  s.payload_length_ = payload_length;
  return s;
}

LogStatus LogStatus::invalid_record(std::string message) {
  LogStatus s;
  s.kind_ = Kind::kInvalidRecord;
  s.detail_ = std::move(message);
  return s;
}

LogStatus LogStatus::damaged_frame(std::string message) {
  LogStatus s;
  s.kind_ = Kind::kDamagedFrame;
  s.detail_ = std::move(message);
  return s;
}

// Just kPayloadTooLarge builds its text from the stored length: 16777217 gives "record payload too
// large (16777217 bytes; cap is 16 MiB)".
std::string LogStatus::message() const {
  switch (kind_) {
    case Kind::kOk:
      return "";
    case Kind::kIo:
      return "rotating_log I/O: " + detail_;
    case Kind::kHeader:
      return "rotating_log header: " + detail_;
    case Kind::kPayloadTooLarge:
      return "rotating_log: record payload too large (" +
             std::to_string(payload_length_) + " bytes; cap is 16 MiB)";
    case Kind::kInvalidRecord:
      return "rotating_log: " + detail_;
    case Kind::kDamagedFrame:
      return "rotating_log damaged frame: " + detail_;
  }
  return "";
}

// Folds five failure kinds into three codes, so the finer kind survives in the text alone. The
// errno goes along for kIo; an error made from plain text has the default os_error_.
Status LogStatus::to_status() const {
  switch (kind_) {
    case Kind::kOk:
      return Status::ok();
    case Kind::kIo:
      return Status::io_error(message(), os_error_);
    case Kind::kHeader:
    case Kind::kDamagedFrame:
      return Status::corruption(message());
    case Kind::kPayloadTooLarge:
    case Kind::kInvalidRecord:
      return Status::invalid_argument(message());
  }
  return Status::ok();
}

}  // namespace tavrin::durable
