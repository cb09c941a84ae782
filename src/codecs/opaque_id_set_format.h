// Opaque id set buffers ("CIDS"): docs/formats/opaque_id_set.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::codecs::opaque_id_set_format {

constexpr uint32_t kMagic = 0x53444943;  // "CIDS" little-endian
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;

// Header offsets; bytes 6 and 7 are reserved (written zero, never read).
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kIdSpaceTagOffset = 5;

// The id space tag is IdSpace's on-disk byte: 0 = U32, 1 = U64.

}  // namespace tavrin::codecs::opaque_id_set_format
