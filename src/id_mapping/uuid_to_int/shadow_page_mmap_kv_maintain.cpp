// The maintenance pass of the uuid_to_int store: admission, the off-lock
// build (uuid_to_int_compaction.h), the swap, and the bookkeeping of
// deferrals and failures (maintenance_pass.h).
#include <shared_mutex>
#include <utility>

#include "durable/shadow_store/flat_snapshot.h"
#include "durable/shadow_store/store_files.h"
#include "durable/shadow_store/debt_status.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "id_mapping/uuid_to_int/uuid_to_int_compaction.h"

namespace tavrin::id_mapping {
namespace {

using durable::MaintenanceOutcome;

constexpr uint32_t kStatusMinDepth = 12;
constexpr uint64_t kStatusMinSize = uint64_t{8} << 20;

}  // namespace

// What a pass holds between its admission and its end. Destroyed before
// the pass's flag is released: the snapshot is unmapped and the old base
// let go first.
struct ShadowPageMmapKv::Pass {
  std::chrono::steady_clock::time_point start;
  FlatSnapshot snapshot;
  std::shared_ptr<MmapKv> old_base;
  uint64_t generation = 0;  // G, the generation being folded
  uint64_t delta_before = 0;
  std::string base_name;  // base-(G+1).mkv
  std::string base_path;
};

ShadowKvResult<durable::PinGuard> ShadowPageMmapKv::pin(uint64_t generation) {
  std::lock_guard lock(write_mu_);
  auto guard = durable::pin_at_generation(*pins_, generation, generation_);
  if (!guard) return ShadowPageKvError::invariant(guard.error().message());
  return std::move(*guard);
}

ShadowKvResult<MaintenanceOutcome> ShadowPageMmapKv::maintain(
    std::chrono::nanoseconds budget, bool force) {
  const auto start = hooks_.now();
  PassFlag flag(debt_.running);
  if (!flag.acquired())
    return MaintenanceOutcome(MaintenanceOutcome::AlreadyRunning{});
  if (!force) {
    if (auto off = backing_off(debt_, hooks_.now_ms())) return std::move(*off);
  }

  Pass pass;
  pass.start = start;
  // Mapped and faulted in before the lock, a little larger than the delta
  // now, so that the lock only covers the copy (not for a pass that the
  // gauge says will be below the threshold).
  Result<FlatSnapshot> prepared = FlatSnapshot();
  if (force || over_maintenance_threshold(
                   debt_.delta_bytes.load(std::memory_order_acquire)))
    prepared = FlatSnapshot::create(snapshot_room(delta_entry_count()),
                                    /*prefault=*/true);
  {
    std::lock_guard lock(write_mu_);
    const uint64_t offset = log_->write_position();
    if (!force && !over_maintenance_threshold(offset))
      return MaintenanceOutcome(MaintenanceOutcome::BelowThreshold{offset});
    if (auto pinned = pins_->pin_blocking_fold(generation_))
      return record_deferral(debt_, kUuidToIntLabel,
                             {DeferralPoint::kByPin, *pinned, generation_,
                              pins_->pinned_count(), offset},
                             dir_);
    if (generation_ == UINT64_MAX)
      return ShadowPageKvError::invariant("generation counter overflow");
    pass.base_name = compaction_base_name(generation_, kUuidToIntBaseExtension);
    if (pass.base_name == base_name_ ||
        compaction_delta_name(generation_) == delta_name_)
      return ShadowPageKvError::invariant(
          "head names " + base_name_ + " and " + delta_name_ +
          " at generation " + std::to_string(generation_) +
          "; a compaction would write over the files it serves from");

    if (!prepared || prepared->capacity() < delta_.size())
      prepared = FlatSnapshot::create(delta_.size());
    if (!prepared) return ShadowPageKvError::io(prepared.error());
    auto& snapshot = prepared;
    delta_.for_each([&](const UuidBytes& key, DeltaValue v) {
      snapshot->push(uuid_to_int_snapshot_record(
          key, v.value, v.state == DeltaState::kValue));
    });
    pass.snapshot = std::move(*snapshot);
    tail_.arm();
    pass.old_base = base_;
    pass.generation = generation_;
    pass.delta_before = offset;
  }
  pass.base_path = durable::path_join(dir_, pass.base_name);
  hooks_.step(MaintenanceStep::kSnapshotTaken);

  pass.snapshot.sort();
  UuidToIntBuildRequest request;
  request.fs = fs_;
  request.store_dir = dir_;
  request.path = pass.base_path;
  request.templ = geometry_;
  request.templ.key_size = kUuidKeySize;
  request.templ.val_size = value_size_;
  request.old_base = pass.old_base.get();
  request.snapshot = &pass.snapshot;
  request.pass_start = pass.start;
  request.budget = budget;
  request.now = [this] { return hooks_.now(); };
  request.pin_check = [this] {
    hooks_.step(MaintenanceStep::kMidBuildPinCheck);
    return pins_->pin_blocking_fold(current_generation());
  };
  auto built = build_uuid_to_int_base(request);
  if (!built)
    return record_failure(std::move(built).error(), pass.base_path, nullptr);
  if (built->deferred_by)
    return defer_after_admission(DeferralPoint::kMidBuild, *built->deferred_by);
  hooks_.step(MaintenanceStep::kBaseBuilt);
  return swap(pass, std::move(built->base));
}

ShadowKvResult<MaintenanceOutcome> ShadowPageMmapKv::swap(
    Pass& pass, std::unique_ptr<MmapKv> built) {
  const uint64_t next_generation = pass.generation + 1;
  const std::string delta_name = compaction_delta_name(pass.generation);
  const std::string delta_path = durable::path_join(dir_, delta_name);
  std::unique_lock lock(write_mu_, std::defer_lock);
  auto fail = [&](ShadowPageKvError error) {
    if (lock.owns_lock()) lock.unlock();
    built.reset();
    return record_failure(std::move(error), pass.base_path, &delta_path);
  };

  // The new log is made, and caught up with the writes of the build,
  // before the lock: the lock then covers only the last few writes.
  (void)fs_->remove(delta_path);
  auto opened = open_delta_log(*fs_, delta_path, value_size_);
  if (!opened) return fail(std::move(opened).error());
  if (!opened->records.empty())
    return fail(ShadowPageKvError::invariant(
        "freshly-created delta log unexpectedly contains records"));
  durable::RotatingLog& log = opened->log;
  hooks_.step(MaintenanceStep::kNewLogOpened);
  UuidDeltaTable fresh;
  uint64_t replayed = 0;
  auto replay = [&](const std::vector<DeltaRecord>& records) {
    return replay_synced(log, records, encode_delta_record,
                         [&](const DeltaRecord& r) {
                           fresh.apply(r);
                           ++replayed;
                         });
  };
  if (durable::LogStatus s = catch_up(write_mu_, tail_, replay); !s.is_ok())
    return fail(ShadowPageKvError::delta_log(s.message()));

  lock.lock();
  if (auto pinned = pins_->pin_blocking_fold(generation_)) {
    tail_.drop();
    const uint64_t offset = log_->write_position();
    lock.unlock();
    built.reset();
    (void)fs_->remove(pass.base_path);
    (void)fs_->remove(delta_path);
    return record_deferral(
        debt_, kUuidToIntLabel,
        {DeferralPoint::kAtSwap, *pinned, pass.generation, 0, offset}, dir_);
  }
  if (durable::LogStatus s =
          replay(tail_.take().value_or(std::vector<DeltaRecord>()));
      !s.is_ok())
    return fail(ShadowPageKvError::delta_log(s.message()));
  if (future_logs_deferred())
    (void)log.set_durability(durable::LogDurability::kDeferred);
  hooks_.step(MaintenanceStep::kTailReplayed);

  HeadDocument next =
      head_naming(head_, pass.base_name, delta_name, next_generation);
  const HeadSwitchResult switched =
      switch_head(*fs_, dir_, next, head_, kUuidToIntLabel);
  if (switched.state == HeadSwitch::kUnchanged)
    return fail(ShadowPageKvError::head_pointer(switched.error));
  hooks_.step(MaintenanceStep::kHeadWritten);

  // The head names the new files: from here on the new state is installed
  // whatever happens, so that no write goes to a log the head has left.
  std::shared_ptr<MmapKv> new_base(std::move(built));
  const uint64_t entries = new_base->len();
  const uint64_t reserved = new_base->mapped_length();
  {
    std::unique_lock install(read_mu_);
    base_ = std::move(new_base);
    delta_ = std::move(fresh);
  }
  base_entry_count_.store(entries, std::memory_order_relaxed);
  reserved_bytes_.store(reserved, std::memory_order_release);
  durable::RotatingLog old_log = std::move(*log_);
  log_.emplace(std::move(opened->log));
  const std::string old_base_path = durable::path_join(dir_, base_name_);
  const std::string old_log_path = durable::path_join(dir_, delta_name_);
  const uint64_t old_last_sequence = last_sequence_;
  base_name_ = pass.base_name;
  delta_name_ = delta_name;
  head_ = std::move(next);
  generation_ = next_generation;
  generation_mirror_.store(next_generation, std::memory_order_release);
  const uint64_t delta_after = log_->write_position();
  // Under the lock, so that a put right after the unlock narrates against
  // the reset debt.
  record_completion(debt_, delta_after);
  lock.unlock();
  hooks_.step(MaintenanceStep::kInstalled);

  // The old files serve no one now; retiring them (a rotation reads the
  // whole old log) needs no lock. After a head whose rename could not be
  // synced they stay, for the old head a power cut may bring back.
  if (switched.state == HeadSwitch::kSwitched)
    retire_old_files(kUuidToIntLabel, *fs_, old_log, old_last_sequence,
                     old_base_path, old_log_path, next_generation, hooks_);

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      hooks_.now() - pass.start);
  write_completion_line(kUuidToIntLabel, next_generation, elapsed,
                        pass.delta_before, delta_after, replayed, dir_);
  return MaintenanceOutcome(MaintenanceOutcome::Compacted{
      replayed, pass.delta_before, delta_after,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
              .count())});
}

