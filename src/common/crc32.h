// CRC-32 of IEEE 802.3 (the one of zlib and gzip), used by log frames and
// column segments.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace tavrin {

inline uint32_t crc32_ieee(const void* data, size_t n, uint32_t seed = 0) {
  uLong crc = seed;
  auto* p = static_cast<const Bytef*>(data);
  // zlib takes uInt lengths; feed huge buffers in slices.
  while (n > 0) {
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace tavrin
