// The engine's lines on standard error: "[tavrin] <message>" and a line end.
// Status lines (a store's maintenance debt, a repair at open, a log that
// grows) and the last words of fatal() all go through here, so that the
// prefix is written in one place.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavrin
