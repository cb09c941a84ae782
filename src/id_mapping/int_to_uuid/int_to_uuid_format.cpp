/*
 * Encodes and decodes the header page of the int_to_uuid slot file and judges whether an existing
 * file may be opened. Reading and writing both take their field positions from the same two Layout
 * constants, so a page that write_fresh_header fills is read back at the same offsets.
 * validate_file runs from the outside in: length, magic, then the decoded fields, each step
 * relying on the ones before it.
 */
#include "id_mapping/int_to_uuid/int_to_uuid_format.h"

#include <cstring>

#include "common/coding.h"
#include "common/format_head.h"
#include "common/saturating.h"
#include "durable/shadow_store/torn_class.h"

namespace tavrin::id_mapping::iuid {
namespace {

constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;

// Widens the 32-bit counts of a narrow header, so the checks compare 64-bit values in both
// layouts.
uint64_t load_count(const std::byte* p, bool wide) {
  return wide ? load_u64(p) : load_u32(p);
}

}  // namespace

// Both conditions must hold: a version 2 page whose byte 36 is not 1 is read at the narrow
// positions.
const Layout& layout_of(std::span<const std::byte> page) {
  const bool wide =
      load_u32(page.data() + kVersionAt) ==
          static_cast<uint32_t>(Version::kWide) &&
      static_cast<uint8_t>(page[kIdSpaceByteAt]) == kWideIdSpaceByte;
  return wide ? kWideLayout : kNarrowLayout;
}

Header read_header(std::span<const std::byte> page) {
  const Layout& l = layout_of(page);
  const std::byte* p = page.data();
  Header h;
  h.version = load_u32(p + kVersionAt);
  h.wide = l.wide;
  h.next_int = load_count(p + l.next_int_at, l.wide);
  h.live_count = load_count(p + l.live_count_at, l.wide);
  h.capacity_slots = load_u64(p + l.capacity_at);
  h.entry_size = load_u32(p + l.entry_size_at);
  return h;
}

void write_fresh_header(std::span<std::byte> page, IdSpace id_space,
                        uint64_t capacity_slots) {
  std::byte* p = page.data();
  // Starts at byte 8 because the magic and version fill bytes 0 to 7 below. This also sets
  // next_int and the live count to 0 in either layout, so it must come before the field stores.
  std::memset(p + 8, 0, kHeaderSize - 8);
  std::memcpy(p + kMagicAt, kMagic.data(), kMagic.size());
  const bool wide = id_space == IdSpace::kU64;
  const Layout& l = wide ? kWideLayout : kNarrowLayout;
  store_u32(p + kVersionAt,
            static_cast<uint32_t>(wide ? Version::kWide : Version::kNarrow));
  store_u64(p + l.capacity_at, capacity_slots);
  store_u32(p + l.entry_size_at, static_cast<uint32_t>(kSlotSize));
  if (wide) p[kIdSpaceByteAt] = std::byte{kWideIdSpaceByte};
}

// Ten slots give 10 * 24 + 4096 = 4336 bytes. A product past 2^64 - 1 stays at that maximum
// through the addition instead of wrapping to a small size.
uint64_t size_for_capacity(uint64_t capacity_slots) {
  return saturating_add(saturating_mul(capacity_slots, kSlotSize), kHeaderSize);
}

std::string byte_list(const std::byte* four) {
  std::string s = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) s += ", ";
    s += std::to_string(static_cast<unsigned>(four[i]));
  }
  s += ']';
  return s;
}

IdError truncated_below_header(uint64_t length) {
  return IdError::torn_at_open(
      durable::shadow_store::torn_class::kTruncatedBelowHeader,
      "int_to_uuid file is " + std::to_string(length) + " bytes (< " +
          std::to_string(kHeaderSize) +
          "-byte header) — the create's set_len/header write never reached "
          "disk");
}

Result<Header, IdError> validate_file(
    std::span<const std::byte> file) {
  const uint64_t length = file.size();
  // Must come first: the magic and the header fields are read without further length checks.
  if (length < kHeaderSize) return truncated_below_header(length);
  const std::byte* p = file.data();
  const std::byte* magic = p + kMagicAt;
  switch (check_magic(magic, kMagic)) {
    case MagicCheck::kMatches:
      break;
    case MagicCheck::kZeroed:
      return IdError::torn_at_open(
          durable::shadow_store::torn_class::kZeroedMagic,
          "int_to_uuid magic reads [0, 0, 0, 0] (expected " +
              byte_list(reinterpret_cast<const std::byte*>(kMagic.data())) +
              ") — the create's header page never reached disk");
    case MagicCheck::kForeign:
      return IdError::invalid_file("bad int_to_uuid magic: " +
                                   byte_list(magic));
  }
  // The fields are still raw here, since read_header validates nothing; the checks below judge
  // them one at a time.
  const Header h = read_header(file.first(kHeaderFieldsEnd));
  if (h.version != static_cast<uint32_t>(Version::kNarrow) &&
      h.version != static_cast<uint32_t>(Version::kWide))
    return IdError::invalid_file(
        "unsupported int_to_uuid version " + std::to_string(h.version) +
        " (this build supports 1 and 2)");
  if (h.entry_size != kSlotSize)
    return IdError::invalid_file(
        "entry_size mismatch: file has " + std::to_string(h.entry_size) +
        ", this build expects " + std::to_string(kSlotSize));
  // Division rounds down, so a trailing partial slot does not count: 4146 bytes hold (4146 - 4096)
  // / 24 = 2 slots. A file longer than its header declares passes.
  const uint64_t real_capacity = capacity_for_size(length);
  if (h.capacity_slots > real_capacity)
    return IdError::torn_at_open(
        durable::shadow_store::torn_class::kTruncatedBody,
        "int_to_uuid header capacity_slots " +
            std::to_string(h.capacity_slots) +
            " exceeds the mapped file's real capacity " +
            std::to_string(real_capacity) + " (" + std::to_string(length) +
            " bytes) — the file is shorter than its own declared geometry");
  // next_int is one past the highest int, so equality means a base whose slots are all assigned.
  if (h.next_int > h.capacity_slots)
    return IdError::invalid_file(
        "int_to_uuid header next_int " + std::to_string(h.next_int) +
        " exceeds capacity_slots " + std::to_string(h.capacity_slots) +
        " — corrupted watermark; refusing to open (heal path: coordinated "
        "rebuild from canonical)");
  if (h.live_count > h.capacity_slots)
    return IdError::invalid_file(
        "int_to_uuid header live count " + std::to_string(h.live_count) +
        " exceeds capacity_slots " + std::to_string(h.capacity_slots) +
        " — corrupted count; refusing to open (heal path: coordinated "
        "rebuild from canonical)");
  return h;
}

}  // namespace tavrin::id_mapping::iuid
