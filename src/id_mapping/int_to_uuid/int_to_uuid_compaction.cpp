#include "id_mapping/int_to_uuid/int_to_uuid_compaction.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/log.h"
#include "common/saturating.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "id_mapping/int_to_uuid/int_to_uuid_format.h"

namespace tavrin::id_mapping {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kPinCheckEvery = uint64_t{1} << 20;
// The largest int a narrow (U32) store mints; a watermark above it means
// every int is taken.
constexpr uint64_t kNarrowIntLimit = 4294967294ull;

using I2uBuildResult = Result<IntToUuidBuild, ShadowPageI2uError>;

ShadowPageI2uError too_small(uint64_t entity_int, uint64_t capacity) {
  return ShadowPageI2uError::base_store(
      IdError::int_to_uuid_too_small(entity_int, capacity));
}

// The watermark refusals shared by the build and the swap.
Result<std::monostate, ShadowPageI2uError> check_watermark(uint64_t capacity,
                                                           uint64_t watermark,
                                                           IdSpace id_space) {
  if (capacity < watermark)
    return ShadowPageI2uError::base_store(IdError::int_overflow(capacity));
  if (id_space == IdSpace::kU32 && watermark > kNarrowIntLimit)
    return ShadowPageI2uError::base_store(
        IdError::int_overflow(kNarrowIntLimit));
  return std::monostate{};
}

}  // namespace

uint64_t int_to_uuid_compaction_size(uint64_t reserved_bytes,
                                     uint64_t watermark) {
  const uint64_t old_capacity = iuid::capacity_for_size(reserved_bytes);
  const uint64_t target = watermark > kMaxU64 / 2 ? kMaxU64 : watermark * 2;
  if (old_capacity >= target) return reserved_bytes;
  uint64_t capacity = std::max<uint64_t>(old_capacity, 1);
  while (capacity < target) {
    if (capacity > kMaxU64 / 2) return kMaxU64;
    capacity *= 2;
  }
  return iuid::size_for_capacity(capacity);
}

I2uBuildResult build_int_to_uuid_base(const IntToUuidBuildRequest& r) {
  if (auto pinned = r.pin_check()) return IntToUuidBuild{nullptr, 0, *pinned};

  const uint64_t size =
      int_to_uuid_compaction_size(r.reserved_bytes, r.watermark);
  const uint64_t old_next = r.old_base->header_next_int();
  log_line("int_to_uuid compaction START (off-lock) \u2014 delta " +
           std::to_string(r.delta_before) + " bytes, watermark " +
           std::to_string(r.watermark) + ", old_next " +
           std::to_string(old_next) + ", delta snapshot " +
           std::to_string(r.snapshot->size()) + " entries, new base " +
           std::to_string(size) + " bytes (store " + r.store_dir + ")");

  const uint64_t capacity = iuid::capacity_for_size(size);
  if (auto ok = check_watermark(capacity, r.watermark, r.id_space); !ok)
    return std::move(ok).error();

  // Blocks reserved for every slot the build writes (through the map, where
  // a full disk would fault instead of failing): the old base's up to its
  // next int and the snapshot's (sorted by int, so the last is the highest).
  // The slots above stay sparse; mints land in the delta, not here.
  const FlatSnapshot& snapshot = *r.snapshot;
  const uint64_t records = snapshot.size();
  const uint64_t copy_end = std::min(old_next, r.old_base->capacity_slots());
  uint64_t written_end = copy_end;
  if (records > 0)
    written_end =
        std::max(written_end,
                 saturating_add(snapshot_int(snapshot.record(records - 1)), 1));
  auto created = IuidBase::create(*r.fs, r.path, size, r.id_space,
                                  std::min(written_end, capacity));
  if (!created) return ShadowPageI2uError::base_store(created.error());
  std::shared_ptr<IuidBase> base = std::move(*created);
  auto deferred = [&](uint64_t pinned) {
    base.reset();
    (void)r.fs->remove(r.path);
    return IntToUuidBuild{nullptr, 0, pinned};
  };
  base->raise_next_int(r.watermark);

  // The old base's slots that the delta leaves alone; the snapshot is in
  // int order, so one cursor walks it beside the slots.
  uint64_t live = 0;
  uint64_t k = 0;
  UuidBytes uuid;
  for (uint64_t j = 0; j < copy_end; ++j) {
    if (j % kPinCheckEvery == kPinCheckEvery - 1) {
      if (auto pinned = r.pin_check()) return deferred(*pinned);
    }
    while (k < records && snapshot_int(snapshot.record(k)) < j) ++k;
    if (k < records && snapshot_int(snapshot.record(k)) == j) continue;
    if (!r.old_base->read_slot(j, uuid)) continue;
    if (j >= capacity) return too_small(j, capacity);
    base->write_slot(j, uuid);
    ++live;
  }

  for (uint64_t i = 0; i < records; ++i) {
    if (i % kPinCheckEvery == kPinCheckEvery - 1) {
      if (auto pinned = r.pin_check()) return deferred(*pinned);
    }
    const uint8_t* record = snapshot.record(i);
    if (!snapshot_present(record)) continue;  // removed: the slot stays empty
    const uint64_t entity_int = snapshot_int(record);
    if (entity_int >= capacity) return too_small(entity_int, capacity);
    std::memcpy(uuid.data(), record + 8, uuid.size());
    base->write_slot(entity_int, uuid);
    ++live;
  }
  base->set_live_count(live);

  if (Status s = base->sync(); !s.is_ok()) return ShadowPageI2uError::io(s);
  return IntToUuidBuild{std::move(base), size, std::nullopt};
}

Result<std::monostate, ShadowPageI2uError> check_int_to_uuid_swap(
    IuidBase& built, uint64_t watermark) {
  if (auto ok =
          check_watermark(built.capacity_slots(), watermark, built.id_space());
      !ok)
    return ok;
  if (watermark > built.header_next_int()) {
    built.raise_next_int(watermark);
    if (Status s = built.sync(); !s.is_ok()) return ShadowPageI2uError::io(s);
  }
  return std::monostate{};
}

}  // namespace tavrin::id_mapping
