/*
 * Writes and parses the text that lets a page walk resume: a prefix for the kind, a shard number
 * and an id, separated by colons. Parsing checks the parts from left to right and refuses with
 * INVALID_CURSOR at the first that does not fit. Whether the id still exists is not checked here.
 */
#include "canonical/page_cursor.h"

#include <optional>

namespace tavrin::canonical {
namespace {

CanonicalReaderError invalid_cursor(std::string message) {
  return CanonicalReaderError(CanonicalReaderErrorCode::kInvalidCursor,
                              std::move(message));
}

// An unsigned 16-bit decimal: an optional "+", then one or more digits
// (leading zeros allowed), at most 65535.
std::optional<uint32_t> parse_u16(std::string_view text) {
  // One plus sign is dropped, so "+5" reads as 5, while "+" alone becomes empty and is refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the value small: at most 65535 * 10 + 9 before the test,
    // which cannot overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view cursor_prefix(EntityKind kind) {
  return kind == EntityKind::kNoun ? "cn1" : "cv1";
}

std::string format_page_cursor(EntityKind kind, uint32_t shard,
                               std::string_view id) {
  std::string out(cursor_prefix(kind));
  out += ':';
  // The shard is written in decimal, unlike its directory name: a noun "x" in shard 10 gives
  // "cn1:10:x".
  out += std::to_string(shard);
  out += ':';
  out += id;
  return out;
}

ReaderResult<PageCursor> parse_page_cursor(EntityKind kind,
                                           std::string_view text) {
  const std::string_view prefix = cursor_prefix(kind);
  const size_t first = text.find(':');
  const size_t second =
      first == std::string_view::npos ? first : text.find(':', first + 1);
  // Needing both colons makes the substr calls below valid, and comparing the prefix keeps a noun
  // cursor out of a verb walk.
  if (second == std::string_view::npos || text.substr(0, first) != prefix)
    return invalid_cursor("'" + std::string(text) + "' is not a " +
                          std::string(kind_dir_name(kind)) +
                          " walk cursor (expected the '" + std::string(prefix) +
                          ":' prefix) — cannot resume this walk; restart it "
                          "without a cursor");
  const std::string_view shard_part =
      text.substr(first + 1, second - first - 1);
  const std::optional<uint32_t> shard = parse_u16(shard_part);
  if (!shard)
    return invalid_cursor("'" + std::string(text) +
                          "' carries a non-integer shard '" +
                          std::string(shard_part) + "'");
  // 300 parses as a number and is refused here; 70000 has already failed in parse_u16.
  if (*shard >= kShardCount)
    return invalid_cursor("'" + std::string(text) + "' names shard " +
                          std::to_string(*shard) + ", outside 0-255");
  // Everything after the second colon is the id, so an id with colons of its own survives:
  // "cn1:10:a:b" gives "a:b".
  const std::string_view id = text.substr(second + 1);
  if (id.empty())
    return invalid_cursor("'" + std::string(text) + "' carries an empty id");
  return PageCursor{*shard, std::string(id)};
}

}  // namespace tavrin::canonical
