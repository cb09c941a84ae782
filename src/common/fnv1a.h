// 64-bit FNV-1a: for each byte, exclusive-or it into the hash, then multiply
// by the prime (mod 2^64). Stable across processes and builds, so it may pick
// shards and on-disk buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin {

inline constexpr uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1aPrime = 0x100000001b3ULL;

inline constexpr uint64_t fnv1a_64(std::string_view bytes,
                                   uint64_t basis = kFnv1aOffsetBasis) {
  uint64_t h = basis;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv1aPrime;
  }
  return h;
}

inline uint64_t fnv1a_64(std::span<const uint8_t> bytes,
                         uint64_t basis = kFnv1aOffsetBasis) {
  return fnv1a_64(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                   bytes.size()),
                  basis);
}

}  // namespace tavrin
