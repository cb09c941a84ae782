// What the two id stores name on top of the shadow-page store package
// (durable/shadow_store/): their labels and base file extensions, the
// layouts of their snapshot records, the targets of their arena trims, and
// the int held in a stored value.
//
// The package's names are this subsystem's own: id_mapping code uses them
// unqualified.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "durable/shadow_store/flat_snapshot.h"
#include "durable/uuid_text.h"

namespace tavrin::id_mapping {

using namespace ::tavrin::durable::shadow_store;

// Store labels, as status rows, report rows and log lines show them.
inline constexpr std::string_view kUuidToIntLabel = "uuid_to_int";
inline constexpr std::string_view kIntToUuidLabel = "int_to_uuid";

// Base files: base-G.mkv (MKV1) and base-G.bin (IUID).
inline constexpr std::string_view kUuidToIntBaseExtension = "mkv";
inline constexpr std::string_view kIntToUuidBaseExtension = "bin";

// Snapshot records (FlatSnapshot), laid out so that comparing records byte
// by byte orders them by key:
//   uuid_to_int:  key[16] | value u64 LE | present u8 | zero[7]
//   int_to_uuid:  int u64 BE | uuid[16]  | present u8 | zero[7]
// present is 1 for a value and 0 for a tombstone.
//
// A uuid_to_int record: `key`, the value bytes as a little-endian number.
SnapshotRecord uuid_to_int_snapshot_record(std::span<const uint8_t, 16> key,
                                           uint64_t value, bool present);
// An int_to_uuid record: the int (stored big-endian), the UUID.
SnapshotRecord int_to_uuid_snapshot_record(uint64_t entity_int,
                                           const durable::UuidBytes& uuid,
                                           bool present);
inline uint64_t snapshot_uuid_value(const uint8_t* record) {
  uint64_t v;
  std::memcpy(&v, record + 16, 8);
  return v;
}
inline uint64_t snapshot_int(const uint8_t* record) {
  uint64_t v;
  std::memcpy(&v, record, 8);
  return __builtin_bswap64(v);
}

// The target of an int_to_uuid arena trim would cut slots already assigned.
std::string watermark_trim_refusal(uint64_t target_slots, uint64_t assigned);

// The slots an int_to_uuid base whose own watermark is `next_int` keeps:
// the smallest power of two not below 2 x next_int (1 when it is 0), so
// that the base still has room to grow into; saturates at 2^64 - 1.
uint64_t int_to_uuid_trim_slots(uint64_t next_int);

// The length a uuid_to_int base is cut to: the end of its last allocated
// bucket, but at least `min_file_size` (header, full directory and two
// buckets), and never more than `current_length`.
uint64_t uuid_to_int_trim_target(uint64_t allocated_end, uint64_t min_file_size,
                                 uint64_t current_length);

// The int in a stored value: bytes 0..8 little-endian when wide, else bytes
// 0..4. A shorter value is read as far as it goes (the missing high bytes
// count as zero); nothing past its end is read.
uint64_t decode_int_value(bool wide, std::span<const uint8_t> value);

}  // namespace tavrin::id_mapping
