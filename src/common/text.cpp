#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tavrin {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `p`, or 0 when ill-formed.
size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Bounds of the second byte of a well-formed sequence, by lead byte
// (Unicode Table 3-7); every later byte is 80..BF.
struct LeadRule {
  uint8_t length;  // 0: never a lead byte
  uint8_t second_lo;
  uint8_t second_hi;
};

constexpr LeadRule lead_rule(uint8_t b) {
  if (b >= 0xc2 && b <= 0xdf) return {2, 0x80, 0xbf};
  if (b == 0xe0) return {3, 0xa0, 0xbf};
  if (b == 0xed) return {3, 0x80, 0x9f};
  if (b >= 0xe1 && b <= 0xef) return {3, 0x80, 0xbf};
  if (b == 0xf0) return {4, 0x90, 0xbf};
  if (b >= 0xf1 && b <= 0xf3) return {4, 0x80, 0xbf};
  if (b == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

// Length of the longest well-formed prefix of the sequence at `p` (at least
// the lead byte, at most rule.length). REQUIRES: rule.length != 0, left >= 1.
size_t well_formed_prefix(const LeadRule& rule, const uint8_t* p, size_t left) {
  size_t good = 1;
  while (good < rule.length && good < left) {
    const uint8_t c = p[good];
    const uint8_t lo = good == 1 ? rule.second_lo : 0x80;
    const uint8_t hi = good == 1 ? rule.second_hi : 0xbf;
    if (c < lo || c > hi) break;
    ++good;
  }
  return good;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII eight bytes at a time.
    uint64_t word;
    while (i + 8 <= bytes.size() &&
           (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i == bytes.size()) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(p + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// An ill-formed sequence: where it starts, the length of its longest
// well-formed prefix (at least 1: a byte that cannot lead counts alone), and
// whether the text ends inside a sequence that could still be completed.
struct Utf8Fault {
  size_t at;
  size_t good;
  bool incomplete;
};

// The first ill-formed sequence of p[from, n), if any.
std::optional<Utf8Fault> next_utf8_fault(const uint8_t* p, size_t n,
                                         size_t from) {
  size_t i = from;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const LeadRule rule = lead_rule(p[i]);
    if (rule.length == 0) return Utf8Fault{i, 1, false};
    const size_t good = well_formed_prefix(rule, p + i, n - i);
    if (good != rule.length) return Utf8Fault{i, good, i + good == n};
    i += good;
  }
  return std::nullopt;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto fault = next_utf8_fault(p, bytes.size(), 0);
  if (!fault) return std::string(bytes);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  for (; fault; fault = next_utf8_fault(p, bytes.size(), i)) {
    out.append(bytes.substr(i, fault->at - i));
    out.append(kReplacement, 3);  // one for the whole maximal subpart
    i = fault->at + fault->good;
  }
  out.append(bytes.substr(i));
  return out;
}

namespace {

// The first UTF-16 unit of a character: its lead surrogate above U+FFFF.
uint32_t first_utf16_unit(char32_t c) {
  return c > 0xFFFF ? utf16_lead_surrogate(c) : c;
}

int sign_of(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// js_string_cmp from a character boundary, unit by unit.
int compare_utf16_units(std::string_view a, std::string_view b) {
  std::u16string ua, ub;
  for_each_utf16_unit(a, [&](uint16_t u) { ua.push_back(u); });
  for_each_utf16_unit(b, [&](uint16_t u) { ub.push_back(u); });
  return sign_of(ua.compare(ub));
}

}  // namespace

int js_string_cmp(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n)
    return sign_of(static_cast<int64_t>(a.size()) -
                   static_cast<int64_t>(b.size()));
  const auto ca = static_cast<unsigned char>(a[i]);
  const auto cb = static_cast<unsigned char>(b[i]);
  if (ca < 0x80 && cb < 0x80) return ca < cb ? -1 : 1;
  // Back to the start of the character holding the first difference (the
  // bytes before it are shared), then compare the two characters by their
  // UTF-16 units.
  size_t start = i;
  while (start > 0 && i - start < 3 &&
         (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80)
    --start;
  const char32_t xa = next_utf8_char(a, start).code_point;
  const char32_t xb = next_utf8_char(b, start).code_point;
  if (xa != xb) {
    const uint32_t ua = first_utf16_unit(xa), ub = first_utf16_unit(xb);
    if (ua != ub) return ua < ub ? -1 : 1;
    return xa < xb ? -1 : 1;  // one lead surrogate: the trail orders them
  }
  // Different bytes read as one character (ill-formed sequences that both
  // read as U+FFFD): compare the rest unit by unit.
  return compare_utf16_units(a.substr(start), b.substr(start));
}

std::string utf8_error_text(std::string_view bytes) {
  const auto fault = next_utf8_fault(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  if (!fault) return "";
  if (fault->incomplete)
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(fault->at);
  return "invalid utf-8 sequence of " + std::to_string(fault->good) +
         " bytes from index " + std::to_string(fault->at);
}

Utf8Char next_utf8_char(std::string_view text, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
  const size_t left = text.size() - at;
  if (p[0] < 0x80) return {p[0], 1};
  const LeadRule rule = lead_rule(p[0]);
  if (rule.length == 0) return {0xFFFD, 1};
  const size_t good = well_formed_prefix(rule, p, left);
  if (good != rule.length) return {0xFFFD, good};
  char32_t cp = p[0] & (0x7F >> good);
  for (size_t i = 1; i < good; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, good};
}

void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const Utf8Char c = next_utf8_char(text, begin);
    // A decoded U+FFFD is ill-formed or itself; neither is white space.
    if (!is_white_space(c.code_point)) break;
    begin += c.length;
  }
  while (end > begin) {
    // The last character starts at most three continuation bytes back; a
    // sequence that does not decode to exactly the end is not white space.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Char c = next_utf8_char(text.substr(0, end), start);
    if (start + c.length != end || !is_white_space(c.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Back up over continuation bytes to the lead byte of the sequence that
  // straddles the cut, then keep that sequence only if it fits.
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  if (lead < end) end = lead;
  return text.substr(0, end);
}

std::string message_value(std::string_view text) {
  if (text.size() <= kMessageValueBytes) return std::string(text);
  std::string out(utf8_prefix(text, kMessageValueBytes));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string message_quote(std::string_view text) {
  if (text.size() <= kMessageValueBytes) return debug_quote(text);
  std::string out = debug_quote(utf8_prefix(text, kMessageValueBytes));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tavrin
