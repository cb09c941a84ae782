/*
 * Packs a set of ids into a byte buffer that describes itself, and unpacks it again. Building goes
 * from the id space text to a PostingList, then to a header followed by the list's serialized
 * bytes. Reading checks the header field by field before the payload reaches
 * PostingList::from_bytes. The two free functions wrap this with checks on the ids coming in and
 * on the number going out.
 */
#include "codecs/opaque_id_set.h"

#include <algorithm>
#include <string>

#include "codecs/opaque_id_set_format.h"
#include "common/coding.h"
#include "common/text.h"

namespace tavrin::codecs {

namespace format = opaque_id_set_format;

Result<IdSpace> OpaqueIdSet::parse_id_space(std::string_view text) {
  if (text == "U32" || text == "u32") return IdSpace::kU32;
  if (text == "U64" || text == "u64") return IdSpace::kU64;
  return Status::invalid_argument(
      "opaqueIdSet: idSpace must be \"U32\" or \"U64\", got " +
      message_quote(text));
}

std::vector<uint8_t> OpaqueIdSet::encode(const PostingList& set) {
  // The vector starts zero-filled, which is what leaves the reserved header bytes at zero; the
  // payload is then serialized in place behind the header.
  std::vector<uint8_t> out(format::kHeaderSize + set.serialized_size());
  store_u32(out.data() + format::kMagicOffset, format::kMagic);
  out[format::kVersionOffset] = format::kVersion;
  out[format::kIdSpaceTagOffset] = static_cast<uint8_t>(set.id_space());
  set.serialize_into(out.data() + format::kHeaderSize);
  return out;
}

Result<PostingList> OpaqueIdSet::decode(std::span<const uint8_t> bytes) {
  // Must come first: the reads below use fixed offsets inside the header.
  if (bytes.size() < format::kHeaderSize) {
    return Status::invalid_argument(
        "BufferFormatMismatch: OpaqueIdSet is " + std::to_string(bytes.size()) +
        " bytes, shorter than the " + std::to_string(format::kHeaderSize) +
        "-byte header");
  }
  if (load_u32(bytes.data() + format::kMagicOffset) != format::kMagic) {
    return Status::invalid_argument(
        "BufferFormatMismatch: OpaqueIdSet magic mismatch — not a tavrin "
        "opaque id set (foreign or stale buffer)");
  }
  const uint8_t version = bytes[format::kVersionOffset];
  if (version != format::kVersion) {
    return Status::invalid_argument(
        "BufferFormatMismatch: OpaqueIdSet version " + std::to_string(version) +
        " unsupported (this build expects " + std::to_string(format::kVersion) +
        ")");
  }
  const uint8_t tag = bytes[format::kIdSpaceTagOffset];
  // Must precede the cast to IdSpace below, since a larger tag names no id space.
  if (tag > static_cast<uint8_t>(IdSpace::kU64)) {
    return Status::invalid_argument(
        "BufferFormatMismatch: OpaqueIdSet idspace tag " + std::to_string(tag) +
        " unknown");
  }
  return PostingList::from_bytes(static_cast<IdSpace>(tag),
                                 bytes.subspan(format::kHeaderSize));
}

Result<std::vector<uint8_t>> opaque_id_set_from_ints(
    std::span<const uint64_t> ids, std::string_view id_space_text,
    std::optional<size_t> first_out_of_range) {
  auto space = OpaqueIdSet::parse_id_space(id_space_text);
  if (!space) return space.error();
  // With index 2 among four ids, the first two are checked. The min keeps the count within the
  // span, as first() requires.
  const size_t valid = first_out_of_range.value_or(ids.size());
  const auto checked = ids.first(std::min(valid, ids.size()));
  // The ids before the out-of-range one are checked (and added) first: the
  // first faulty id in array order is the one reported.
  PostingList set(*space);
  if (auto st = set.add_many(checked); !st.is_ok()) {
    return Status::invalid_argument("opaqueIdSetFromInts: " + st.message());
  }
  if (first_out_of_range) {
    return Status::invalid_argument(std::string(kOpaqueIdOutOfRange));
  }
  return OpaqueIdSet::encode(set);
}

Result<std::vector<uint64_t>> opaque_id_set_to_ints(
    std::span<const uint8_t> bytes, uint64_t max_ints) {
  auto set = OpaqueIdSet::decode(bytes);
  if (!set) return set.error();
  // len() adds up cardinalities without listing the ids; a count equal to max_ints still passes.
  if (const uint64_t count = set->len(); count > max_ints) {
    return Status::invalid_argument(
        "opaqueIdSetToInts: the set holds " + std::to_string(count) +
        " ints, more than the " + std::to_string(max_ints) +
        " an array can take");
  }
  return set->to_vector();
}

}  // namespace tavrin::codecs
