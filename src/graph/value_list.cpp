/*
 * Encodes id-lists and pair-lists and decodes them back. Encoding takes two passes over the
 * values: the first adds up the exact size, the second writes through a raw pointer into a string
 * grown by that size, so both passes must agree to the byte. Decoding runs one template for both
 * kinds of list, where the element type picks the read_one overload.
 */
#include "graph/value_list.h"

#include <algorithm>

#include "codecs/wire_reader.h"
#include "codecs/wire_writer.h"

namespace tavrin::graph {
namespace {

using codecs::read_wire_array_length;
using codecs::read_wire_unsigned;
using codecs::WireReader;

// Runs before the output is touched, so a refused list leaves it unchanged. 4294967295 values pass
// and 4294967296 do not, because the array 32 count is a 32-bit field.
Status check_length(size_t n) {
  if (n <= UINT32_MAX) return Status::ok();
  return Status::invalid_argument("list of " + std::to_string(n) +
                                  " values exceeds the array 32 limit");
}

bool read_one(WireReader& r, uint64_t* out) {
  return read_wire_unsigned(r, out);
}
bool read_one(WireReader& r, VerbPair* out) {
  // An inner array of any length but two is refused. A failure may leave `out` half filled, which
  // is harmless because decode drops its local value.
  uint32_t n = 0;
  return read_wire_array_length(r, &n) && n == 2 &&
         read_wire_unsigned(r, &out->verb) && read_wire_unsigned(r, &out->node);
}

template <class V>
bool decode(std::span<const uint8_t> bytes, std::vector<V>* out) {
  WireReader r(bytes);
  uint32_t count = 0;
  if (!read_wire_array_length(r, &count)) return false;
  // Values already in `out` are kept; each later failure cuts back to this length.
  const size_t before = out->size();
  // Every element takes at least one byte (a pair at least three).
  if (count > r.size - r.position) return false;
  // Reserved only after the count check above, so a few bytes declaring four billion values cannot
  // trigger a huge allocation.
  out->reserve(before + count);
  for (uint32_t i = 0; i < count; ++i) {
    V v;
    if (!read_one(r, &v)) {
      out->resize(before);
      return false;
    }
    out->push_back(v);
  }
  // The list must end where the bytes end: an empty list followed by one stray byte is refused.
  if (r.position != r.size) {
    out->resize(before);
    return false;
  }
  return true;
}

}  // namespace

size_t value_list_size(std::span<const VerbPair> pairs) {
  // The second term is the one-byte header of each pair. The single pair (1, 2) takes 1 + 1 + 1 +
  // 1 = 4 bytes.
  size_t size = codecs::wire_array_header_size(pairs.size()) + pairs.size();
  for (const VerbPair& p : pairs)
    size += codecs::wire_unsigned_size(p.verb) +
            codecs::wire_unsigned_size(p.node);
  return size;
}

uint8_t* put_value_list(uint8_t* at, std::span<const VerbPair> pairs) {
  at = codecs::put_wire_array_header(at, pairs.size());
  for (const VerbPair& p : pairs) {
    *at++ = 0x92;  // a pair: an array of two
    at = codecs::put_wire_unsigned(at, p.verb);
    at = codecs::put_wire_unsigned(at, p.node);
  }
  return at;
}

namespace {

// Grows `out` by the list's exact size and writes it there.
template <class Put>
void append_sized(std::string* out, size_t size, Put put) {
  const size_t from = out->size();
  out->resize(from + size);
  // The pointer is taken after the resize, which may have moved the buffer.
  put(reinterpret_cast<uint8_t*>(out->data()) + from);
}

}  // namespace

Status append_value_list(std::string* out, std::span<const uint64_t> ids) {
  TAVRIN_RETURN_IF_ERROR(check_length(ids.size()));
  append_sized(out, flat_value_list_size<1>(ids), [&](uint8_t* at) {
    put_flat_value_list<1>(at, ids);
  });
  return Status::ok();
}

Status append_value_list(std::string* out, std::span<const VerbPair> pairs) {
  TAVRIN_RETURN_IF_ERROR(check_length(pairs.size()));
  append_sized(out, value_list_size(pairs),
                     [&](uint8_t* at) { put_value_list(at, pairs); });
  return Status::ok();
}

bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<uint64_t>* out) {
  return decode(bytes, out);
}
bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<VerbPair>* out) {
  return decode(bytes, out);
}

}  // namespace tavrin::graph
