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

// Decodes one list that fills `bytes` exactly and appends its values to
// `out`. False (and `out` as it was) when the bytes are not such a list.
// Bounds-checked: nothing outside `bytes` is read.
bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<uint64_t>* out);
bool decode_value_list(std::span<const uint8_t> bytes,
                       std::vector<VerbPair>* out);

}  // namespace tavrin::graph
