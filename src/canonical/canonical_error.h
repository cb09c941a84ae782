// CanonicalReaderError: the one error of every canonical-reader operation.
// A kind (its index never changes) rendered as its code word, a text, and,
// for a damaged record met by a page walk, the cursor that resumes after
// that entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::canonical {

struct CanonicalReaderErrorTraits {
  // JavaScript callers match the code word in the text.
  enum class Kind : uint8_t {
    kRootNotAKorvel = 0,
    kTornRecord = 1,  // text, then the resume clause when a cursor is set
    kInvalidCursor = 2,
    kUnknownCountsShape = 3,
    kCountsAbsent = 4,
    kIoFault = 5,
    kInvalidArgument = 6,
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kRootNotAKorvel, StatusCode::kInvalidArgument,
       "CanonicalReaderError: ROOT_NOT_A_KORVEL: {0}"},
      {Kind::kTornRecord, StatusCode::kCorruption,
       "CanonicalReaderError: TORN_RECORD: {0}{2}"},
      {Kind::kInvalidCursor, StatusCode::kInvalidArgument,
       "CanonicalReaderError: INVALID_CURSOR: {0}"},
      {Kind::kUnknownCountsShape, StatusCode::kCorruption,
       "CanonicalReaderError: UNKNOWN_COUNTS_SHAPE: {0}"},
      {Kind::kCountsAbsent, StatusCode::kNotFound,
       "CanonicalReaderError: COUNTS_ABSENT: {0}"},
      {Kind::kIoFault, StatusCode::kIoError,
       "CanonicalReaderError: IO_FAULT: {0}"},
      {Kind::kInvalidArgument, StatusCode::kInvalidArgument,
       "CanonicalReaderError: INVALID_ARGUMENT: {0}"},
  };
};
using CanonicalReaderErrorCode = CanonicalReaderErrorTraits::Kind;

// detail() is the text after the code word.
class CanonicalReaderError : public Error<CanonicalReaderErrorTraits> {
 public:
  using Error::Error;

  // IO_FAULT for a failed file-system call on `path`: "{path} ({kind}):
  // {system text}", the kind a short lower-case description of the errno
  // ("permission denied"), or `kind` when given.
  static CanonicalReaderError io_fault(std::string_view path,
                                       const Status& status,
                                       std::string_view kind = {});

  // The cursor that resumes a page walk after the torn record's entity.
  std::optional<std::string> resume_cursor() const {
    if (arg(1).empty()) return std::nullopt;
    return arg(1);
  }
  // REQUIRES: kind() is kTornRecord. Adds " (resume after this row with
  // cursor '{cursor}')" to the message.
  void set_resume_cursor(const std::string& cursor) {
    *this = CanonicalReaderError(
        kind(), std::string(detail()), cursor,
        " (resume after this row with cursor '" + cursor + "')");
  }
};

template <class T>
using ReaderResult = Result<T, CanonicalReaderError>;

}  // namespace tavrin::canonical
