// FNV-1a: for each byte (or unit), exclusive-or it into the hash, then
// multiply by the prime (mod 2^64, or 2^32 for the 32-bit form). Stable across
// processes and builds, so it may pick shards and on-disk buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/text.h"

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

inline constexpr uint32_t kFnv1a32OffsetBasis = 2166136261u;
inline constexpr uint32_t kFnv1a32Prime = 16777619u;

// 32-bit FNV-1a over the UTF-16 code units of `text` (for_each_utf16_unit),
// each unit exclusive-ored in whole: the hash the JavaScript side computes
// over a string's char codes. For ASCII text it equals the hash of the bytes.
inline uint32_t fnv1a_32_utf16(std::string_view text) {
  uint32_t h = kFnv1a32OffsetBasis;
  for_each_utf16_unit(text,
                      [&](uint16_t unit) { h = (h ^ unit) * kFnv1a32Prime; });
  return h;
}

}  // namespace tavrin
