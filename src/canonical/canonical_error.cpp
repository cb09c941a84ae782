#include "canonical/canonical_error.h"

#include <cerrno>

namespace tavrin::canonical {
namespace {

std::string_view errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ELOOP:
      return "too many symbolic links";
    case ENAMETOOLONG:
      return "name too long";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case EIO:
      return "input/output error";
    case EINVAL:
      return "invalid input";
    case EINTR:
      return "interrupted";
    case EAGAIN:
      return "would block";
    case ESTALE:
      return "stale file handle";
    default:
      return "other error";
  }
}

}  // namespace

std::string_view code_word(CanonicalReaderErrorCode code) {
  switch (code) {
    case CanonicalReaderErrorCode::kRootNotAKorvel:
      return "ROOT_NOT_A_KORVEL";
    case CanonicalReaderErrorCode::kTornRecord:
      return "TORN_RECORD";
    case CanonicalReaderErrorCode::kInvalidCursor:
      return "INVALID_CURSOR";
    case CanonicalReaderErrorCode::kUnknownCountsShape:
      return "UNKNOWN_COUNTS_SHAPE";
    case CanonicalReaderErrorCode::kCountsAbsent:
      return "COUNTS_ABSENT";
    case CanonicalReaderErrorCode::kIoFault:
      return "IO_FAULT";
    case CanonicalReaderErrorCode::kInvalidArgument:
      return "INVALID_ARGUMENT";
  }
  return "IO_FAULT";
}

CanonicalReaderError CanonicalReaderError::io_fault(std::string_view path,
                                                    const Status& status,
                                                    std::string_view kind) {
  std::string message(path);
  message += " (";
  message += kind.empty() ? errno_kind(status.os_error()) : kind;
  message += "): ";
  message += status.message();
  return CanonicalReaderError(CanonicalReaderErrorCode::kIoFault,
                              std::move(message));
}

std::string CanonicalReaderError::message() const {
  std::string out = "CanonicalReaderError: ";
  out += code_word(code_);
  out += ": ";
  out += message_;
  if (resume_cursor_) {
    out += " (resume after this row with cursor '";
    out += *resume_cursor_;
    out += "')";
  }
  return out;
}

}  // namespace tavrin::canonical
