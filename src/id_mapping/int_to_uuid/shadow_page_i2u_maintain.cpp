// The maintenance pass of the int_to_uuid store: admission, the off-lock
// build (int_to_uuid_compaction.h), the swap, and the bookkeeping of
// deferrals and failures (maintenance_pass.h).
#include <limits>
#include <shared_mutex>
#include <utility>

#include "durable/shadow_store/flat_snapshot.h"
#include "durable/shadow_store/store_files.h"
#include "durable/shadow_store/debt_status.h"
#include "id_mapping/int_to_uuid/int_to_uuid_compaction.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace tavrin::id_mapping {
namespace {

using durable::MaintenanceOutcome;
using I2uPassResult = Result<MaintenanceOutcome, ShadowPageI2uError>;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

// What a pass holds between its admission and its end. Destroyed before
// the pass's flag is released: the snapshot is unmapped and the old base
// let go first.
struct ShadowPageI2uStore::Pass {
  std::chrono::steady_clock::time_point start;
  FlatSnapshot snapshot;
  std::shared_ptr<IuidBase> old_base;
  uint64_t generation = 0;  // G, the generation being folded
  uint64_t delta_before = 0;
  std::string base_name;  // base-(G+1).bin
  std::string base_path;
};

Result<durable::PinGuard, ShadowPageI2uError> ShadowPageI2uStore::pin(
    uint64_t requested) {
  std::lock_guard lock(write_mu_);
  auto guard = durable::pin_at_generation(*pins_, requested, state_.generation);
  if (!guard) return ShadowPageI2uError::invariant(guard.error().message());
  return std::move(*guard);
}

I2uPassResult ShadowPageI2uStore::maintain(bool force) {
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
  I2uStoreState& st = state_;
  {
    std::lock_guard lock(write_mu_);
    const uint64_t offset = st.log->write_position();
    if (!force && !over_maintenance_threshold(offset))
      return MaintenanceOutcome(MaintenanceOutcome::BelowThreshold{offset});
    if (auto pinned = pins_->pin_blocking_fold(st.generation))
      return record_deferral(debt_, kIntToUuidLabel,
                             {DeferralPoint::kByPin, *pinned, st.generation,
                              pins_->pinned_count(), offset},
                             dir_);
    if (st.generation == UINT64_MAX)
      return ShadowPageI2uError::invariant("generation counter overflow");
    pass.base_name =
        compaction_base_name(st.generation, kIntToUuidBaseExtension);
    if (pass.base_name == st.base_name ||
        compaction_delta_name(st.generation) == st.delta_name)
      return ShadowPageI2uError::invariant(
          "head names " + st.base_name + " and " + st.delta_name +
          " at generation " + std::to_string(st.generation) +
          "; a compaction would write over the files it serves from");

    if (!prepared || prepared->capacity() < st.delta.size())
      prepared = FlatSnapshot::create(st.delta.size());
    if (!prepared) return ShadowPageI2uError::io(prepared.error());
    auto& snapshot = prepared;
    st.delta.for_each([&](const I2uDeltaEntry& e) {
      snapshot->push(
          int_to_uuid_snapshot_record(e.entity_int, e.uuid, e.live()));
    });
    pass.snapshot = std::move(*snapshot);
    st.tail.arm();
    pass.old_base = st.base;
    pass.generation = st.generation;
    pass.delta_before = offset;
  }
  pass.base_path = durable::path_join(dir_, pass.base_name);
  hooks_.step(MaintenanceStep::kSnapshotTaken);

  pass.snapshot.sort();
  IntToUuidBuildRequest request;
  request.fs = &fs_;
  request.store_dir = dir_;
  request.path = pass.base_path;
  request.id_space = id_space_;
  request.watermark = next_int_value();
  request.reserved_bytes = reserved_bytes_value();
  request.delta_before = pass.delta_before;
  request.old_base = pass.old_base.get();
  request.snapshot = &pass.snapshot;
  request.pin_check = [this] {
    hooks_.step(MaintenanceStep::kMidBuildPinCheck);
    return pins_->pin_blocking_fold(current_generation());
  };
  auto built = build_int_to_uuid_base(request);
  if (!built)
    return record_failure(std::move(built).error(), pass.base_path, nullptr);
  if (built->deferred_by) return defer_mid_build(*built->deferred_by);
  hooks_.step(MaintenanceStep::kBaseBuilt);
  return swap(pass, std::move(built->base), built->size);
}

I2uPassResult ShadowPageI2uStore::swap(Pass& pass,
                                       std::shared_ptr<IuidBase> built,
                                       uint64_t built_size) {
  I2uStoreState& st = state_;
  const uint64_t next_generation = pass.generation + 1;
  const std::string delta_name = compaction_delta_name(pass.generation);
  const std::string delta_path = durable::path_join(dir_, delta_name);
  std::unique_lock lock(write_mu_, std::defer_lock);
  auto fail = [&](ShadowPageI2uError error) {
    if (lock.owns_lock()) lock.unlock();
    built.reset();
    return record_failure(std::move(error), pass.base_path, &delta_path);
  };

  // The new log is made, and caught up with the writes of the build,
  // before the lock: the lock then covers only the last few writes.
  (void)fs_.remove(delta_path);
  auto opened = open_delta_log(fs_, delta_path);
  if (!opened) return fail(std::move(opened).error());
  if (!opened->records.empty())
    return fail(ShadowPageI2uError::invariant(
        "freshly-created delta log unexpectedly contains records"));
  durable::RotatingLog& log = opened->log;
  hooks_.step(MaintenanceStep::kNewLogOpened);
  I2uDelta fresh;
  uint64_t replayed = 0;
  auto replay = [&](const std::vector<I2uRecord>& records) {
    return replay_synced(log, records, encode_i2u_record,
                         [&](const I2uRecord& r) {
                           fresh.apply(r);
                           ++replayed;
                         });
  };
  if (durable::LogStatus s = catch_up(write_mu_, st.tail, replay); !s.is_ok())
    return fail(ShadowPageI2uError::delta_log(s.message()));

  lock.lock();
  if (auto pinned = pins_->pin_blocking_fold(st.generation)) {
    st.tail.drop();
    const uint64_t offset = st.log->write_position();
    lock.unlock();
    built.reset();
    (void)fs_.remove(pass.base_path);
    (void)fs_.remove(delta_path);
    return record_deferral(
        debt_, kIntToUuidLabel,
        {DeferralPoint::kAtSwap, *pinned, pass.generation, 0, offset}, dir_);
  }
  if (durable::LogStatus s =
          replay(st.tail.take().value_or(std::vector<I2uRecord>()));
      !s.is_ok())
    return fail(ShadowPageI2uError::delta_log(s.message()));
  // Mints during the build raised the watermark; the new header must cover
  // every int handed out.
  if (auto ok = check_int_to_uuid_swap(*built, next_int_value()); !ok)
    return fail(std::move(ok).error());
  if (future_logs_deferred())
    (void)log.set_durability(durable::LogDurability::kDeferred);
  hooks_.step(MaintenanceStep::kTailReplayed);

  HeadDocument next =
      head_naming(st.head, pass.base_name, delta_name, next_generation);
  const HeadSwitchResult switched =
      switch_head(fs_, dir_, next, st.head, kIntToUuidLabel);
  if (switched.state == HeadSwitch::kUnchanged)
    return fail(ShadowPageI2uError::head_pointer(switched.error));
  hooks_.step(MaintenanceStep::kHeadWritten);

  // The head names the new files: from here on the new state is installed
  // whatever happens, so that no write goes to a log the head has left.
  const int64_t adjustment = live_adjustment_against(fresh, *built);
  {
    std::unique_lock install(read_mu_);
    st.base = std::move(built);
    st.delta = std::move(fresh);
    st.live_adjustment = adjustment;
  }
  reserved_bytes_.store(built_size, std::memory_order_release);
  std::unique_ptr<durable::RotatingLog> old_log = std::move(st.log);
  st.log = std::make_unique<durable::RotatingLog>(std::move(opened->log));
  const std::string old_base_path = durable::path_join(dir_, st.base_name);
  const std::string old_log_path = durable::path_join(dir_, st.delta_name);
  const uint64_t old_last_sequence = st.last_sequence;
  st.base_name = pass.base_name;
  st.delta_name = delta_name;
  st.head = std::move(next);
  st.generation = next_generation;
  generation_.store(next_generation, std::memory_order_release);
  const uint64_t delta_after = st.log->write_position();
  // Under the lock, so that a write right after the unlock narrates against
  // the reset debt.
  record_completion(debt_, delta_after);
  lock.unlock();
  hooks_.step(MaintenanceStep::kInstalled);

  // The old files serve no one now; retiring them (a rotation reads the
  // whole old log) needs no lock. After a head whose rename could not be
  // synced they stay, for the old head a power cut may bring back.
  if (switched.state == HeadSwitch::kSwitched)
    retire_old_files(kIntToUuidLabel, fs_, *old_log, old_last_sequence,
                     old_base_path, old_log_path, next_generation, hooks_);

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      hooks_.now() - pass.start);
  write_completion_line(kIntToUuidLabel, next_generation, elapsed,
                        pass.delta_before, delta_after, replayed, dir_);
  return MaintenanceOutcome(MaintenanceOutcome::Compacted{
      replayed, pass.delta_before, delta_after,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
              .count())});
}

