/*
 * Converts UUIDs between 16 raw bytes and hexadecimal text. Two parsers share the digit decoding:
 * one skips hyphens wherever they stand and explains a failure, the other insists on the
 * 36-character layout and answers only nullopt. Formatting always gives the lowercase layout,
 * which the strict parser accepts.
 */
#include "durable/uuid_text.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"

namespace tavrin::durable {
namespace {

// Digit value of a hexadecimal character, or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status invalid_uuid(std::string_view text) {
  return Status::invalid_argument(
      "invalid UUID string " + message_value(utf8_lossy(text)) +
      ": expected 32 hex digits (hyphens optional)");
}

}  // namespace

Result<UuidBytes> parse_uuid_hex(std::string_view text) {
  UuidBytes out{};
  size_t digits = 0;
  for (unsigned char c : text) {
    if (c == '-') continue;
    int v = hex_value(c);
    // The check for 32 digits comes before the store, so a 33rd digit can't write past the 16
    // bytes.
    if (v < 0 || digits == 32) return invalid_uuid(text);
    // An even digit sets the high half and an odd one fills the low half: "a7" gives 0xa0, then
    // 0xa7.
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<uint8_t>(v);
    }
    ++digits;
  }
  if (digits != 32) return invalid_uuid(text);
  return out;
}

std::optional<UuidBytes> parse_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes out{};
  size_t digits = 0;
  for (size_t pos = 0; pos < 36; ++pos) {
    const unsigned char c = text[pos];
    // With the length fixed at 36 and four places reserved for hyphens, exactly 32 digits remain,
    // so no count is needed at the end.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<uint8_t>(v);
    }
    ++digits;
  }
  return out;
}

// Writes exactly 36 characters and no terminating zero.
void format_uuid_to(std::span<const uint8_t, 16> bytes, char out[36]) {
  char hex[32];
#if defined(__SSE2__)
  // All 16 bytes at once: split into nibbles, map 0-9 to '0'-'9' and 10-15
  // to 'a'-'f', interleave high and low nibbles.
  const __m128i b =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  const __m128i mask = _mm_set1_epi8(0x0F);
  // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask clears
  // them.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
  const __m128i low = _mm_and_si128(b, mask);
  const auto digits = [](__m128i n) {
    // Letters need 39 more than digits do: 12 becomes 12 + 48 + 39 = 99, which is 'c'.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)),
                                          _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
  };
  const __m128i h = digits(high), l = digits(low);
  // The low interleave yields the digits of bytes 0 to 7, the high one those of bytes 8 to 15.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(h, l));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16),
                   _mm_unpackhi_epi8(h, l));
#else
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[bytes[i] >> 4];
    hex[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
#endif
  // Groups of 8-4-4-4-12 digits.
  std::memcpy(out, hex, 8);
  out[8] = '-';
  std::memcpy(out + 9, hex + 8, 4);
  out[13] = '-';
  std::memcpy(out + 14, hex + 12, 4);
  out[18] = '-';
  std::memcpy(out + 19, hex + 16, 4);
  out[23] = '-';
  std::memcpy(out + 24, hex + 20, 12);
}

std::string format_uuid(std::span<const uint8_t, 16> bytes) {
  std::string text(36, '\0');
  format_uuid_to(bytes, text.data());
  return text;
}

std::vector<std::string> UuidTextList::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

}  // namespace tavrin::durable
