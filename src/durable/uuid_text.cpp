#include "durable/uuid_text.h"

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
    if (v < 0 || digits == 32) return invalid_uuid(text);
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

void format_uuid_to(std::span<const uint8_t, 16> bytes, char out[36]) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
}

std::string format_uuid(std::span<const uint8_t, 16> bytes) {
  std::string text(36, '\0');
  format_uuid_to(bytes, text.data());
  return text;
}

}  // namespace tavrin::durable
