/*
 * Converts between the store's DeltaRecord and the log's FixedRecord, and between a value's bytes
 * and the number that stands for them. Encoding and decoding mirror each other: the key fills the
 * first field, the value and the generation tag the two halves of the second.
 */
#include "id_mapping/uuid_to_int/uuid_to_int_delta_format.h"

#include <cstring>

#include "common/coding.h"

namespace tavrin::id_mapping {

durable::FixedRecord encode_delta_record(const DeltaRecord& record) {
  durable::FixedRecord out{record.sequence, static_cast<uint8_t>(record.kind)};
  out.first_field = record.key;
  auto* second = reinterpret_cast<std::byte*>(out.second_field.data());
  // A tombstone is written with value 0 whatever record.value holds.
  store_u64(second, record.kind == DeltaKind::kPut ? record.value : 0);
  store_u64(second + 8, record.generation_tag);
  return out;
}

DeltaRecord decode_delta_record(const durable::FixedRecord& record,
                                uint32_t value_size) {
  DeltaRecord out;
  out.sequence = record.sequence;
  out.kind = record.kind == 0 ? DeltaKind::kPut : DeltaKind::kTombstone;
  out.key = record.first_field;
  const auto* second =
      reinterpret_cast<const std::byte*>(record.second_field.data());
  if (out.kind == DeltaKind::kPut) {
    const uint64_t raw = load_u64(second);
    // With value_size 4 the mask is 0xFFFFFFFF. Eight bytes skip the mask, since shifting a 64-bit
    // number by 64 is undefined.
    out.value = value_size >= kDeltaValueBytes
                    ? raw
                    : raw & ((uint64_t{1} << (8 * value_size)) - 1);
  }
  out.generation_tag = load_u64(second + 8);
  return out;
}

uint64_t delta_value_from_bytes(std::span<const uint8_t> value) {
  uint64_t out = 0;
  for (size_t i = 0; i < value.size() && i < kDeltaValueBytes; ++i)
    out |= uint64_t{value[i]} << (8 * i);
  return out;
}

void delta_value_to_bytes(uint64_t value, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size() && i < kDeltaValueBytes; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace tavrin::id_mapping
