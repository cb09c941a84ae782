// Opaque id sets: Buffers that carry a set of entity ints between engine
// calls without JavaScript reading them. An 8-byte header (magic, version, id
// space tag) and the set's posting-list bytes; docs/formats/opaque_id_set.md.
//
// Core of `opaqueIdSetFromInts` and `opaqueIdSetToInts`: the binding converts
// the arguments, calls these and converts the result. Every error below is an
// engine failure (code GenericFailure). The binding's own conversions keep
// their codes: a first argument that is not an array fails with "Given napi
// value is not an array" (InvalidArg), an element that is not a BigInt with an
// empty message (BigintExpected), a second argument that is not a string with
// the string conversion error (StringExpected). Ints go back as one-word
// non-negative BigInts. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/posting_list.h"
#include "common/id_space.h"
#include "common/status.h"

namespace tavrin::codecs {

// The message of an id that is negative or wider than 64 bits.
inline constexpr std::string_view kOpaqueIdOutOfRange =
    "opaqueIdSetFromInts: id is negative or exceeds u64 range";

class OpaqueIdSet {
 public:
  // "U32", "u32", "U64" or "u64"; any other text fails with
  // `opaqueIdSet: idSpace must be "U32" or "U64", got <debug-quoted text>`.
  static Result<IdSpace> parse_id_space(std::string_view text);

  // The buffer of `set`: header, then set.to_bytes(). Exactly 8 + payload
  // bytes, one allocation.
  static std::vector<uint8_t> encode(const PostingList& set);

  // Reads a buffer. Header faults are errors beginning "BufferFormatMismatch:
  // " (too short, magic, version, unknown tag); a payload that does not decode
  // gives an empty set of the tag's id space. Never reads past `bytes`.
  static Result<PostingList> decode(std::span<const uint8_t> bytes);
};

// opaqueIdSetFromInts. `ids` holds the BigInts in array order, already read
// with the strict policy; `first_out_of_range` is the index of the first one
// that was negative or wider than one word (its slot in `ids` is not read).
// Checks the id space text first, then the ids in order: the out-of-range id
// fails with kOpaqueIdOutOfRange, an id above 4294967295 in U32 with
// "opaqueIdSetFromInts: " and the posting list's overflow text. Duplicates
// and order do not matter: equal sets give equal bytes.
Result<std::vector<uint8_t>> opaque_id_set_from_ints(
    std::span<const uint64_t> ids, std::string_view id_space_text,
    std::optional<size_t> first_out_of_range = std::nullopt);

// opaqueIdSetToInts: the ints of a buffer, ascending (errors of decode). A
// set of more than `max_ints` ints is refused before anything is allocated
// for them: "opaqueIdSetToInts: the set holds {} ints, more than the {} an
// array can take".
Result<std::vector<uint64_t>> opaque_id_set_to_ints(
    std::span<const uint8_t> bytes, uint64_t max_ints);

}  // namespace tavrin::codecs
