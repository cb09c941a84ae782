// LogStatus: the outcome of a rotating-log operation, OK or one of the error
// kinds that owners tell apart. `RotatingLogError` names the error side.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace tavrin::durable {

class [[nodiscard]] LogStatus {
 public:
  enum class Kind : uint8_t {
    kOk,
    kIo,               // "rotating_log I/O: {}"
    kHeader,           // "rotating_log header: {}"
    kPayloadTooLarge,  // "rotating_log: record payload too large (...)"
    kInvalidRecord,    // "rotating_log: {}" (a record the scan would refuse)
    kDamagedFrame,     // "rotating_log damaged frame: {}"
  };

  LogStatus() = default;
  static LogStatus ok() { return LogStatus(); }
  // An I/O failure of the system (keeps its errno) or of the log itself,
  // such as "offset overflow".
  static LogStatus io(const Status& status);
  static LogStatus io(std::string text);
  static LogStatus header(std::string message);
  static LogStatus payload_too_large(uint64_t payload_length);
  static LogStatus invalid_record(std::string message);
  // A frame that cannot be verified with intact frames after it, below the
  // header's next offset: the message names the file and the offset.
  static LogStatus damaged_frame(std::string message);

  bool is_ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  // The inner text: the I/O error's text or the header message.
  const std::string& detail() const { return detail_; }
  int os_error() const { return os_error_; }
  uint64_t payload_length() const { return payload_length_; }

  // The display text ("" when OK).
  std::string message() const;
  // As a Status: io_error (errno kept), corruption (header, damaged frame),
  // or invalid_argument.
  Status to_status() const;

 private:
  Kind kind_ = Kind::kOk;
  int os_error_ = 0;
  uint64_t payload_length_ = 0;
  std::string detail_;
};

using RotatingLogError = LogStatus;

}  // namespace tavrin::durable

#define TAVRIN_RETURN_IF_LOG_ERROR(expr)       \
  do {                                         \
    ::tavrin::durable::LogStatus _ls = (expr); \
    if (!_ls.is_ok()) return _ls;              \
  } while (0)
