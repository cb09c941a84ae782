// The strict MessagePack reader of generation-log fact payloads. It accepts
// the subset the fact log uses (no extension types, no reserved marker),
// turns every map key into text at once (integers as decimal digits, floats
// as JavaScript renders them), and refuses the key "__proto__", so that a
// value read here maps one to one onto what the JavaScript side wrote.
// Pure functions of the bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/wire_value.h"
#include "common/status.h"
#include "durable/generation_log_error.h"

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

// Reads one value at the reader's position and leaves the position after
// it; does not check that the payload is used up. Failures are message-kind
// errors with texts such as "msgpack payload truncated: need 1 bytes at
// offset 0, have 0"; after a failure the position has no meaning and no
// partial value is returned. Invalid UTF-8 in a string is replaced (U+FFFD
// for every maximal invalid subsequence), never refused.
Result<WireValue, durable::GenerationLogError> read_wire_value(
    WireReader& reader);

}  // namespace tavrin::codecs
