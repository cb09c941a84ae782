// The maintenance pass and the arena trim of the int_to_uuid store: the
// shadow-page store's pass (shadow_store.h) with the slot build
// (int_to_uuid_compaction.h), and the cut of an "IUID" base.
#include <limits>

#include "durable/log_trim.h"
#include "durable/shadow_store/debt_status.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace tavrin::id_mapping {
namespace {

constexpr uint64_t kI2uMaintainMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

void IntToUuidCodec::snapshot(const I2uDelta& delta, FlatSnapshot& snapshot) {
  delta.for_each([&](const I2uDeltaEntry& e) {
    snapshot.push(int_to_uuid_snapshot_record(e.entity_int, e.uuid, e.live()));
  });
}

Result<durable::MaintenanceOutcome, ShadowPageI2uError>
ShadowPageI2uStore::maintain(bool force) {
  return run_pass(force, [&](const PassBuild<IuidBase>& pass) {
    return build_int_to_uuid_base(IntToUuidBuildRequest{
        pass, id_space_, next_int_value(), reserved_bytes_value()});
  });
}

MaintenanceReport ShadowPageI2uStore::maintenance_report(bool force) {
  return measure_pass(kIntToUuidLabel, debt_, hooks_,
                      [&] { return maintain(force); });
}

MaintenanceStatus ShadowPageI2uStore::maintenance_status() const {
  MaintenanceStatus row = debt_row();
  const uint64_t next = next_int_value();
  row.arena_needed_bytes =
      next > (kI2uMaintainMaxU64 - 4096) / 48 ? kI2uMaintainMaxU64 : 4096 + 48 * next;
  return row;
}

uint64_t ShadowPageI2uStore::base_bytes_locked() const {
  auto info = fs_->stat(durable::path_join(dir_, state_.base_name));
  return info && info->exists ? info->size : 0;
}

uint64_t ShadowPageI2uStore::reserved_after_trim_locked(uint64_t before) const {
  auto info = fs_->stat(durable::path_join(dir_, state_.base_name));
  return info && info->exists ? info->size : before;
}

ArenaTrimReport ShadowPageI2uStore::trim_base_locked(const TrimRow& row) {
  std::shared_ptr<IuidBase>& base = state_.base;
  const uint64_t size = row.current;
  const uint64_t assigned = base->header_next_int();
  const uint64_t slots = int_to_uuid_trim_slots(assigned);
  const uint64_t target = iuid::size_for_capacity(slots);
  if (target >= size)
    return ArenaTrimReport::trimmed(row.label, row.row_path, size, size);
  if (slots <= assigned)
    return ArenaTrimReport::refused(row.label, row.row_path,
                                    watermark_trim_refusal(slots, assigned),
                                    size);

  auto failed = [&](const IdError& error) {
    // The file may already be shorter than the old mapping; slots at or
    // beyond the target are empty (they lie above the watermark), so
    // reading none of them keeps every answer and every access in the file.
    base->limit_capacity(slots);
    return ArenaTrimReport::refused(
        row.label, row.row_path,
        durable::trim_refusal_reason("base", error.message()), size);
  };
  if (Status s = base->sync(); !s.is_ok())
    return failed(IdError::io(s));
  const iuid::Layout& layout =
      base->wide() ? iuid::kWideLayout : iuid::kNarrowLayout;
  auto sizes =
      durable::shrink_arena_file(*fs_, row.path, iuid::kHeaderSize,
                                 iuid::kSlotSize, layout.capacity_at, slots);
  if (!sizes) return failed(IdError::io(sizes.error()));
  auto reopened = IuidBase::open(*fs_, row.path);
  if (!reopened) return failed(reopened.error());
  base = std::move(*reopened);
  return ArenaTrimReport::trimmed(row.label, row.row_path, size, sizes->after);
}

}  // namespace tavrin::id_mapping
