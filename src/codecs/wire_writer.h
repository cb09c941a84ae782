// Appenders for the MessagePack shapes the engine writes itself: array
// headers and unsigned integers, each in its shortest form. The strict
// reader (wire_reader.h) reads everything written here.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::codecs {

namespace wire_detail {
inline void append_be(std::string* out, uint64_t v, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((v >> shift) & 0xff));
}
}  // namespace wire_detail

// fixarray below 16 elements, array 16 below 2^16, array 32 otherwise.
// REQUIRES: count <= UINT32_MAX.
inline void append_wire_array_header(std::string* out, uint64_t count) {
  if (count < 16) {
    out->push_back(static_cast<char>(0x90 | count));
  } else if (count <= 0xffff) {
    out->push_back(static_cast<char>(0xdc));
    wire_detail::append_be(out, count, 2);
  } else {
    out->push_back(static_cast<char>(0xdd));
    wire_detail::append_be(out, count, 4);
  }
}

// Positive fixint below 128, then uint 8, 16, 32 or 64 (big-endian).
inline void append_wire_unsigned(std::string* out, uint64_t v) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out->push_back(static_cast<char>(0xcc));
    wire_detail::append_be(out, v, 1);
  } else if (v <= 0xffff) {
    out->push_back(static_cast<char>(0xcd));
    wire_detail::append_be(out, v, 2);
  } else if (v <= 0xffffffff) {
    out->push_back(static_cast<char>(0xce));
    wire_detail::append_be(out, v, 4);
  } else {
    out->push_back(static_cast<char>(0xcf));
    wire_detail::append_be(out, v, 8);
  }
}

}  // namespace tavrin::codecs
