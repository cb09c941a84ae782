/*
 * Turns a UUID text into its place in the sharded directory tree. The text is first reduced by
 * normalize_uuid_hex to a fixed array of 32 characters, and the prefix and path are built from
 * that array, so they work on checked input. Failures travel as LayoutError through the inner
 * functions. The deep_shard_ functions at the end take a plain depth number instead of the enum,
 * and turn both a bad depth and a LayoutError into a Status with one common message start.
 */
#include "store_services/deep_shard/deep_shard.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/text.h"

namespace tavrin::store_services {

std::optional<ShardDepth> shard_depth_from_number(uint32_t number) {
  if (number == 2) return ShardDepth::kTwo;
  if (number == 3) return ShardDepth::kThree;
  return std::nullopt;
}

const char* shard_depth_display(ShardDepth d) {
  return d == ShardDepth::kTwo ? "Two" : "Three";
}

const char* shard_depth_json(ShardDepth d) {
  return d == ShardDepth::kTwo ? "two" : "three";
}

uint32_t shard_prefix_length(uint32_t depth_number) {
  const auto d = shard_depth_from_number(depth_number);
  if (!d) return 0;
  return *d == ShardDepth::kTwo ? 2 : 6;
}

// One level is named by two hex characters, which gives 16 * 16 = 256 names. Three levels multiply
// to 16,777,216, which still fits the int arithmetic used here.
uint32_t shard_bucket_count(uint32_t depth_number) {
  const auto d = shard_depth_from_number(depth_number);
  if (!d) return 0;
  return *d == ShardDepth::kTwo ? 256 : 256 * 256 * 256;
}

namespace {

// Printable as the message shows it: not a control, format, surrogate,
// private-use or unassigned character, and no separator other than the
// space.
bool is_printable(char32_t c) {
  // The space has to be let through before the switch, because its own category,
  // U_SPACE_SEPARATOR, is one of those refused below.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

Status deep_shard_error(const LayoutError& e) {
  return Status::invalid_argument("deep_shard: " + e.message());
}

Status unsupported_depth(uint32_t depth_number) {
  return Status::invalid_argument("deep_shard: unsupported shard_depth (" +
                                  std::to_string(depth_number) +
                                  "); expected 2 or 3");
}

}  // namespace

std::string quote_character(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      // A character that extends a grapheme, such as U+0301, is printable by category but would
      // merge on screen with the opening quote, so it is escaped too.
      if (!is_printable(c) ||
          u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
        // Eight hex digits are the most an unsigned 32-bit value needs; with the four characters
        // around them and the terminator that makes 13 bytes, within the 16 of the buffer.
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      } else {
        append_utf8(&out, c);
      }
  }
  out += "'";
  return out;
}

Result<UuidHex, LayoutError> normalize_uuid_hex(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return LayoutError(LayoutError::Kind::kEmpty);
  // Hyphens and capitals are ASCII, and no byte of a multi-byte UTF-8
  // sequence is ASCII, so the walk may go byte by byte.
  UuidHex out;
  // Counts what remains after hyphens are dropped, even past the end of the array, so that the
  // length error can report the full count. Storing stops at 32 bytes, which keeps an overlong
  // text from writing outside `out`.
  size_t length = 0;
  for (const char ch : trimmed) {
    if (ch == '-') continue;
    if (length < out.size())
      out[length] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    ++length;
  }
  // This must come before `out` is read: the array starts uninitialised, and a shorter text would
  // leave its tail unset.
  if (length != out.size())
    return LayoutError(LayoutError::Kind::kLength, std::to_string(length));
  const std::string_view kept(out.data(), out.size());
  // The position refers to the text without hyphens and outer white space. In "3fa85f64-g..." the
  // "g" is reported at position 8, although it stands at index 9 of the input.
  size_t position = 0;
  for (size_t i = 0; i < kept.size(); ++position) {
    // Decoding a whole character lets the message quote a multi-byte one such as 'é' instead of
    // its first byte.
    const Utf8Char c = next_utf8_char(kept, i);
    if (!is_hex_digit(c.code_point))
      return LayoutError(LayoutError::Kind::kNonHex,
                         quote_character(c.code_point),
                         std::to_string(position));
    i += c.length;
  }
  return out;
}

Result<std::string, LayoutError> normalize_uuid(std::string_view text) {
  auto hex = normalize_uuid_hex(text);
  if (!hex) return std::move(hex).error();
  return std::string(hex->data(), hex->size());
}

// Takes the characters as they are, without checking them, so the array must come from
// normalize_uuid_hex.
std::string shard_prefix_of(const UuidHex& uuid, ShardDepth depth) {
  if (depth == ShardDepth::kTwo) return std::string(uuid.data(), 2);
  std::string out;
  // Three pairs and two slashes make exactly 8 characters.
  out.reserve(8);
  for (size_t i = 0; i < 6; i += 2) {
    if (!out.empty()) out.push_back('/');
    out.append(uuid.data() + i, 2);
  }
  return out;
}

Result<std::string, LayoutError> shard_prefix(std::string_view text,
                                              ShardDepth depth) {
  auto hex = normalize_uuid_hex(text);
  if (!hex) return std::move(hex).error();
  return shard_prefix_of(*hex, depth);
}

// Normalises once and uses the same array for the directory and the final name. The result has 2 +
// 1 + 32 = 35 characters at depth two and 8 + 1 + 32 = 41 at depth three.
Result<std::string, LayoutError> layout_path(std::string_view text,
                                             ShardDepth depth) {
  auto hex = normalize_uuid_hex(text);
  if (!hex) return std::move(hex).error();
  std::string out = shard_prefix_of(*hex, depth);
  out.push_back('/');
  out.append(hex->data(), hex->size());
  return out;
}

Result<std::string> deep_shard_normalize_uuid(std::string_view text) {
  auto r = normalize_uuid(text);
  if (!r) return deep_shard_error(r.error());
  return std::move(r).value();
}

namespace {

// `layout` of `text` at a depth number, checked first.
Result<std::string> at_depth(
    std::string_view text, uint32_t depth_number,
    Result<std::string, LayoutError> (*layout)(std::string_view, ShardDepth)) {
  const auto depth = shard_depth_from_number(depth_number);
  // With depth 4 and an empty text, the caller is told about the depth, not about the missing
  // UUID.
  if (!depth) return unsupported_depth(depth_number);
  auto r = layout(text, *depth);
  if (!r) return deep_shard_error(r.error());
  return std::move(r).value();
}

}  // namespace

Result<std::string> deep_shard_prefix(std::string_view text,
                                      uint32_t depth_number) {
  return at_depth(text, depth_number, shard_prefix);
}

Result<std::string> deep_shard_layout_path(std::string_view text,
                                           uint32_t depth_number) {
  return at_depth(text, depth_number, layout_path);
}

}  // namespace tavrin::store_services
