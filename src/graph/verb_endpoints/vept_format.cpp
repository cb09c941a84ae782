/*
 * Turns the header and slots of the base file into bytes and back. check_file vets a whole file
 * and returns its declared capacity; decode_slot takes a capacity as its only bound, so it relies
 * on that check having passed. Failures come in two groups: what an unfinished create or a
 * shortened file leaves behind is reported as torn, and a file of another format or layout as
 * invalid.
 */
#include "graph/verb_endpoints/vept_format.h"

#include <cstring>
#include <string>

#include "common/coding.h"
#include "common/format_head.h"
#include "durable/shadow_store/torn_class.h"

namespace tavrin::graph::vept {
namespace {

// "[86, 69, 80, 84]"
std::string byte_list(const std::byte* bytes) {
  std::string out = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  return out + "]";
}

std::string expected_magic() {
  return byte_list(reinterpret_cast<const std::byte*>(kMagic.data()));
}

}  // namespace

// Works from the length alone, since a file this short may not hold the header fields to report.
VerbEndpointsError below_header_error(uint64_t length) {
  return VerbEndpointsError::torn_at_open(
      durable::shadow_store::torn_class::kTruncatedBelowHeader,
      "file is " + std::to_string(length) + " bytes (< " +
          std::to_string(kHeaderSize) +
          "-byte header) \u2014 the create's set_len/header write never "
          "reached disk");
}

void encode_header(std::span<std::byte, kHeaderSize> page, uint64_t capacity) {
  // Clearing the whole page first leaves the high-water field and the unused header bytes zero
  // without stores of their own.
  std::memset(page.data(), 0, page.size());
  std::memcpy(page.data() + kMagicAt, kMagic.data(), kMagic.size());
  store_u32(page.data() + kVersionAt, kVersion);
  store_u64(page.data() + kEntryCountAt, 0);
  store_u64(page.data() + kCapacityAt, capacity);
  store_u32(page.data() + kEntrySizeAt, kSlotSize);
}

Result<uint64_t, VerbEndpointsError> check_file(
    std::span<const std::byte> file) {
  namespace torn = durable::shadow_store::torn_class;
  const uint64_t length = file.size();
  // Must come first: every header load below stays within these 256 bytes.
  if (length < kHeaderSize) return below_header_error(length);
  const std::byte* h = file.data();
  // The magic is judged before the other fields, which mean something only in a file of this kind.
  // Four zero bytes point to a header that was never written, any other mismatch to a different
  // file.
  switch (check_magic(h + kMagicAt, kMagic)) {
    case MagicCheck::kMatches:
      break;
    case MagicCheck::kZeroed:
      return VerbEndpointsError::torn_at_open(
          torn::kZeroedMagic, "magic reads [0, 0, 0, 0] (expected " +
                                  expected_magic() +
                                  ") \u2014 the create's header page never "
                                  "reached disk");
    case MagicCheck::kForeign:
      return VerbEndpointsError::invalid_file("bad magic: got " +
                                              byte_list(h + kMagicAt) +
                                              ", expected " + expected_magic());
  }
  const uint32_t version = load_u32(h + kVersionAt);
  if (version != kVersion)
    return VerbEndpointsError::invalid_file(
        "unsupported format version " + std::to_string(version) +
        " (this build supports " + std::to_string(kVersion) + ")");
  // Slot addresses are computed with this build's slot size, so a file with another stride would
  // be read at the wrong offsets.
  const uint32_t entry_size = load_u32(h + kEntrySizeAt);
  if (entry_size != kSlotSize)
    return VerbEndpointsError::invalid_file(
        "entry_size mismatch: file has " + std::to_string(entry_size) +
        ", this build expects " + std::to_string(kSlotSize));
  // A file of 300 bytes has room for (300 - 256) / 18 = 2 slots, with 8 bytes of slack. A declared
  // capacity of 2 or less passes and 3 is torn. The declared value is returned, not the real one,
  // so room beyond it is never taken for slots.
  const uint64_t declared = load_u64(h + kCapacityAt);
  const uint64_t real = capacity_for_length(length);
  if (declared > real)
    return VerbEndpointsError::torn_at_open(
        torn::kTruncatedBody,
        "header capacity_slots " + std::to_string(declared) +
            " exceeds the mapped file's real capacity " +
            std::to_string(real) + " (" + std::to_string(length) +
            " bytes) \u2014 the file is shorter than its own declared "
            "geometry");
  return declared;
}

std::optional<VerbEndpoints> decode_slot(const std::byte* slots,
                                         uint64_t capacity, uint64_t i) {
  // Checked before the address is formed. Slot 2 of a capacity of 3 starts 36 bytes into the slot
  // area; index 3 yields nothing.
  if (i >= capacity) return std::nullopt;
  const std::byte* s = slots + i * kSlotSize;
  if (static_cast<uint8_t>(s[kOccupiedAt]) != kOccupied) return std::nullopt;
  VerbEndpoints out;
  // The integers start at offsets 1 and 9 of an 18-byte slot, so they are not generally aligned
  // and are loaded from bytes instead of through a cast pointer.
  out.source_int = load_u64(s + kSourceAt);
  out.target_int = load_u64(s + kTargetAt);
  out.verb_type = static_cast<uint8_t>(s[kTypeAt]);
  return out;
}

void encode_slot(std::byte* slot, const VerbEndpoints& endpoints) {
  store_u64(slot + kSourceAt, endpoints.source_int);
  store_u64(slot + kTargetAt, endpoints.target_int);
  slot[kTypeAt] = static_cast<std::byte>(endpoints.verb_type);
  // Stored after the endpoints it vouches for. These are plain stores, so ordering towards other
  // threads is up to the caller.
  slot[kOccupiedAt] = static_cast<std::byte>(kOccupied);
}

}  // namespace tavrin::graph::vept
