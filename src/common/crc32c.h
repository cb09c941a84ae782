// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected 0x82F63B78, initial
// value all ones, final complement), computed in software from tables of the
// engine's own. Used by the frames of generation-log fact segments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

// CRC-32C of `n` bytes at `data`. The CRC of no bytes is 0.
// Thread-safe (pure); never fails.
uint32_t crc32c(const void* data, size_t n);

// Continues `crc` (a finished CRC-32C of some prefix) over `n` more bytes:
// crc32c_extend(crc32c(a), b) == crc32c(a followed by b).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);

}  // namespace tavrin
