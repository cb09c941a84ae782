// "VEND" delta log records: the writes of the verb-endpoints store, one per
// 52-byte frame of a rotating log (LogUse::kVerbEndpoints; frames, header
// and archives in docs/formats/rotating_log.md). The payload is described in
// docs/formats/vept_slots.md; this header is the one place that maps it
// onto the log's fixed record.
//
//   payload := u8 kind | u8 verb_type | zero[2] | u64 verb_int |
//              u64 source_int | u64 target_int | u64 generation
#pragma once

#include <cstdint>

#include "durable/log_format.h"

namespace tavrin::graph {

// On disk; never renumber. Kinds above 1 are refused by the log's scan.
enum class VerbRecordKind : uint8_t { kPut = 0, kRemove = 1 };

// One change of the verb-endpoints store.
struct VerbEndpointsLogRecord {
  uint64_t sequence = 0;
  uint64_t verb_int = 0;
  uint64_t source_int = 0;  // 0 for a removal
  uint64_t target_int = 0;  // 0 for a removal
  uint64_t generation = 0;  // the caller's generation of the change
  uint8_t verb_type = 0;    // 0 for a removal
  VerbRecordKind kind = VerbRecordKind::kPut;
  bool operator==(const VerbEndpointsLogRecord&) const = default;
};

durable::FixedRecord encode_verb_record(const VerbEndpointsLogRecord& record);
// The inverse. REQUIRES: a record of a "VEND" log (kind 0 or 1, which the
// log's scan guarantees).
VerbEndpointsLogRecord decode_verb_record(const durable::FixedRecord& record);

}  // namespace tavrin::graph
