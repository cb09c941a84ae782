// One gzip member in memory (RFC 1952): writing with a fixed header, so that
// the same input at the same level always gives the same bytes, and strict
// reading with a cap on the inflated size, for files read back from disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::codecs {

// The header gzip_compress writes: deflate, no flags, modification time 0,
// no extra flags, operating system 255 (unknown).
inline constexpr std::array<uint8_t, 10> kGzipHeader = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// kGzipHeader, `data` deflated at `level` (0 to 9), then the CRC-32 and the
// length modulo 2^32, little-endian. Fails (invalid argument) only for a
// level outside 0..9 or when zlib refuses its memory.
Result<std::string> gzip_compress(std::string_view data, int level);

// The content of exactly one gzip member filling all of `bytes` (any header
// flags; the CRC-32 and the length are verified). Fails (corruption) on a
// damaged or truncated member, bytes after it, or content larger than
// `max_size`: "gzip: <what>".
Result<std::string> gzip_decompress(std::string_view bytes, size_t max_size);

}  // namespace tavrin::codecs
