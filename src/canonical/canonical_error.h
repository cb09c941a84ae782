// CanonicalReaderError: the one error of every canonical-reader operation.
// A code word (its index never changes: JavaScript callers match the word
// in the text), a message, and, for a damaged record met by a page walk,
// the cursor that resumes after that entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::canonical {

enum class CanonicalReaderErrorCode : uint8_t {
  kRootNotAKorvel = 0,
  kTornRecord = 1,
  kInvalidCursor = 2,
  kUnknownCountsShape = 3,
  kCountsAbsent = 4,
  kIoFault = 5,
  kInvalidArgument = 6,
};

// "ROOT_NOT_A_KORVEL", "TORN_RECORD", ... as the text carries it.
std::string_view code_word(CanonicalReaderErrorCode code);

class CanonicalReaderError {
 public:
  CanonicalReaderError(CanonicalReaderErrorCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  // IO_FAULT for a failed file-system call on `path`: "{path} ({kind}):
  // {system text}", the kind a short lower-case description of the errno
  // ("permission denied"), or `kind` when given.
  static CanonicalReaderError io_fault(std::string_view path,
                                       const Status& status,
                                       std::string_view kind = {});

  CanonicalReaderErrorCode code() const { return code_; }
  const std::string& detail() const { return message_; }
  const std::optional<std::string>& resume_cursor() const {
    return resume_cursor_;
  }
  void set_resume_cursor(std::string cursor) {
    resume_cursor_ = std::move(cursor);
  }

  // "CanonicalReaderError: {code word}: {message}", then " (resume after
  // this row with cursor '{cursor}')" when a resume cursor is set.
  std::string message() const;

 private:
  CanonicalReaderErrorCode code_;
  std::string message_;
  std::optional<std::string> resume_cursor_;
};

template <class T>
using ReaderResult = Result<T, CanonicalReaderError>;

}  // namespace tavrin::canonical
