#include "graph/verb_endpoints/verb_endpoints_delta_format.h"

#include "common/coding.h"

namespace tavrin::graph {

// Payload offset p lands in the first field at p - 4 and in the second at
// p - 20: the verb int at 4 and the source at 12 fill the first, the target
// at 20 and the generation at 28 the second.
durable::FixedRecord encode_verb_record(const VerbEndpointsLogRecord& record) {
  durable::FixedRecord out{record.sequence, static_cast<uint8_t>(record.kind),
                           record.verb_type};
  store_u64(out.first_field.data(), record.verb_int);
  store_u64(out.first_field.data() + 8, record.source_int);
  store_u64(out.second_field.data(), record.target_int);
  store_u64(out.second_field.data() + 8, record.generation);
  return out;
}

VerbEndpointsLogRecord decode_verb_record(const durable::FixedRecord& record) {
  VerbEndpointsLogRecord out;
  out.sequence = record.sequence;
  out.kind = static_cast<VerbRecordKind>(record.kind);
  out.verb_type = record.second_byte;
  out.verb_int = load_u64(record.first_field.data());
  out.source_int = load_u64(record.first_field.data() + 8);
  out.target_int = load_u64(record.second_field.data());
  out.generation = load_u64(record.second_field.data() + 8);
  return out;
}

}  // namespace tavrin::graph
