// Unsigned decimal text as written by our own files: ASCII digits only.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `text` when it is one or more ASCII digits whose value fits in
// 64 bits; nothing otherwise (empty text, a sign, white space, a base prefix,
// a trailing byte, overflow). Leading zeros are allowed.
inline std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tavrin
