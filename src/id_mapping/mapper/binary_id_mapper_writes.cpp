// Minting and retiring pairs under the UUID's assign shard, and the write
// brake in front of minting.
#include <algorithm>

#include "common/coding.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "durable/shadow_store/store_files.h"
#include "durable/shadow_store/debt_status.h"

namespace tavrin::id_mapping {

MapperStatus BinaryIdMapper::check_write_brake() const {
  // Both tests read atomics only; the rows are built only when a brake
  // may be engaged.
  const std::pair<const MaintenanceDebt*, std::string_view> stores[] = {
      {&uuid_to_int_->debt(), kUuidToIntLabel},
      {&int_to_uuid_->debt(), kIntToUuidLabel}};
  for (const auto& [debt, label] : stores) {
    if (!write_brake_possible(*debt)) continue;
    if (auto text = write_brake_text(debt_status(*debt, label)))
      return BinaryIdMapperError::write_brake(std::move(*text));
  }
  return std::monostate{};
}

MapperStatus BinaryIdMapper::put_uuid_to_int(std::span<const uint8_t, 16> uuid,
                                             uint64_t entity_int) {
  uint8_t value[8];
  store_u64(value, entity_int);
  auto put = uuid_to_int_->put(
      uuid, std::span<const uint8_t>(value, int_value_size(id_space())));
  if (!put) return BinaryIdMapperError::shadow_page_kv(std::move(put).error());
  return std::monostate{};
}

BinaryIdMapper::TornMint* BinaryIdMapper::find_torn(
    AssignShard& shard, std::span<const uint8_t, 16> uuid) {
  for (TornMint& mint : shard.torn)
    if (std::equal(uuid.begin(), uuid.end(), mint.uuid.begin())) return &mint;
  return nullptr;
}

void BinaryIdMapper::forget_torn(AssignShard& shard, const TornMint* mint) {
  shard.torn.erase(shard.torn.begin() + (mint - shard.torn.data()));
}

MapperResult<uint64_t> BinaryIdMapper::get_or_assign(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != kUuidKeySize)
    return BinaryIdMapperError::uuid_length(bytes.size());
  const auto uuid = bytes.first<16>();
  if (auto brake = check_write_brake(); !brake) return std::move(brake).error();

  AssignShard& shard = shard_of(uuid);
  std::lock_guard lock(shard.mu);
  auto existing = get_int(uuid);
  if (!existing) return std::move(existing).error();
  if (*existing) return **existing;

  // A mint of this UUID that left only its int_to_uuid half: finish it with
  // the same int, so that the UUID never holds two.
  if (TornMint* torn = find_torn(shard, uuid)) {
    const uint64_t entity_int = torn->entity_int;
    if (auto s = put_uuid_to_int(uuid, entity_int); !s)
      return std::move(s).error();
    forget_torn(shard, torn);
    return entity_int;
  }

  auto minted = int_to_uuid_->allocate_int();
  if (!minted) return BinaryIdMapperError(std::move(minted).error());
  UuidBytes copy;
  std::copy(uuid.begin(), uuid.end(), copy.begin());
  if (auto s = int_to_uuid_->put(*minted, copy); !s)
    return BinaryIdMapperError(std::move(s).error());  // the int stays consumed
  if (auto s = put_uuid_to_int(uuid, *minted); !s) {
    shard.torn.push_back(TornMint{copy, *minted});
    return std::move(s).error();
  }
  return *minted;
}

MapperResult<bool> BinaryIdMapper::remove(std::span<const uint8_t> bytes) {
  if (bytes.size() != kUuidKeySize)
    return BinaryIdMapperError::uuid_length(bytes.size());
  const auto uuid = bytes.first<16>();
  AssignShard& shard = shard_of(uuid);
  std::lock_guard lock(shard.mu);
  auto existing = get_int(uuid);
  if (!existing) return std::move(existing).error();
  if (!*existing) return false;
  if (auto s = int_to_uuid_->remove(**existing); !s)
    return BinaryIdMapperError(std::move(s).error());
  if (auto s = uuid_to_int_->remove(uuid); !s)
    return BinaryIdMapperError::shadow_page_kv(std::move(s).error());
  return true;
}

}  // namespace tavrin::id_mapping
