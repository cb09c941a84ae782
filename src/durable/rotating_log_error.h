// RotatingLogError: why a rotating-log operation failed, as the kinds that
// owners tell apart. LogStatus is the outcome of an operation that returns
// nothing on success.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::durable {

struct RotatingLogErrorTraits {
  enum class Kind : uint8_t {
    kIo = 0,               // the system's text (errno kept) or the log's own
    kHeader = 1,           // the header refusal
    kPayloadTooLarge = 2,  // the payload length
    kInvalidRecord = 3,    // a record the scan would refuse
    kDamagedFrame = 4,     // names the file and the offset
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "rotating_log I/O: {0}"},
      {Kind::kHeader, StatusCode::kCorruption, "rotating_log header: {0}"},
      {Kind::kPayloadTooLarge, StatusCode::kInvalidArgument,
       "rotating_log: record payload too large ({0} bytes; cap is 16 MiB)"},
      {Kind::kInvalidRecord, StatusCode::kInvalidArgument, "rotating_log: {0}"},
      {Kind::kDamagedFrame, StatusCode::kCorruption,
       "rotating_log damaged frame: {0}"},
  };
};

// detail() is the inner text: the I/O error's text or the header message.
class RotatingLogError : public Error<RotatingLogErrorTraits> {
 public:
  using Error::Error;

  // An I/O failure of the system (keeps its errno) or of the log itself,
  // such as "offset overflow".
  static RotatingLogError io(const Status& status) {
    return RotatingLogError(from_status(Kind::kIo, status));
  }
  static RotatingLogError io(std::string text) {
    return RotatingLogError(Kind::kIo, std::move(text));
  }
  static RotatingLogError header(std::string message) {
    return RotatingLogError(Kind::kHeader, std::move(message));
  }
  static RotatingLogError payload_too_large(uint64_t payload_length) {
    return RotatingLogError(Kind::kPayloadTooLarge,
                            std::to_string(payload_length));
  }
  static RotatingLogError invalid_record(std::string message) {
    return RotatingLogError(Kind::kInvalidRecord, std::move(message));
  }
  // A frame that cannot be verified with intact frames after it, below the
  // header's next offset.
  static RotatingLogError damaged_frame(std::string message) {
    return RotatingLogError(Kind::kDamagedFrame, std::move(message));
  }

 private:
  explicit RotatingLogError(Error error) : Error(std::move(error)) {}
};

using LogStatus = Result<std::monostate, RotatingLogError>;
inline LogStatus log_ok() { return std::monostate{}; }

}  // namespace tavrin::durable

#define TAVRIN_RETURN_IF_LOG_ERROR(expr)             \
  do {                                               \
    auto _ls = (expr);                               \
    if (!_ls.is_ok()) return std::move(_ls).error(); \
  } while (0)
