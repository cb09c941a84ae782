/*
 * Fills an error text's argument slots in one left-to-right pass, so braces inside an argument are
 * never expanded again.
 */
#include "common/error.h"

namespace tavrin {

std::string format_error_text(std::string_view format,
                              std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // Only one digit is accepted: "{12}" is copied out as written.
    if (c == '{' && i + 2 < format.size() && format[i + 1] >= '0' &&
        format[i + 1] <= '9' && format[i + 2] == '}') {
      const auto n = static_cast<size_t>(format[i + 1] - '0');
      if (n < args.size()) out += args[n];
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace tavrin
