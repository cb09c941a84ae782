// The strict MessagePack reader of generation-log fact payloads. It accepts
// the subset the fact log uses (no extension types, no reserved marker),
// turns every map key into text at once (integers as decimal digits, floats
// as JavaScript renders them), and refuses the key "__proto__", so that a
// value read here maps one to one onto what the JavaScript side wrote.
// Pure functions of the bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "codecs/wire_value.h"
#include "common/status.h"

namespace tavrin::codecs {

// Nested arrays and maps deeper than this are refused, so that a hostile
// payload cannot exhaust the stack. The outermost container is level 1.
inline constexpr size_t kWireMaxDepth = 128;
// A declared element count reserves at most this many slots in advance (and
// never more than the remaining bytes could hold).
inline constexpr size_t kWireMaxReserve = 4096;

// A cursor over one payload. The bytes must outlive the reader.
struct WireReader {
  explicit WireReader(std::span<const uint8_t> payload)
      : data(payload.data()), size(payload.size()) {}

  const uint8_t* data;
  size_t size;
  size_t position = 0;  // bytes consumed so far
};

// One MessagePack item as it starts at a position: a scalar, or the head of
// a string, binary, array or map. Every other caller of the wire format
// (each with its own value model and rules) reads through this one grammar.
enum class WireItemKind : uint8_t {
  kNil,
  kBool,
  kUint,   // positive fixint, uint 8/16/32/64
  kInt,    // negative fixint, int 8/16/32/64 (the value may be >= 0)
  kF32,    // widened to 64 bits
  kF64,
  kStr,    // `data`, `length` bytes (not checked as UTF-8)
  kBin,    // `data`, `length` bytes
  kArray,  // `length` elements follow
  kMap,    // `length` key/value pairs follow
  kUnsupported,  // ext 8/16/32, fixext 1..16 and 0xc1: only `marker` is read
};

struct WireItem {
  WireItemKind kind = WireItemKind::kNil;
  uint8_t marker = 0;
  bool wide = false;  // kUint, kInt: written as a 64-bit integer
  bool boolean = false;
  uint64_t u = 0;  // kUint
  int64_t i = 0;   // kInt
  double f = 0;    // kF32, kF64
  const uint8_t* data = nullptr;
  size_t length = 0;  // kStr, kBin: bytes; kArray, kMap: elements
};

// Reads the item at the reader's position and moves past it (past a
// string's or binary's bytes; to the first element of an array or map).
// Returns false with the truncation text "msgpack payload truncated: need
// {n} bytes at offset {o}, have {h}" in *error when the bytes end first;
// nothing past reader.size is read.
bool read_wire_item(WireReader& reader, WireItem* item, std::string* error);

// Reads one value at the reader's position and leaves the position after
// it; does not check that the payload is used up. A failure is a corruption
// whose text names the fault ("msgpack payload truncated: need 1 bytes at
// offset 0, have 0"); the position then has no meaning and no partial value
// is returned. Invalid UTF-8 in a string is replaced (U+FFFD for every
// maximal invalid subsequence), never refused.
Result<WireValue> read_wire_value(WireReader& reader);

// Allocation-free reads of the two shapes the sorted graph tables store, for
// callers that decode many small lists in place. Each returns false when the
// bytes at the position are not of that shape or run past the end; the
// position is then meaningless. Nothing past reader.size is read.

// An array header (fixarray, array 16 or array 32): its element count.
inline bool read_wire_array_length(WireReader& r, uint32_t* count) {
  if (r.position >= r.size) return false;
  const uint8_t marker = r.data[r.position];
  if ((marker & 0xf0) == 0x90) {
    *count = marker & 0x0f;
    r.position += 1;
    return true;
  }
  const size_t width = marker == 0xdc ? 2 : marker == 0xdd ? 4 : 0;
  if (width == 0 || r.size - r.position - 1 < width) return false;
  const uint8_t* p = r.data + r.position + 1;
  *count = width == 2 ? (uint32_t{p[0]} << 8) | p[1]
                      : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                            (uint32_t{p[2]} << 8) | p[3];
  r.position += 1 + width;
  return true;
}

// A non-negative integer in any of the unsigned forms (positive fixint,
// uint 8/16/32/64) or a signed form holding a non-negative value.
inline bool read_wire_unsigned(WireReader& r, uint64_t* value) {
  if (r.position >= r.size) return false;
  const uint8_t marker = r.data[r.position];
  if (marker <= 0x7f) {
    *value = marker;
    r.position += 1;
    return true;
  }
  size_t width;
  bool is_signed = false;
  switch (marker) {
    case 0xcc: width = 1; break;
    case 0xcd: width = 2; break;
    case 0xce: width = 4; break;
    case 0xcf: width = 8; break;
    case 0xd0: width = 1; is_signed = true; break;
    case 0xd1: width = 2; is_signed = true; break;
    case 0xd2: width = 4; is_signed = true; break;
    case 0xd3: width = 8; is_signed = true; break;
    default: return false;
  }
  if (r.size - r.position - 1 < width) return false;
  const uint8_t* p = r.data + r.position + 1;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  if (is_signed && (p[0] & 0x80) != 0) return false;  // negative
  *value = v;
  r.position += 1 + width;
  return true;
}

}  // namespace tavrin::codecs
