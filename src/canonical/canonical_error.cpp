/*
 * Builds the error for a failed file-system call: errno_kind maps the status's errno to a few
 * words, and io_fault joins them with the path and the status's own message.
 */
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

CanonicalReaderError CanonicalReaderError::io_fault(std::string_view path,
                                                    const Status& status,
                                                    std::string_view kind) {
  std::string message(path);
  message += " (";
  // A given kind wins over the errno lookup. With path "/a", errno EPERM and no kind, the text
  // starts "/a (permission denied): "; an errno not listed reads "other error".
  message += kind.empty() ? errno_kind(status.os_error()) : kind;
  message += "): ";
  message += status.message();
  CanonicalReaderError error(Kind::kIoFault, std::move(message));
  // The number is kept beside the text, so it can be tested without parsing the message.
  error.set_os_error(status.os_error());
  return error;
}

}  // namespace tavrin::canonical
