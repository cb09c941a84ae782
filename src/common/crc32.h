// CRC-32 of IEEE 802.3 (the one of zlib and gzip), used by log frames and
// column segments.
#pragma once

#include <zlib.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrin {
namespace crc32_detail {

// Slicing-by-8 tables: table[s][b] is the CRC of byte b followed by s zero
// bytes (reflected polynomial 0xEDB88320).
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s)
      t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
inline constexpr std::array<std::array<uint32_t, 256>, 8> kTables =
    make_tables();

// Eight bytes a step: for the short inputs that log frames are, where a
// call into zlib costs more than the bytes do.
inline uint32_t crc32_short(const uint8_t* p, size_t n, uint32_t seed) {
  uint32_t c = ~seed;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^
        kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace crc32_detail

// Below this many bytes the tables above beat zlib's call (a log frame of a
// posting is about 100 bytes: 35 ns here, 90-140 ns through zlib).
inline constexpr size_t kShortCrcBytes = 256;

// The CRC of `n` bytes continuing from `seed` (the CRC of the bytes before;
// 0 to start), as zlib's crc32(seed, data, n).
inline uint32_t crc32_ieee(const void* data, size_t n, uint32_t seed = 0) {
  auto* p = static_cast<const Bytef*>(data);
  static_assert(std::endian::native == std::endian::little);
  if (n < kShortCrcBytes) return crc32_detail::crc32_short(p, n, seed);
  uLong crc = seed;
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
