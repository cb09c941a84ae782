/*
 * Builds each line whole in memory, then either sends it through one write loop or, while the
 * thread has a holder, moves it into that holder's list for a later write().
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>

namespace tavrin {
namespace {

// Points at the lines_ of the HeldLogLines now holding on this thread; null means lines go
// straight out.
thread_local std::vector<std::string>* t_held = nullptr;

void write_line(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write resumes at the first unsent byte: 10 of 25 written leaves 15.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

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
  if (t_held != nullptr) {
    t_held->push_back(std::move(line));
    return;
  }
  write_line(line);
}

HeldLogLines::~HeldLogLines() { write(); }

void HeldLogLines::hold() { t_held = &lines_; }

void HeldLogLines::stop() {
  // Clears only its own hold: a later hold() by another object has replaced the pointer.
  if (t_held == &lines_) t_held = nullptr;
}

void HeldLogLines::write() {
  for (const std::string& line : lines_) write_line(line);
  lines_.clear();
}

}  // namespace tavrin
