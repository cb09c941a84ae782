/*
 * Builds three error texts by appending pieces to a string, taking only the message from a Status
 * and not its errno.
 */
#include "vector/errors.h"

namespace tavrin::vector {

std::string magic_text(const Magic& magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i) out += ", ";
    // to_string sees the byte promoted to int, so 68 is written as digits and not as the character
    // D.
    out += std::to_string(magic[i]);
  }
  out += "]";
  return out;
}

std::string stat_failed_text(std::string_view path, const Status& io) {
  std::string out = "stat ";
  out += path;
  out += " failed: ";
  out += io.message();
  return out;
}

std::string family_swap_failed_text(std::string_view from, std::string_view to,
                                    const Status& io) {
  std::string out = "family swap rename ";
  out += from;
  out += " -> ";
  out += to;
  out += " failed: ";
  out += io.message();
  return out;
}

}  // namespace tavrin::vector
