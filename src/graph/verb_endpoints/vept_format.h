// "VEPT" verb-endpoints base file: a 256-byte header and one 18-byte slot per
// verb int. Described in docs/formats/vept_slots.md; this header is the one
// place that encodes and decodes those bytes.
//
//   file   := header(256) slot[capacity_slots] slack
//   slot   := occupied:u8 source:u64 target:u64 verb_type:u8   ; at 256 + 18 i
//
// Little-endian throughout. The decoders take untrusted bytes and never read
// past the span they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/status.h"
#include "graph/verb_endpoints/verb_endpoints_error.h"

namespace tavrin::graph {

// The value of one slot: a verb's endpoints.
struct VerbEndpoints {
  uint64_t source_int = 0;
  uint64_t target_int = 0;
  uint8_t verb_type = 0;
  bool operator==(const VerbEndpoints&) const = default;
};

namespace vept {

inline constexpr std::array<uint8_t, 4> kMagic = {'V', 'E', 'P', 'T'};
inline constexpr uint32_t kVersion = 2;
inline constexpr uint64_t kHeaderSize = 256;
inline constexpr uint32_t kSlotSize = 18;
// The smallest file create() makes: the header and one slot.
inline constexpr uint64_t kMinFileSize = kHeaderSize + kSlotSize;  // 274

// Header fields (byte offsets).
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kEntryCountAt = 8;
inline constexpr size_t kCapacityAt = 16;
inline constexpr size_t kEntrySizeAt = 24;
inline constexpr size_t kHighWaterAt = 28;  // not 8-aligned

// Slot fields (offsets within a slot).
inline constexpr size_t kOccupiedAt = 0;
inline constexpr size_t kSourceAt = 1;
inline constexpr size_t kTargetAt = 9;
inline constexpr size_t kTypeAt = 17;
inline constexpr uint8_t kOccupied = 1;

// Slots a file of `length` bytes has room for: (length - 256) / 18, 0 below
// the header.
inline constexpr uint64_t capacity_for_length(uint64_t length) {
  return length < kHeaderSize ? 0 : (length - kHeaderSize) / kSlotSize;
}

// Writes a fresh header for `capacity` slots into `page`: magic, version,
// entry_count 0, capacity, entry_size, high_water 0; other bytes zero.
void encode_header(std::span<std::byte, kHeaderSize> page, uint64_t capacity);

// The torn "truncated-below-header" error of a file of `length` bytes.
VerbEndpointsError below_header_error(uint64_t length);

// Checks a whole file's bytes in the open's order and yields the header's
// capacity_slots: kTornAtOpen "truncated-below-header" (shorter than the
// header), "zeroed-magic" (the four magic bytes zero) or "truncated-body"
// (capacity_slots beyond what the length holds); kInvalidFile for another
// magic, version or entry size. Trailing bytes after the last slot are
// allowed.
Result<uint64_t, VerbEndpointsError> check_file(
    std::span<const std::byte> file);

// The endpoints of slot `i` of a checked file whose slot area starts at
// `slots` and holds `capacity` slots: nothing at or beyond the capacity or
// when the occupied byte is not 1.
std::optional<VerbEndpoints> decode_slot(const std::byte* slots,
                                         uint64_t capacity, uint64_t i);

// Writes slot bytes: occupied 1, the endpoints.
void encode_slot(std::byte* slot, const VerbEndpoints& endpoints);

}  // namespace vept
}  // namespace tavrin::graph
