/*
 * Turns a cursor's stopping point into a fixed-size hexadecimal text and back. Both directions use
 * the same byte offsets, so a layout change reaches writer and reader together. Decoding checks
 * the text's form first, then the magic and version, and reads the position fields last.
 */
#include "graph/adjacency/cursor_token_format.h"

#include <algorithm>
#include <array>

#include "common/coding.h"
#include "common/text.h"

namespace tavrin::graph {
namespace {

// The fields lie end to end without padding, 4 + 1 + 1 + 8 + 8 + 8 = 30 bytes, so the 64-bit ones
// start at offsets that are not multiples of 8.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kSeededAt = 5;
constexpr size_t kGenerationAt = 6;
constexpr size_t kPositionAt = 14;
constexpr size_t kOffsetAt = 22;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

Status refused(std::string what) {
  return Status::invalid_argument("graphCursorOpen: cursor resume token " +
                                  std::move(what));
}

}  // namespace

std::string encode_cursor_token(const CursorToken& token) {
  std::array<uint8_t, kCursorTokenSize> bytes{};
  store_u32(bytes.data() + kMagicAt, kCursorTokenMagic);
  bytes[kVersionAt] = kCursorTokenVersion;
  bytes[kSeededAt] = token.seeded;
  store_u64(bytes.data() + kGenerationAt, token.generation);
  store_u64(bytes.data() + kPositionAt, token.position);
  store_u64(bytes.data() + kOffsetAt, token.offset);
  return to_hex(bytes);
}

Result<CursorToken> decode_cursor_token(std::string_view text) {
  if (text.size() % 2 != 0 ||
      !std::all_of(text.begin(), text.end(), is_hex_digit))
    return refused("is not valid hex");
  // Empty text passes the hex test and is refused here as "0 != 30". Checking before from_hex
  // bounds what gets decoded to 30 bytes.
  if (text.size() / 2 != kCursorTokenSize)
    return refused("has wrong length (" + std::to_string(text.size() / 2) +
                   " != " + std::to_string(kCursorTokenSize) + ")");
  const std::vector<uint8_t> bytes = *from_hex(text);
  if (load_u32(bytes.data() + kMagicAt) != kCursorTokenMagic)
    return refused("has a foreign/corrupt magic");
  if (bytes[kVersionAt] != kCursorTokenVersion)
    return refused("version " + std::to_string(bytes[kVersionAt]) +
                   " unsupported (expected " +
                   std::to_string(kCursorTokenVersion) + ")");
  CursorToken token;
  token.seeded = bytes[kSeededAt];
  token.generation = load_u64(bytes.data() + kGenerationAt);
  token.position = load_u64(bytes.data() + kPositionAt);
  token.offset = load_u64(bytes.data() + kOffsetAt);
  return token;
}

}  // namespace tavrin::graph
