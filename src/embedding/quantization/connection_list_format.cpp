#include "embedding/quantization/connection_list_format.h"

#include <algorithm>

#include "common/coding.h"

namespace tavrin::embedding {

std::vector<uint8_t> encode_connections(std::span<const uint32_t> ids) {
  std::vector<uint32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // At most five bytes per id; the vector is cut to what was written.
  std::vector<uint8_t> out(sorted.size() * 5);
  uint8_t* p = out.data();
  uint32_t previous = 0;
  for (uint32_t id : sorted) {
    p = put_varint32(p, id - previous);
    previous = id;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

Result<std::vector<uint32_t>> decode_connections(
    std::span<const uint8_t> bytes) {
  std::vector<uint32_t> ids;
  ids.reserve(bytes.size());  // every id takes at least one byte
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  uint32_t previous = 0;
  while (p != end) {
    uint32_t v = *p & 0x7f;
    if (*p++ & 0x80) {
      for (int shift = 7;; shift += 7) {
        if (p == end)
          return Status::corruption("Unexpected end of varint data");
        const uint8_t byte = *p++;
        if (shift == 28) {
          if (byte & 0x80) return Status::corruption("Varint too large for u32");
          v |= static_cast<uint32_t>(byte) << 28;
          break;
        }
        v |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
    }
    previous += v;  // the first id is a difference from 0
    ids.push_back(previous);
  }
  return ids;
}

}  // namespace tavrin::embedding
