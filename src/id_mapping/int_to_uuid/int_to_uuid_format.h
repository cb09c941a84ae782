// "IUID" slot file: the base of the int_to_uuid store, one 24-byte slot per
// entity int behind a 4096-byte header page. Described in
// docs/formats/iuid_slots.md; this header is the one place that encodes and
// decodes those bytes.
//
//   file := header(4096) slot[capacity_slots] slack
//   slot := u8 live(1) | uuid[16] | zero[7]
//
// Two header layouts share the file: narrow (version 1, 32-bit next_int and
// live count, id space U32) and wide (version 2 with byte 36 = 1, 64-bit
// fields, id space U64). Everything is little-endian. Decoders take untrusted
// bytes and never read past the span they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/id_space.h"
#include "common/status.h"
#include "id_mapping/id_error.h"

namespace tavrin::id_mapping::iuid {

inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kSlotSize = 24;
inline constexpr std::array<uint8_t, 4> kMagic = {'I', 'U', 'I', 'D'};

// On disk (u32 at offset 4); never renumber.
enum class Version : uint32_t { kNarrow = 1, kWide = 2 };

// Byte 36 of a version-2 header: 1 selects the wide layout.
inline constexpr size_t kIdSpaceByteAt = 36;
inline constexpr uint8_t kWideIdSpaceByte = 1;
// Bytes of the header page that hold fields (the rest is zero).
inline constexpr size_t kHeaderFieldsEnd = 40;

// Field positions of one layout.
struct Layout {
  bool wide;
  size_t next_int_at;    // u32 narrow, u64 wide
  size_t live_count_at;  // u32 narrow, u64 wide
  size_t capacity_at;    // u64
  size_t entry_size_at;  // u32
};
inline constexpr Layout kNarrowLayout = {false, 8, 12, 16, 24};
inline constexpr Layout kWideLayout = {true, 8, 16, 24, 32};

// Slot bytes.
inline constexpr size_t kSlotLiveAt = 0;
inline constexpr uint8_t kSlotLive = 1;  // any other value: empty
inline constexpr size_t kSlotUuidAt = 1;

// The decoded header fields.
struct Header {
  uint32_t version = 0;
  bool wide = false;
  uint64_t next_int = 0;
  uint64_t live_count = 0;
  uint64_t capacity_slots = 0;
  uint32_t entry_size = 0;
  bool operator==(const Header&) const = default;
};

// The layout a header page selects: wide exactly when the version is 2 and
// byte 36 is 1. REQUIRES: page.size() >= kHeaderFieldsEnd.
const Layout& layout_of(std::span<const std::byte> page);

// Reads the fields at the positions of the page's layout (no validation).
// REQUIRES: page.size() >= kHeaderFieldsEnd.
Header read_header(std::span<const std::byte> page);

// Writes a fresh header for `id_space` over a whole header page: bytes 8 to
// 4095 zeroed, the magic, the version, capacity_slots, entry_size 24 and (U64)
// the id-space byte; next_int and live count 0. REQUIRES: page.size() >=
// kHeaderSize.
void write_fresh_header(std::span<std::byte> page, IdSpace id_space,
                        uint64_t capacity_slots);

// Slots of a file of `file_bytes` bytes: (file_bytes - 4096) / 24, 0 below
// the header.
inline constexpr uint64_t capacity_for_size(uint64_t file_bytes) {
  return file_bytes < kHeaderSize ? 0 : (file_bytes - kHeaderSize) / kSlotSize;
}
// Bytes of a file of `capacity_slots` slots, saturating at 2^64 - 1.
uint64_t size_for_capacity(uint64_t capacity_slots);

// The whole-file checks of an opened base, in this order; the first failing
// check decides:
//   shorter than 4096 bytes        torn "truncated-below-header"
//   magic all zero                 torn "zeroed-magic"
//   magic not "IUID"               invalid file
//   version not 1 or 2             invalid file
//   entry_size not 24              invalid file
//   capacity_slots beyond the file torn "truncated-body"
//   next_int above capacity_slots  invalid file (equal is accepted)
//   live count above capacity_slots invalid file
// Errors are IdError kTornAtOpen (with its class) or
// kInvalidFile, with the texts of docs/formats/iuid_slots.md. Never reads
// past `file`.
Result<Header, IdError> validate_file(
    std::span<const std::byte> file);

// The torn error of a file of `length` bytes, below the header.
IdError truncated_below_header(uint64_t length);

// "[73, 85, 73, 68]": four bytes as messages list them.
std::string byte_list(const std::byte* four);

}  // namespace tavrin::id_mapping::iuid
