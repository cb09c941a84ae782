/*
 * Reads a store's head pointer file and turns it into a key/value document. read_head() first
 * settles a leftover "head.next", then loads the head and passes its text to parse_head_text(),
 * which checks the encoding before it splits any line. Failures on that path come back as a
 * HeadReadError whose message is already complete. The generation stays plain text in the document
 * until a caller runs parse_generation() on it.
 */
#include "id_mapping/store_head.h"

#include <cerrno>

namespace tavrin::id_mapping {
namespace {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (no overlongs, surrogates or values above U+10FFFF), or the text's size.
size_t utf8_valid_up_to(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // These bounds apply to the second byte only; later bytes use the full 80 to BF range. The
    // special cases narrow them: ED A0 80 would encode the surrogate U+D800 and is refused because
    // A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, and the test keeps
    // the reads below inside the buffer.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return n;
}

}  // namespace

HeadReadError HeadReadError::io(const Status& status) {
  return HeadReadError(Kind::kIo, "pointer_file I/O: " + status.message(),
                       status.os_error());
}

HeadReadError HeadReadError::not_utf8(uint64_t offset) {
  return HeadReadError(Kind::kNotUtf8,
                       "pointer_file: non-UTF8 byte sequence at offset " +
                           std::to_string(offset));
}

HeadReadError HeadReadError::malformed_line(uint64_t line_number,
                                            std::string_view line) {
  return HeadReadError(Kind::kMalformedLine, "pointer_file: malformed line " +
                                                 std::to_string(line_number) +
                                                 ": " + std::string(line));
}

Result<HeadDocument, HeadReadError> parse_head_text(std::string_view text) {
  if (size_t valid = utf8_valid_up_to(text); valid != text.size())
    return HeadReadError::not_utf8(valid);
  HeadDocument doc;
  uint64_t line_number = 0;
  size_t start = 0;
  // A last line without a newline is still parsed. For "a=1\n" the loop runs once more with start
  // at 4, sees an empty line and skips it. Skipped lines are counted too, so reported numbers
  // match the file.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++line_number;
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return HeadReadError::malformed_line(line_number, line);
    // Nothing is trimmed: blanks or a carriage return around the "=" or at the line's end become
    // part of the key or value.
    doc.insert_or_assign(std::string(line.substr(0, eq)),
                         std::string(line.substr(eq + 1)));
  }
  return doc;
}

Result<std::optional<HeadDocument>, HeadReadError> read_head(
    durable::FileSystem& fs, const std::string& store_dir) {
  const std::string head =
      durable::path_join(store_dir, std::string(kHeadFileName));
  const std::string next = head + std::string(kHeadNextSuffix);
  auto head_info = fs.stat(head);
  if (!head_info) return HeadReadError::io(head_info.error());
  auto next_info = fs.stat(next);
  if (!next_info) return HeadReadError::io(next_info.error());

  bool have_head = head_info->exists;
  // Both probes have succeeded by now, so a failed one changes nothing on disk. An existing head
  // wins over "head.next", and a failed removal is ignored because the next read tries it again.
  if (next_info->exists) {
    if (!have_head) {
      // The swap wrote head.next but never renamed it: finish it.
      Status s = fs.rename(next, head);
      if (!s.is_ok()) return HeadReadError::io(s);
      have_head = true;
    } else {
      (void)fs.remove(next);
    }
  }
  if (!have_head) return std::optional<HeadDocument>();

  auto text = durable::read_file(fs, head);
  if (!text) return HeadReadError::io(text.error());
  auto doc = parse_head_text(*text);
  if (!doc) return doc.error();
  return std::optional<HeadDocument>(std::move(*doc));
}

void set_generation_zero(HeadDocument& head) {
  head.insert_or_assign(std::string(kHeadKeyGeneration), std::string(1, '0'));
}

std::optional<uint64_t> parse_generation(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need the check. For 18446744073709551616 the last multiplication still fits,
    // giving 18446744073709551610, and adding 6 overflows; with a final 5 the result is exactly
    // the maximum.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace tavrin::id_mapping
