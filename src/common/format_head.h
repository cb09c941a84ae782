// Checks a decoder of a file or buffer format makes at its head before it
// trusts a field: what stands where the magic should, and whether sections
// whose lengths come from the bytes fit without wrapping. Each check says what
// it found; the decoder builds its own error from that, so every format keeps
// its own error type and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "common/coding.h"

namespace tavrin {

enum class MagicCheck {
  kMatches,
  kZeroed,   // all zero bytes: a header page that never reached disk
  kForeign,  // anything else
};

// REQUIRES: `at` points at magic.size() readable bytes.
inline MagicCheck check_magic(const void* at, std::span<const uint8_t> magic) {
  if (std::memcmp(at, magic.data(), magic.size()) == 0)
    return MagicCheck::kMatches;
  const auto* p = static_cast<const uint8_t*>(at);
  for (size_t i = 0; i < magic.size(); ++i)
    if (p[i] != 0) return MagicCheck::kForeign;
  return MagicCheck::kZeroed;
}

// The same for a magic stored as a little-endian u32.
inline MagicCheck check_magic_u32(const void* at, uint32_t magic) {
  const uint32_t got = load_u32(at);
  return got == magic ? MagicCheck::kMatches
         : got == 0   ? MagicCheck::kZeroed
                      : MagicCheck::kForeign;
}

// True when [offset, offset + length) lies within `size` bytes; a sum that
// would wrap is outside.
constexpr bool range_within(uint64_t offset, uint64_t length, uint64_t size) {
  uint64_t end;
  return !__builtin_add_overflow(offset, length, &end) && end <= size;
}

// Sections laid end to end from `start`, with lengths read from outside
// bytes. The end saturates at 2^64 - 1 and a wrap is remembered, so no
// decoder ever computes with a wrapped offset.
class SectionRun {
 public:
  explicit constexpr SectionRun(uint64_t start) : end_(start) {}

  // Appends `length` bytes; returns the new end (the next section's start).
  constexpr uint64_t add(uint64_t length) {
    if (__builtin_add_overflow(end_, length, &end_)) wrap();
    return end_;
  }
  // Appends `count` items of `width` bytes each.
  constexpr uint64_t add_array(uint64_t count, uint64_t width) {
    uint64_t length;
    if (__builtin_mul_overflow(count, width, &length)) return wrap();
    return add(length);
  }

  constexpr uint64_t end() const { return end_; }
  constexpr bool wrapped() const { return wrapped_; }
  constexpr bool ends_within(uint64_t size) const {
    return !wrapped_ && end_ <= size;
  }

 private:
  constexpr uint64_t wrap() {
    wrapped_ = true;
    return end_ = std::numeric_limits<uint64_t>::max();
  }

  uint64_t end_;
  bool wrapped_ = false;
};

}  // namespace tavrin
