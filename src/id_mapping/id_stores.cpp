/*
 * Encodes snapshot records for both id directions, computes how far a base file may be trimmed,
 * and decodes stored ints.
 */
#include "id_mapping/id_stores.h"

#include <algorithm>
#include <bit>

namespace tavrin::id_mapping {

SnapshotRecord uuid_to_int_snapshot_record(std::span<const uint8_t, 16> key,
                                           uint64_t value, bool present) {
  SnapshotRecord r{};
  std::memcpy(r.data(), key.data(), 16);
  std::memcpy(r.data() + 16, &value, 8);
  r[kSnapshotPresentAt] = present ? 1 : 0;
  return r;
}

SnapshotRecord int_to_uuid_snapshot_record(uint64_t entity_int,
                                           const durable::UuidBytes& uuid,
                                           bool present) {
  SnapshotRecord r{};
  // On a little-endian host the swap stores the int most significant byte first, so comparing
  // records bytewise orders them by int.
  const uint64_t big = __builtin_bswap64(entity_int);
  std::memcpy(r.data(), &big, 8);
  std::memcpy(r.data() + 8, uuid.data(), 16);
  r[kSnapshotPresentAt] = present ? 1 : 0;
  return r;
}

std::string watermark_trim_refusal(uint64_t target_slots, uint64_t assigned) {
  return "the trim target holds " + std::to_string(target_slots) +
         " slot(s) but the store has already assigned " +
         std::to_string(assigned) +
         " \u2014 refusing to shorten an arena below its own allocation "
         "watermark";
}

uint64_t int_to_uuid_trim_slots(uint64_t next_int) {
  if (next_int == 0) return 1;
  // Up to 2^62 the doubled value is at most 2^63 and still fits; one more would need 2^64, hence
  // the saturation. In the normal case 5 doubles to 10 and rounds up to 16.
  constexpr uint64_t kTopPower = uint64_t{1} << 63;
  // 2 x next_int, and its power of two, must both fit.
  if (next_int > kTopPower / 2) return UINT64_MAX;
  return std::bit_ceil(2 * next_int);
}

uint64_t uuid_to_int_trim_target(uint64_t allocated_end, uint64_t min_file_size,
                                 uint64_t current_length) {
  // The cap is applied last, so a trim never lengthens a file: end 100, minimum 300 and current
  // length 200 give 200.
  return std::min(std::max(allocated_end, min_file_size), current_length);
}

// Reads little-endian, ignoring bytes past the width and treating absent ones as zero: bytes 1, 2
// give 513.
uint64_t decode_int_value(bool wide, std::span<const uint8_t> value) {
  const size_t n = std::min<size_t>(value.size(), wide ? 8 : 4);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{value[i]} << (8 * i);
  return v;
}

}  // namespace tavrin::id_mapping