durable::MaintenanceOutcome ShadowPageMmapKv::defer_after_admission(
    DeferralPoint point, uint64_t min_pinned) {
  uint64_t offset;
  uint64_t generation;
  {
    std::lock_guard lock(write_mu_);
    tail_.drop();
    offset = log_->write_position();
    generation = generation_;
  }
  return record_deferral(debt_, kUuidToIntLabel,
                         {point, min_pinned, generation, 0, offset}, dir_);
}

ShadowPageKvError ShadowPageMmapKv::record_failure(
    ShadowPageKvError error, const std::string& base_path,
    const std::string* log_path) {
  {
    std::lock_guard lock(write_mu_);
    tail_.drop();
  }
  (void)fs_->remove(base_path);
  if (log_path != nullptr) (void)fs_->remove(*log_path);
  record_failure_in_debt(debt_, kUuidToIntLabel, error.message(),
                         hooks_.now_ms(), dir_);
  return error;
}

MaintenanceReport ShadowPageMmapKv::maintenance_report(
    std::chrono::nanoseconds budget, bool force) {
  return measure_pass(kUuidToIntLabel, debt_, hooks_,
                      [&] { return maintain(budget, force); });
}

MaintenanceStatus ShadowPageMmapKv::maintenance_status(
    std::chrono::system_clock::time_point now) const {
  MaintenanceStatus row = debt_status(debt_, kUuidToIntLabel, now);
  row.arena_reserved_bytes = reserved_bytes_value();
  MmapKvGeometry templ = geometry_;
  templ.val_size = value_size_;
  row.arena_needed_bytes = MmapKv::plan_geometry(templ, kStatusMinDepth,
                                                 kStatusMinSize, approx_len())
                               .sparse_file_size;
  return row;
}

}  // namespace tavrin::id_mapping
