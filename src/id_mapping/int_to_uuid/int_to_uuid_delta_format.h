// "I2UD" delta log records: the writes of the int_to_uuid store, one per
// 52-byte frame of a rotating log (LogUse::kIntToUuid; frames, header and
// archives in docs/formats/rotating_log.md). The payload is described in
// docs/formats/i2u_delta_log.md; this header is the one place that maps it
// onto the log's fixed record.
//
//   payload := u8 kind | zero[3] | u64 int | uuid[16] | u64 generation_tag
#pragma once

#include <cstdint>

#include "durable/log_format.h"
#include "durable/uuid_text.h"

namespace tavrin::id_mapping {

// On disk; never renumber. Kinds above 1 are refused by the log's scan.
enum class I2uRecordKind : uint8_t { kPut = 0, kTombstone = 1 };

// One write of the int_to_uuid store.
struct I2uRecord {
  uint64_t sequence = 0;
  uint64_t entity_int = 0;
  durable::UuidBytes uuid{};    // zero in a tombstone
  uint64_t generation_tag = 0;  // 0 in every record of put and remove
  I2uRecordKind kind = I2uRecordKind::kPut;
  bool operator==(const I2uRecord&) const = default;
};

// The record as the log's fixed record (payload bytes 4..19 are the first
// field, 20..35 the second).
durable::FixedRecord encode_i2u_record(const I2uRecord& record);
// The inverse. REQUIRES: a record of an "I2UD" log (kind 0 or 1, which the
// log's scan guarantees).
I2uRecord decode_i2u_record(const durable::FixedRecord& record);

}  // namespace tavrin::id_mapping