durable::MaintenanceOutcome ShadowPageI2uStore::defer_mid_build(
    uint64_t min_pinned) {
  uint64_t offset;
  uint64_t generation;
  {
    std::lock_guard lock(write_mu_);
    state_.tail.drop();
    offset = state_.log->write_position();
    generation = state_.generation;
  }
  return record_deferral(
      debt_, kIntToUuidLabel,
      {DeferralPoint::kMidBuild, min_pinned, generation, 0, offset}, dir_);
}

ShadowPageI2uError ShadowPageI2uStore::record_failure(
    ShadowPageI2uError error, const std::string& base_path,
    const std::string* log_path) {
  {
    std::lock_guard lock(write_mu_);
    state_.tail.drop();
  }
  (void)fs_.remove(base_path);
  if (log_path != nullptr) (void)fs_.remove(*log_path);
  record_failure_in_debt(debt_, kIntToUuidLabel, error.message(),
                         hooks_.now_ms(), dir_);
  return error;
}

MaintenanceReport ShadowPageI2uStore::maintenance_report(bool force) {
  return measure_pass(kIntToUuidLabel, debt_, hooks_,
                      [&] { return maintain(force); });
}

MaintenanceStatus ShadowPageI2uStore::maintenance_status(
    std::chrono::system_clock::time_point now) const {
  MaintenanceStatus row = debt_status(debt_, kIntToUuidLabel, now);
  row.arena_reserved_bytes = reserved_bytes_value();
  const uint64_t next = next_int_value();
  row.arena_needed_bytes =
      next > (kMaxU64 - 4096) / 48 ? kMaxU64 : 4096 + 48 * next;
  return row;
}

}  // namespace tavrin::id_mapping
