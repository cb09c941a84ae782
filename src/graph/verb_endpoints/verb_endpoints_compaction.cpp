/*
 * Builds the replacement base of a compaction by merging the old base with the sorted delta
 * snapshot, where the snapshot wins. The first walk copies occupied slots that no snapshot record
 * names, and the second writes the snapshot's present records. Both walks share one counter for
 * pin checks, and a pin found on the way ends the build with no base. A finished base is synced
 * before it is returned.
 */
#include "graph/verb_endpoints/verb_endpoints_compaction.h"

#include <algorithm>

#include "common/coding.h"
#include "common/log.h"

namespace tavrin::graph {
namespace {

using durable::shadow_store::FlatSnapshot;

// The key is big-endian, unlike the fields after it, so that comparing records as bytes orders
// them by verb number.
uint64_t snapshot_verb(const uint8_t* record) { return load_be64(record); }

// The offsets must match those verb_snapshot_record writes: source at 8, target at 16, type at 24.
VerbEndpoints snapshot_endpoints(const uint8_t* record) {
  VerbEndpoints e;
  e.source_int = load_u64(record + 8);
  e.target_int = load_u64(record + 16);
  e.verb_type = record[24];
  return e;
}

}  // namespace

uint64_t verb_copy_end(uint64_t high_water, uint64_t entry_count,
                       uint64_t capacity) {
  // A high water of 0 with 5 entries and a capacity of 100 walks all 100 slots, and a high water
  // of 120 is cut to 100.
  if (high_water == 0) return entry_count == 0 ? 0 : capacity;
  return std::min(high_water, capacity);
}

Result<VerbEndpointsBuilt, ShadowPageError> build_verb_endpoints_base(
    const VerbEndpointsBuildRequest& r) {
  // Asked before the file is created, so deferring here leaves nothing to remove.
  if (auto pinned = r.pin_check())
    return VerbEndpointsBuilt{nullptr, *pinned};

  const VerbEndpointsStore& old_base = *r.old_base;
  const uint64_t old_len = old_base.map_len();
  const uint64_t length = new_base_length(
      r.written_range, old_len, arena_mapping_ceiling(r.path, r.free_space));
  const std::string store = " (store " + r.store_dir + ")";
  if (length != old_len)
    log_line("verb-endpoints arena GROWS " + std::to_string(old_len) +
             " -> " + std::to_string(length) + " bytes for a written range of " +
             std::to_string(r.written_range) + " verb slots" + store);
  const FlatSnapshot& snapshot = *r.snapshot;
  const uint64_t old_entries = old_base.entry_count();
  log_line("verb-endpoints compaction START (off-lock) \u2014 delta " +
           std::to_string(r.delta_before) + " bytes, delta snapshot " +
           std::to_string(snapshot.size()) + " entries, base " +
           std::to_string(old_entries) + " entries, new base " +
           std::to_string(length) + " bytes" + store);

  // Blocks reserved: every slot is written through the map, where a full
  // disk would fault instead of failing.
  auto created = VerbEndpointsStore::create(*r.fs, r.path, length,
                                            /*reserve_blocks=*/true);
  if (!created) return ShadowPageError::base_store(std::move(created).error());
  std::shared_ptr<VerbEndpointsStore> base = std::move(*created);
  const uint64_t capacity = base->capacity_slots();

  // One counter over both walks; a pin check before every 65,536th record.
  uint64_t since_check = 0;
  auto pinned_now = [&]() -> std::optional<uint64_t> {
    if (since_check < kVerbBuildPinInterval - 1) {
      ++since_check;
      return std::nullopt;
    }
    since_check = 1;
    return r.pin_check();
  };
  auto deferred = [&](uint64_t pinned) {
    // The store is released before its file is removed. The result of the removal is ignored, as
    // the pass is deferred either way.
    base.reset();
    (void)r.fs->remove(r.path);
    return VerbEndpointsBuilt{nullptr, pinned};
  };
  auto over = [&](uint64_t verb) {
    return ShadowPageError::base_store(
        VerbEndpointsError::verb_id_over_capacity(verb, capacity));
  };

  // The old base's occupied slots that the delta leaves alone; the snapshot
  // is in verb order, so one cursor walks it beside the slots.
  const uint64_t records = snapshot.size();
  const uint64_t copy_end = verb_copy_end(
      old_base.high_water(), old_entries, old_base.capacity_slots());
  uint64_t seen = 0;
  uint64_t k = 0;
  // Stops at the last occupied slot: with three entries in slots 0, 4 and 9, nothing after slot 9
  // is read.
  for (uint64_t i = 0; i < copy_end && seen < old_entries; ++i) {
    const std::optional<VerbEndpoints> slot = old_base.read_slot(i);
    if (!slot) continue;
    ++seen;
    // Empty slots were skipped above, so only occupied ones count towards the next pin check.
    if (auto pinned = pinned_now()) return deferred(*pinned);
    while (k < records && snapshot_verb(snapshot.record(k)) < i) ++k;
    // The snapshot decides this slot: a present record is written by the second walk, and a
    // removal leaves it empty. With snapshot verbs 3 and 7 and occupied slots 2, 3 and 5, slot 2
    // is copied, 3 is skipped, then the cursor moves to 7 and 5 is copied.
    if (k < records && snapshot_verb(snapshot.record(k)) == i) continue;
    if (i >= capacity) return over(i);
    base->write_slot(i, *slot);
  }

  // Starts again from the first record, because the cursor above only compared. This walk also
  // brings in verbs the old base never held.
  for (uint64_t j = 0; j < records; ++j) {
    if (auto pinned = pinned_now()) return deferred(*pinned);
    const uint8_t* record = snapshot.record(j);
    if (!durable::shadow_store::snapshot_present(record,
                                                 kVerbSnapshotPresentAt))
      continue;  // removed: the slot stays empty
    const uint64_t verb = snapshot_verb(record);
    // Tested after removals are skipped, so a removed verb beyond the capacity is no error.
    if (verb >= capacity) return over(verb);
    base->write_slot(verb, snapshot_endpoints(record));
  }

  // The data must be on disk before the caller can put this base in the old one's place.
  if (Status s = base->sync(); !s.is_ok()) return ShadowPageError::io(s);
  return VerbEndpointsBuilt{std::move(base), std::nullopt};
}

}  // namespace tavrin::graph
