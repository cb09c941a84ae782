#include "metadata_index/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstring>

#include "common/fatal.h"

namespace tavrin::metadata_index {

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: any high bit set means a non-ASCII byte.
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<uint8_t>(*p) >= 0x80) return false;
  return true;
}

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  // Texts come from JavaScript strings and JSON documents, both below 2^31
  // bytes, which is what ICU's string pieces hold.
  TAVRIN_CHECK(text.size() <= INT32_MAX, "lower_case: text of 2 GiB or more");
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode error = U_ZERO_ERROR;
  // The root locale ("") gives the default mapping, Final_Sigma included.
  icu::CaseMap::utf8ToLower(
      "", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
      sink, nullptr, error);
  if (U_FAILURE(error))
    fatal(std::string("lower_case: ICU case mapping failed: ") +
          u_errorName(error));
  return out;
}

size_t utf16_length(std::string_view text) {
  if (is_ascii(text)) return text.size();
  size_t n = 0;
  for_each_utf16_unit(text, [&](uint16_t) { ++n; });
  return n;
}

}  // namespace tavrin::metadata_index
