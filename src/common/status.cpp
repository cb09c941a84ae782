#include "common/status.h"

#include <cstring>

namespace tavrin {

Status Status::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return io_error(std::string(text) + " (os error " + std::to_string(err) + ")",
                  err);
}

}  // namespace tavrin
