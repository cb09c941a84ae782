// The hash functions of the in-memory id mapper's tables. Fixed seed: the
// keys are entity texts and ints handed in by the engine's own caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/coding.h"

namespace tavrin::id_mapping {

namespace hash_detail {

inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
// The 4 bytes at `p`, widened for the shifts below.
inline uint64_t load32(const char* p) { return load_u32(p); }
inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace hash_detail

// 64-bit hash of a byte text: multiply-fold over 16-byte strides.
inline uint64_t hash_text(std::string_view text) {
  using namespace hash_detail;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t seed = kP0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const size_t mid = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + mid);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
          (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) |
          static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    size_t left = n;
    while (left > 16) {
      seed = mix(load_u64(p) ^ kP1, load_u64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    a = load_u64(p + left - 16);
    b = load_u64(p + left - 8);
  }
  return mix(kP1 ^ n, mix(a ^ kP1, b ^ seed));
}

inline uint64_t hash_int(uint64_t x) {
  return hash_detail::mix(x ^ hash_detail::kP0, hash_detail::kP2);
}

}  // namespace tavrin::id_mapping
