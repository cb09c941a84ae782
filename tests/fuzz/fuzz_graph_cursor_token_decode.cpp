// Decodes arbitrary text as a "GCUR" graph cursor resume token. Whatever is
// accepted must be exactly 60 hex digits carrying the magic and version 1,
// and encode back to the same text in lowercase; whatever is refused must be
// refused for the first check it fails, with that check's text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/adjacency/cursor_token_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::graph;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = decode_cursor_token(text);

  bool hex = size % 2 == 0;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string prefix = "graphCursorOpen: cursor resume token ";

  if (!hex) {
    if (token.is_ok() || token.error().message() != prefix + "is not valid hex")
      std::abort();
    return 0;
  }
  if (size != 2 * kCursorTokenSize) {
    if (token.is_ok() ||
        token.error().message() != prefix + "has wrong length (" +
                                       std::to_string(size / 2) + " != 30)")
      std::abort();
    return 0;
  }
  if (lower.compare(0, 8, "47435552") != 0) {
    if (token.is_ok() ||
        token.error().message() != prefix + "has a foreign/corrupt magic")
      std::abort();
    return 0;
  }
  if (lower.compare(8, 2, "01") != 0) {
    if (token.is_ok() ||
        token.error().message().rfind(prefix + "version ", 0) != 0)
      std::abort();
    return 0;
  }
  if (!token.is_ok() || encode_cursor_token(*token) != lower) std::abort();
  return 0;
}
