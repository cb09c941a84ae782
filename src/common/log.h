// The engine's lines on standard error: "[tavrin] <message>" and a line end.
// Status lines (a store's maintenance debt, a repair at open, a log that
// grows) and the last words of fatal() all go through here, so that the
// prefix is written in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr std::string_view kLogPrefix = "[tavrin] ";

// "[tavrin] <message>" without a line end: the text of a line for a caller
// that hands it on instead of writing it.
std::string log_text(std::string_view message);

// Writes "[tavrin] <message>\n" to standard error in one write(2), so that
// lines of concurrent threads (and processes sharing the descriptor) never
// interleave; the write is resumed only after a signal or a short write. A
// line that cannot be written (standard error closed) is dropped: never
// fails. Thread-safe; `message` holds no line end of its own.
void log_line(std::string_view message);

// log_line with another prefix in place of "[tavrin] ", for a component
// that names itself (for example "[tavrin:diskann] "): writes
// "<prefix><message>\n" the same way.
void log_line_with_prefix(std::string_view prefix, std::string_view message);

// Lines kept back: between hold() and stop(), the lines that log_line() and
// log_line_with_prefix() write on the thread that called hold() are kept
// instead of written; write() then writes them in order. For work moved to another thread whose lines
// must come out where the work would have written them in sequence.
// Not copyable; one holds at a time per thread.
class HeldLogLines {
 public:
  HeldLogLines() = default;
  ~HeldLogLines();  // writes what is still kept
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;
  // Starts keeping this thread's lines.
  void hold();
  // Stops keeping. REQUIRES: the thread that called hold().
  void stop();
  // Writes the kept lines and forgets them. REQUIRES: stopped (any thread
  // that waited for the holding one).
  void write();

 private:
  std::vector<std::string> lines_;
};

}  // namespace tavrin
