// The values of the graph's sorted tables and their MessagePack list
// encoding: an id-list is an array of unsigned integers, a pair-list an
// array of two-element arrays (verb int, neighbour int). Integers are
// written in their shortest form. See docs/formats/bssu_table.md.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codecs/wire_writer.h"
#include "common/status.h"

namespace tavrin::graph {

// A value of the verbs trees: the verb int, then the entity int of the
// verb's other endpoint. Ordered by verb, then node.
struct VerbPair {
  uint64_t verb = 0;
  uint64_t node = 0;
  friend auto operator<=>(const VerbPair&, const VerbPair&) = default;
};

// Appends the list's encoding to `out`. Fails only for a list longer than an
// array 32 can declare: "list of N values exceeds the array 32 limit".
Status append_value_list(std::string* out, std::span<const uint64_t> ids);
Status append_value_list(std::string* out, std::span<const VerbPair> pairs);

// The encoding in raw form, for an image written in place: its exact size,
// then the bytes written at `at` (room for the size; returns the end). The
// list is given as its ints laid flat, kInts per value (1: ids; 2: pairs,
// the verb then the node), as a table's rows keep them. REQUIRES: at most
// UINT32_MAX values.
template <size_t kInts, class Int>
size_t flat_value_list_size(std::span<const Int> ints) {
  const size_t count = ints.size() / kInts;
  size_t size = codecs::wire_array_header_size(count) + (kInts - 1) * count;
  for (const Int v : ints) size += codecs::wire_unsigned_size(v);
  return size;
}
template <size_t kInts, class Int>
uint8_t* put_flat_value_list(uint8_t* at, std::span<const Int> ints) {
  at = codecs::put_wire_array_header(at, ints.size() / kInts);
  for (size_t i = 0; i < ints.size(); i += kInts) {
    if constexpr (kInts == 2) *at++ = 0x92;  // a pair: an array of two
    for (size_t k = 0; k < kInts; ++k)
      at = codecs::put_wire_unsigned(at, ints[i + k]);
  }
  return at;
}
size_t value_list_size(std::span<const VerbPair> pairs);
uint8_t* put_value_list(uint8_t* at, std::span<const VerbPair> pairs);

// Decodes one list that fills `bytes` exactly and appends its values to
// `out`. False (and `out` as it was) when the bytes are not such a list.
// Bounds-checked: nothing outside `bytes` is read.
bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<uint64_t>* out);
bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<VerbPair>* out);

}  // namespace tavrin::graph
