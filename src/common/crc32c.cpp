#include "common/crc32c.h"

#include <array>
#include <cstring>

namespace tavrin {
namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// kTables[0] is the classic byte-at-a-time table; kTables[k][b] is the CRC
// of byte b followed by k zero bytes, which lets the main loop fold sixteen
// input bytes per step (slice-by-16; the 16 KiB of tables stay in L1).
constexpr size_t kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ ((crc & 1u) ? kReflectedPolynomial : 0u);
    t[0][b] = crc;
  }
  for (size_t k = 1; k < kSlices; ++k)
    for (uint32_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr Tables kTables = make_tables();

// Runs the register (pre-complemented) over the bytes.
uint32_t update(uint32_t crc, const unsigned char* p, size_t n) {
  // Byte steps until 8-byte alignment, so the wide loads are aligned.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
    --n;
  }
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);  // little-endian host (see common/coding.h)
    w[0] ^= crc;
    crc = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t t = 15 - 4 * k;  // the byte's distance from the end
      crc ^= kTables[t][w[k] & 0xFFu] ^ kTables[t - 1][(w[k] >> 8) & 0xFFu] ^
             kTables[t - 2][(w[k] >> 16) & 0xFFu] ^ kTables[t - 3][w[k] >> 24];
    }
    p += 16;
    n -= 16;
  }
  while (n > 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
    --n;
  }
  return crc;
}

}  // namespace

uint32_t crc32c(const void* data, size_t n) {
  return crc32c_extend(0, data, n);
}

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
  return ~update(~crc, static_cast<const unsigned char*>(data), n);
}

}  // namespace tavrin
