// Connection lists: a list of u32 ids sorted ascending, the first stored
// whole and each further one as its difference from the one before, each
// number an unsigned LEB128 varint (one to five bytes). No header, count or
// terminator: the end of the bytes ends the list. Layout:
// docs/formats/connection_list.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

// The ids sorted (repeats kept, each a difference of 0) and coded; empty for
// no ids.
std::vector<uint8_t> encode_connections(std::span<const uint32_t> ids);

// The ids the differences give, summed modulo 2^32 (ascent is not checked).
// Fails with "Unexpected end of varint data" when the bytes end inside a
// varint and with "Varint too large for u32" when a fifth byte has its
// continuation bit set; a fifth byte's bits 4-6 are dropped.
Result<std::vector<uint32_t>> decode_connections(std::span<const uint8_t> bytes);

}  // namespace tavrin::embedding
