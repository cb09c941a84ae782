// Minting and retiring pairs under the UUID's assign shard, and the write
// brake in front of minting.
#include <algorithm>
#include <functional>

#include "common/coding.h"
#include "id_mapping/binary_id_mapper.h"
#include "id_mapping/id_store_files.h"
#include "id_mapping/id_store_status.h"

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
  if (!minted) return std::move(minted).error();
  UuidBytes copy;
  std::copy(uuid.begin(), uuid.end(), copy.begin());
  if (auto s = write_pair(shard, copy, *minted); !s)
    return std::move(s).error();  // the int stays consumed
  return *minted;
}

MapperStatus BinaryIdMapper::write_pair(AssignShard& shard,
                                        const UuidBytes& uuid,
                                        uint64_t entity_int) {
  auto i2u = int_to_uuid_->stage_put(entity_int, uuid);
  if (!i2u) return std::move(i2u).error();
  uint8_t value[8];
  store_u64(value, entity_int);
  const std::span<const uint8_t, 16> key(uuid);
  auto u2i = uuid_to_int_->stage_put(
      key, std::span<const uint8_t>(value, int_value_size(id_space())));
  if (!u2i) {
    // The int_to_uuid half alone, finished by a later write of the UUID.
    if (auto s = int_to_uuid_->sync_staged(*i2u); !s) return s;
    int_to_uuid_->apply_staged(std::move(*i2u));
    shard.torn.push_back(TornMint{uuid, entity_int});
    return BinaryIdMapperError::shadow_page_kv(std::move(u2i).error());
  }

  // The two logs' syncs in flight together (at-ack); neither half is
  // applied before both are durable. The open's pair repair covers a crash
  // that keeps only one of them.
  I2uWriteStatus i2u_synced = std::monostate{};
  ShadowKvStatus u2i_synced = std::monostate{};
  const std::function<void()> sync_u2i = [&] {
    u2i_synced = uuid_to_int_->sync_staged(*u2i);
  };
  const std::function<void()> sync_i2u = [&] {
    i2u_synced = int_to_uuid_->sync_staged(*i2u);
  };
  if (i2u->syncs() && u2i->syncs()) {
    syncer_->run_beside(sync_u2i, sync_i2u);
  } else {
    sync_i2u();
    sync_u2i();
  }

  if (i2u_synced) {
    int_to_uuid_->apply_staged(std::move(*i2u));
    if (u2i_synced) {
      uuid_to_int_->apply_staged(std::move(*u2i));
      return std::monostate{};
    }
    shard.torn.push_back(TornMint{uuid, entity_int});
    return BinaryIdMapperError::shadow_page_kv(std::move(u2i_synced).error());
  }
  if (u2i_synced) {
    // Only the uuid_to_int half reached the disk: applied, so that memory
    // agrees with the log, then retired, so that the failed mint leaves no
    // mapping. Should the retirement fail too, the pair stays half-written
    // as after a power cut, and the next open completes it.
    uuid_to_int_->apply_staged(std::move(*u2i));
    (void)uuid_to_int_->remove(key);
  }
  return std::move(i2u_synced).error();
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
    return std::move(s).error();
  if (auto s = uuid_to_int_->remove(uuid); !s)
    return BinaryIdMapperError::shadow_page_kv(std::move(s).error());
  return true;
}

}  // namespace tavrin::id_mapping
