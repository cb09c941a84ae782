#include "id_mapping/int_to_uuid/int_to_uuid_delta_format.h"

#include <cstring>

#include "common/coding.h"

namespace tavrin::id_mapping {

// Payload offset p lands in the first field at p - 4 and in the second at
// p - 20: the int at payload 4 fills first[0..8), the UUID at 12 spans
// first[8..16) and second[0..8), the tag at 28 fills second[8..16).
durable::FixedRecord encode_i2u_record(const I2uRecord& record) {
  durable::FixedRecord out{record.sequence, static_cast<uint8_t>(record.kind)};
  store_u64(out.first_field.data(), record.entity_int);
  std::memcpy(out.first_field.data() + 8, record.uuid.data(), 8);
  std::memcpy(out.second_field.data(), record.uuid.data() + 8, 8);
  store_u64(out.second_field.data() + 8, record.generation_tag);
  return out;
}

I2uRecord decode_i2u_record(const durable::FixedRecord& record) {
  I2uRecord out;
  out.sequence = record.sequence;
  out.kind = static_cast<I2uRecordKind>(record.kind);
  out.entity_int = load_u64(record.first_field.data());
  std::memcpy(out.uuid.data(), record.first_field.data() + 8, 8);
  std::memcpy(out.uuid.data() + 8, record.second_field.data(), 8);
  out.generation_tag = load_u64(record.second_field.data() + 8);
  return out;
}

}  // namespace tavrin::id_mapping
