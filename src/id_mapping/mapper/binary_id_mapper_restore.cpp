// Re-installing a known pair below the watermark.
#include <algorithm>

#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {

MapperResult<bool> BinaryIdMapper::restore(std::span<const uint8_t> bytes,
                                           uint64_t entity_int) {
  if (bytes.size() != kUuidKeySize)
    return BinaryIdMapperError::uuid_length(bytes.size());
  const auto uuid = bytes.first<16>();
  UuidBytes wanted;
  std::copy(uuid.begin(), uuid.end(), wanted.begin());

  AssignShard& shard = shard_of(uuid);
  MutexLock lock(&shard.mu);
  const uint64_t watermark = next_int();
  if (entity_int >= watermark)
    return BinaryIdMapperError::restore_refused(
        "int " + std::to_string(entity_int) +
        " was never allocated (allocator watermark is " +
        std::to_string(watermark) + ")");

  auto mapped = get_int(uuid);
  if (!mapped) return std::move(mapped).error();
  // A torn mint of this UUID counts as its int: restoring another would
  // leave the UUID in two int_to_uuid slots.
  TornMint* torn = mapped->has_value() ? nullptr : find_torn(shard, uuid);
  const std::optional<uint64_t> current =
      torn != nullptr ? std::optional<uint64_t>(torn->entity_int) : *mapped;
  if (current && *current != entity_int)
    return BinaryIdMapperError::restore_refused(
        "uuid is live under int " + std::to_string(*current) + ", not " +
        std::to_string(entity_int));

  const std::optional<UuidBytes> slot = int_to_uuid_->get(entity_int);
  if (slot && *slot != wanted)
    return BinaryIdMapperError::restore_refused(
        "int " + std::to_string(entity_int) + " is live for a different uuid");
  // Whole only when both halves hold the pair.
  if (mapped->has_value() && slot) return false;

  // int_to_uuid first, as a mint writes: a stop in between leaves a pair
  // that the next verified open completes.
  if (auto s = int_to_uuid_->put(entity_int, wanted); !s)
    return BinaryIdMapperError(std::move(s).error());
  if (!mapped->has_value()) {
    if (auto s = put_uuid_to_int(uuid, entity_int); !s)
      return std::move(s).error();
    if (torn != nullptr) forget_torn(shard, torn);
  }
  return true;
}

}  // namespace tavrin::id_mapping
