// The maintenance pass and the arena trim of the uuid_to_int store: the
// shadow-page store's pass (shadow_store.h) with the MKV1 build
// (uuid_to_int_compaction.h), and the cut of an MKV1 base.
#include <cerrno>

#include "durable/shadow_store/debt_status.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace tavrin::id_mapping {
namespace {

// Both floors feed only the size estimate in maintenance_status(); maintain() hands neither of
// them to the build.
constexpr uint32_t kStatusMinDepth = 12;
constexpr uint64_t kStatusMinSize = uint64_t{8} << 20;

}  // namespace

// Flattens the delta for a build. A tombstone is pushed like a value, only with a false flag,
// because the base may still hold the key: if it were skipped, the removed mapping would look
// untouched and survive the fold.
void UuidToIntCodec::snapshot(const UuidDeltaTable& delta,
                              FlatSnapshot& snapshot) {
  delta.for_each([&](const UuidBytes& key, DeltaValue v) {
    snapshot.push(uuid_to_int_snapshot_record(key, v.value,
                                              v.state == DeltaState::kValue));
  });
}

ShadowKvResult<durable::MaintenanceOutcome> ShadowPageMmapKv::maintain(
    std::chrono::nanoseconds budget, bool force) {
  // run_pass() gets only `force`; the budget travels inside the request, together with the hooks_
  // clock it is measured on.
  return run_pass(force, [&](const PassBuild<MmapKv>& pass) {
    UuidToIntBuildRequest request{pass, geometry_, budget,
                                  [this] { return hooks_.now(); }};
    // The template starts from the geometry given at open, whose val_size may differ from the
    // installed base's. With 8 given and a base that declares 4, value_size_ is 4, and the next
    // base must keep 4 to match the delta's values.
    request.templ.key_size = kUuidKeySize;
    request.templ.val_size = value_size_;
    return build_uuid_to_int_base(request);
  });
}

MaintenanceReport ShadowPageMmapKv::maintenance_report(
    std::chrono::nanoseconds budget, bool force) {
  return measure_pass(kUuidToIntLabel, debt_, hooks_,
                      [&] { return maintain(budget, force); });
}

MaintenanceStatus ShadowPageMmapKv::maintenance_status() const {
  MaintenanceStatus row = debt_row();
  MmapKvGeometry templ = geometry_;
  templ.val_size = value_size_;
  row.arena_needed_bytes = MmapKv::plan_geometry(templ, kStatusMinDepth,
                                                 kStatusMinSize, approx_len())
                               .sparse_file_size;
  return row;
}

// Callers must keep readers and writers out, since state_.base is replaced through the reference
// below.
ArenaTrimReport ShadowPageMmapKv::trim_base_locked(const TrimRow& row) {
  std::shared_ptr<MmapKv>& base = state_.base;
  const uint64_t current = row.current;
  // Reports `current` even for a failure after the cut, because the old mapping of that length is
  // then still installed.
  auto failed = [&](const ShadowPageKvError& error) {
    return ArenaTrimReport::refused(
        row.label, row.row_path,
        durable::trim_refusal_reason("base", error.message()), current);
  };
  // The cast keeps the product in 64 bits: 1,048,576 buckets of 4,096 bytes make 4,294,967,296,
  // one more than 32 bits can hold.
  const uint64_t allocated_end =
      base->bucket_region_offset() +
      uint64_t{base->bucket_count()} * base->bucket_size();
  const uint64_t target = uuid_to_int_trim_target(
      allocated_end, mkv1::min_file_size(base->geometry()), current);
  if (target >= current)
    return ArenaTrimReport::trimmed(row.label, row.row_path, current, current);

  if (Status s = base->sync(); !s.is_ok())
    return failed(ShadowPageKvError::io(s));
  auto info = fs_->stat(row.path);
  if (!info) return failed(ShadowPageKvError::io(info.error()));
  if (!info->exists)
    return failed(ShadowPageKvError::io(Status::from_errno(ENOENT)));
  // Compared with the file's own size as well as the mapped length, because set_length() with a
  // larger target would grow the file.
  if (target >= info->size)
    return ArenaTrimReport::trimmed(row.label, row.row_path, current, current);
  {
    auto file = fs_->open(row.path, durable::OpenMode::kReadWrite);
    if (!file) return failed(ShadowPageKvError::io(file.error()));
    if (Status s = (*file)->set_length(target); !s.is_ok())
      return failed(ShadowPageKvError::io(s));
    if (Status s = (*file)->sync(); !s.is_ok())
      return failed(ShadowPageKvError::io(s));
  }
  auto reopened = MmapKv::open(*fs_, row.path);
  if (!reopened)
    return failed(ShadowPageKvError::base_store(std::move(reopened).error()));
  (*reopened)->freeze_directory();
  // Assigns state_.base itself, so the directory is frozen before this point, while no reader can
  // reach the new mapping.
  base = std::move(*reopened);
  return ArenaTrimReport::trimmed(row.label, row.row_path, current,
                                  base->mapped_length());
}

}  // namespace tavrin::id_mapping
