// Appenders for the MessagePack shapes the engine writes itself, each in its
// shortest form (floats always as float 64). The readers of wire_reader.h
// read everything written here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::codecs {

namespace wire_detail {
inline void append_be(std::string* out, uint64_t v, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((v >> shift) & 0xff));
}
inline uint8_t* put_be(uint8_t* at, uint64_t v, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    *at++ = static_cast<uint8_t>((v >> shift) & 0xff);
  return at;
}
}  // namespace wire_detail

// The writers below also come in a raw form for images written in place:
// put_* writes at `at` (which must have room for the *_size bytes) and
// returns the end of what it wrote.

namespace wire_detail {
// A container header: `fix | count` below 16, then the 16-bit form's marker
// and count, then the 32-bit form's.
constexpr size_t container_header_size(uint64_t count) {
  return count < 16 ? 1 : count <= 0xffff ? 3 : 5;
}
inline uint8_t* put_container_header(uint8_t* at, uint64_t count, uint8_t fix,
                                     uint8_t marker16) {
  if (count < 16) {
    *at = static_cast<uint8_t>(fix | count);
    return at + 1;
  }
  const bool wide = count > 0xffff;
  *at = static_cast<uint8_t>(wide ? marker16 + 1 : marker16);
  return put_be(at + 1, count, wide ? 4 : 2);
}
inline void append_container_header(std::string* out, uint64_t count,
                                    uint8_t fix, uint8_t marker16) {
  uint8_t bytes[5];
  const uint8_t* end = put_container_header(bytes, count, fix, marker16);
  out->append(reinterpret_cast<const char*>(bytes),
              static_cast<size_t>(end - bytes));
}
}  // namespace wire_detail

// fixarray below 16 elements, array 16 below 2^16, array 32 otherwise.
// REQUIRES: count <= UINT32_MAX.
constexpr size_t wire_array_header_size(uint64_t count) {
  return wire_detail::container_header_size(count);
}
inline uint8_t* put_wire_array_header(uint8_t* at, uint64_t count) {
  return wire_detail::put_container_header(at, count, 0x90, 0xdc);
}
inline void append_wire_array_header(std::string* out, uint64_t count) {
  wire_detail::append_container_header(out, count, 0x90, 0xdc);
}

// Positive fixint below 128, then uint 8, 16, 32 or 64 (big-endian).
constexpr size_t wire_unsigned_size(uint64_t v) {
  return v < 0x80 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}
inline uint8_t* put_wire_unsigned(uint8_t* at, uint64_t v) {
  if (v < 0x80) {
    *at = static_cast<uint8_t>(v);
    return at + 1;
  }
  if (v <= 0xff) {
    at[0] = 0xcc;
    at[1] = static_cast<uint8_t>(v);
    return at + 2;
  }
  if (v <= 0xffff) {
    at[0] = 0xcd;
    return wire_detail::put_be(at + 1, v, 2);
  }
  if (v <= 0xffffffff) {
    at[0] = 0xce;
    return wire_detail::put_be(at + 1, v, 4);
  }
  at[0] = 0xcf;
  return wire_detail::put_be(at + 1, v, 8);
}

inline void append_wire_unsigned(std::string* out, uint64_t v) {
  uint8_t bytes[9];
  const uint8_t* end = put_wire_unsigned(bytes, v);
  out->append(reinterpret_cast<const char*>(bytes),
              static_cast<size_t>(end - bytes));
}

// Negative fixint from -32, then int 8, 16, 32 or 64. REQUIRES: v < 0.
inline void append_wire_negative(std::string* out, int64_t v) {
  if (v >= -32) {
    out->push_back(static_cast<char>(v));
  } else if (v >= INT8_MIN) {
    out->push_back(static_cast<char>(0xd0));
    wire_detail::append_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    out->push_back(static_cast<char>(0xd1));
    wire_detail::append_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out->push_back(static_cast<char>(0xd2));
    wire_detail::append_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out->push_back(static_cast<char>(0xd3));
    wire_detail::append_be(out, static_cast<uint64_t>(v), 8);
  }
}

inline void append_wire_nil(std::string* out) {
  out->push_back(static_cast<char>(0xc0));
}

inline void append_wire_bool(std::string* out, bool b) {
  out->push_back(static_cast<char>(b ? 0xc3 : 0xc2));
}

// Float 64 (0xcb, then the 8 bytes big-endian), never float 32.
inline void append_wire_f64(std::string* out, double v) {
  out->push_back(static_cast<char>(0xcb));
  wire_detail::append_be(out, std::bit_cast<uint64_t>(v), 8);
}

// fixstr below 32 bytes, then str 8, 16 or 32, then the bytes.
// REQUIRES: text.size() <= UINT32_MAX.
inline void append_wire_str(std::string* out, std::string_view text) {
  const uint64_t n = text.size();
  if (n < 32) {
    out->push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out->push_back(static_cast<char>(0xd9));
    wire_detail::append_be(out, n, 1);
  } else if (n <= 0xffff) {
    out->push_back(static_cast<char>(0xda));
    wire_detail::append_be(out, n, 2);
  } else {
    out->push_back(static_cast<char>(0xdb));
    wire_detail::append_be(out, n, 4);
  }
  out->append(text);
}

// fixmap below 16 entries, map 16 below 2^16, map 32 otherwise.
// REQUIRES: count <= UINT32_MAX.
inline void append_wire_map_header(std::string* out, uint64_t count) {
  wire_detail::append_container_header(out, count, 0x80, 0xde);
}

}  // namespace tavrin::codecs
