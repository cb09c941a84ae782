#include "graph/value_list.h"

#include <algorithm>

#include "codecs/wire_reader.h"
#include "codecs/wire_writer.h"

namespace tavrin::graph {
namespace {

using codecs::append_wire_array_header;
using codecs::append_wire_unsigned;
using codecs::read_wire_array_length;
using codecs::read_wire_unsigned;
using codecs::WireReader;

Status check_length(size_t n) {
  if (n <= UINT32_MAX) return Status::ok();
  return Status::invalid_argument("list of " + std::to_string(n) +
                                  " values exceeds the array 32 limit");
}

bool read_one(WireReader& r, uint64_t* out) {
  return read_wire_unsigned(r, out);
}
bool read_one(WireReader& r, VerbPair* out) {
  uint32_t n = 0;
  return read_wire_array_length(r, &n) && n == 2 &&
         read_wire_unsigned(r, &out->verb) && read_wire_unsigned(r, &out->node);
}

template <class V>
bool decode(std::span<const uint8_t> bytes, std::vector<V>* out) {
  WireReader r(bytes);
  uint32_t count = 0;
  if (!read_wire_array_length(r, &count)) return false;
  const size_t before = out->size();
  // Every element takes at least one byte (a pair at least three).
  if (count > r.size - r.position) return false;
  out->reserve(before + count);
  for (uint32_t i = 0; i < count; ++i) {
    V v;
    if (!read_one(r, &v)) {
      out->resize(before);
      return false;
    }
    out->push_back(v);
  }
  if (r.position != r.size) {
    out->resize(before);
    return false;
  }
  return true;
}

}  // namespace

Status append_value_list(std::string* out, std::span<const uint64_t> ids) {
  TAVRIN_RETURN_IF_ERROR(check_length(ids.size()));
  append_wire_array_header(out, ids.size());
  for (uint64_t id : ids) append_wire_unsigned(out, id);
  return Status::ok();
}

Status append_value_list(std::string* out, std::span<const VerbPair> pairs) {
  TAVRIN_RETURN_IF_ERROR(check_length(pairs.size()));
  append_wire_array_header(out, pairs.size());
  for (const VerbPair& p : pairs) {
    out->push_back(static_cast<char>(0x92));
    append_wire_unsigned(out, p.verb);
    append_wire_unsigned(out, p.node);
  }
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
