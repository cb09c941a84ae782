// Little-endian fixed-width encoding, the byte order of every file format.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tavrin {

inline void store_u16(void* dst, uint16_t v) { std::memcpy(dst, &v, 2); }
inline void store_u32(void* dst, uint32_t v) { std::memcpy(dst, &v, 4); }
inline void store_u64(void* dst, uint64_t v) { std::memcpy(dst, &v, 8); }

inline uint16_t load_u16(const void* src) {
  uint16_t v;
  std::memcpy(&v, src, 2);
  return v;
}
inline uint32_t load_u32(const void* src) {
  uint32_t v;
  std::memcpy(&v, src, 4);
  return v;
}
inline uint64_t load_u64(const void* src) {
  uint64_t v;
  std::memcpy(&v, src, 8);
  return v;
}

// Big-endian loads, for formats defined that way (MessagePack) and for keys
// whose byte order must match their numeric order.
inline uint16_t load_be16(const void* src) {
  return __builtin_bswap16(load_u16(src));
}
inline uint32_t load_be32(const void* src) {
  return __builtin_bswap32(load_u32(src));
}
inline uint64_t load_be64(const void* src) {
  return __builtin_bswap64(load_u64(src));
}
inline void store_be64(void* dst, uint64_t v) {
  store_u64(dst, __builtin_bswap64(v));
}

inline void put_u32(std::string* out, uint32_t v) {
  char b[4];
  store_u32(b, v);
  out->append(b, 4);
}
inline void put_u64(std::string* out, uint64_t v) {
  char b[8];
  store_u64(b, v);
  out->append(b, 8);
}

// Unsigned LEB128 varints of u32 values: seven bits a byte, low bits first,
// one to five bytes. put_varint32 writes v at p and returns the byte after
// it. get_varint32 reads one back and returns the byte after it; it does
// not check its input (for bytes this process wrote; a file's bytes need a
// decoder that checks the end and the fifth byte).
inline uint8_t* put_varint32(uint8_t* p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline const uint8_t* get_varint32(const uint8_t* p, uint32_t* v) {
  uint32_t value = *p & 0x7f;
  for (int shift = 7; *p++ & 0x80; shift += 7) value |= (*p & 0x7fu) << shift;
  *v = value;
  return p;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "file formats assume a little-endian host");

}  // namespace tavrin
