// The records of the uuid_to_int store's delta log: what an "MKVL" frame's
// fixed payload means to this store. Described in
// docs/formats/uuid_to_int_store.md; the frame itself (length, sequence,
// CRC) is the rotating log's (durable/log_format.h). This header is the one
// place that maps a DeltaRecord to and from the log's FixedRecord.
//
//   payload (36 bytes) := kind u8 | 0 u8 | 0 u16 | key[16] | value[8] | tag u64
//
// `value` holds the stored value bytes (val_size of them, at most 8) followed
// by zeros; all zero for a tombstone. Little-endian throughout.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "durable/log_format.h"

namespace tavrin::id_mapping {

using UuidBytes = std::array<uint8_t, 16>;

// On disk: never renumber.
enum class DeltaKind : uint8_t { kPut = 0, kTombstone = 1 };

// The widest value a delta record carries.
inline constexpr uint32_t kDeltaValueBytes = 8;

// One write of the uuid_to_int store.
struct DeltaRecord {
  uint64_t sequence = 0;
  DeltaKind kind = DeltaKind::kPut;
  UuidBytes key{};
  // The value bytes as a little-endian number, zero-extended (0 for a
  // tombstone).
  uint64_t value = 0;
  // The generation the write belongs to; put and remove write 0.
  uint64_t generation_tag = 0;

  bool operator==(const DeltaRecord&) const = default;
};

durable::FixedRecord encode_delta_record(const DeltaRecord& record);

// Any FixedRecord that the log's scan accepted (kind 0 or 1) decodes. The
// second byte is not looked at. `value_size` (1..=8) keeps only the first
// value bytes, as the store reads them; a tombstone's value is 0.
DeltaRecord decode_delta_record(const durable::FixedRecord& record,
                                uint32_t value_size);

// The value bytes of a put as a number: little-endian, value.size() <= 8.
uint64_t delta_value_from_bytes(std::span<const uint8_t> value);
// The first out.size() (<= 8) little-endian bytes of a value.
void delta_value_to_bytes(uint64_t value, std::span<uint8_t> out);

}  // namespace tavrin::id_mapping
