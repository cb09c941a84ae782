// The serialised SQ8 buffer: min and max as little-endian 32-bit floats,
// then the code bytes. No magic, version or checksum: JavaScript stores it
// beside its own record. Layout: docs/formats/sq8.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"
#include "embedding/quantization/scalar_quantization.h"

namespace tavrin::embedding {

inline constexpr size_t kSq8HeaderSize = 8;

// min and max rounded to the nearest 32-bit float, then the codes copied.
// Nothing is checked: NaN and infinite ranges are written as they are.
std::vector<uint8_t> serialize_sq8(std::span<const uint8_t> codes, double min,
                                   double max);

// The range widened back to 64 bits and a copy of the codes. Fewer than 8
// bytes fail with "SQ8 data too short (need at least 8 bytes for min/max)".
Result<Sq8Codes> deserialize_sq8(std::span<const uint8_t> bytes);

}  // namespace tavrin::embedding
