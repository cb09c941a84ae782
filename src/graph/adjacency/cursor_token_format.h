// The "GCUR" resume token of a graph cursor: where a walk stopped, as 30
// bytes written as 60 lowercase hexadecimal characters. Layout and
// refusals: docs/formats/graph_cursor_token.md.
//
// A token only positions a walk: its fields are taken as they are (an
// unknown `seeded` value reads as a whole-graph scan from key 0), and a
// position past the end of the walk simply yields nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::graph {

inline constexpr uint32_t kCursorTokenMagic = 0x52554347;  // "GCUR"
inline constexpr uint8_t kCursorTokenVersion = 1;
inline constexpr size_t kCursorTokenSize = 30;

struct CursorToken {
  uint8_t seeded = 0;       // 1: seeded walk; 0: whole-graph scan
  uint64_t generation = 0;  // read generation (2^64 - 1: current)
  uint64_t position = 0;    // seed index, or the scan key
  uint64_t offset = 0;      // next record within that seed or key
  friend bool operator==(const CursorToken&, const CursorToken&) = default;
};

// The 60-character text of `token`.
std::string encode_cursor_token(const CursorToken& token);

// Reads a token text. Refusals (invalid_argument), checked in this order:
//   "graphCursorOpen: cursor resume token is not valid hex" (odd length or
//     a character that is no hexadecimal digit of either case);
//   "graphCursorOpen: cursor resume token has wrong length (<n> != 30)";
//   "graphCursorOpen: cursor resume token has a foreign/corrupt magic";
//   "graphCursorOpen: cursor resume token version <v> unsupported
//     (expected 1)".
// Allocates nothing in proportion to the text.
Result<CursorToken> decode_cursor_token(std::string_view text);

}  // namespace tavrin::graph
