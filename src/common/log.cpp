#include "common/log.h"

#include <unistd.h>

#include <cerrno>

namespace tavrin {

std::string log_text(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix);
  line.append(message);
  return line;
}

void log_line(std::string_view message) {
  log_line_with_prefix(kLogPrefix, message);
}

void log_line_with_prefix(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin
