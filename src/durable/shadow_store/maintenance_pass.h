// What the maintenance passes of the two id stores share: the pass's
// single-flight flag, the backoff after failures and the latch, deferral to
// generation pins with its narration, the bookkeeping of a completed or
// failed pass in MaintenanceDebt, the switch of the head pointer file, the
// clocks and step hooks that tests replace, and the report row.
//
// A pass (ShadowPageMmapKv::maintain, ShadowPageI2uStore::maintain) runs:
//   admission under the store mutex (threshold, pins, snapshot, tail armed)
//   -> build of base-(G+1) without the mutex (uuid_to_int_compaction.h,
//      int_to_uuid_compaction.h)
//   -> swap under the mutex: new delta-(G+2).log with the tail replayed and
//      synced, head switched, new state installed at generation G + 1;
//   -> off the mutex: old delta log rotated into an archive, old files
//      removed.
// A pin at or below G defers the pass at admission, during the build or at
// the swap; a failure leaves the old state in place and backs off.
//
// Thread safety: the functions are safe on any thread; the debt fields are
// atomics, and the functions that update them run on the pass's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/result_objects.h"
#include "durable/file_system.h"
#include "durable/maintenance.h"
#include "durable/rotating_log.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "durable/shadow_store/store_head.h"
#include "durable/shadow_store/tail_buffer.h"

namespace tavrin::durable::shadow_store {

// Delta log bytes at which a latched store's write brake engages (8 x the
// threshold).
inline constexpr uint64_t kMaintenanceCeilingBytes =
    durable::kMaintenanceCeilingFactor * kMaintenanceThresholdBytes;
// The uuid_to_int build never runs longer than this, whatever the budget.
inline constexpr std::chrono::seconds kMaxBuildBudget{120};
// The longest backoff after a failed pass.
inline constexpr uint64_t kMaxBackoffSeconds = 300;

// Points of a pass where a test may act (take a pin, write, start a second
// pass, change the clock, or end the process to test crash safety).
enum class MaintenanceStep : uint8_t {
  kSnapshotTaken = 0,     // off-lock: admitted, tail armed, build not begun
  kMidBuildPinCheck = 1,  // off-lock: right before each pin check of a build
  kBaseBuilt = 2,         // off-lock: the new base is written and synced
  kNewLogOpened = 3,      // locked: the new delta log exists, still empty
  kTailReplayed = 4,      // locked: the tail is in the new log, synced
  kHeadWritten = 5,       // locked: the head names the new files
  kInstalled = 6,         // off-lock: the new state serves, debt reset
  kOldLogRotated = 7,     // off-lock: the old log's records are archived
  kOldFilesRemoved = 8,   // off-lock: the old base and log are unlinked
};

// The clock and step hooks of one store's passes. Empty members mean the
// system clock and no hook. Set only while no pass runs (tests).
struct MaintenanceHooks {
  std::shared_ptr<const Clock> clock;
  std::function<void(MaintenanceStep)> on_step;

  const Clock& clock_or_system() const {
    return clock ? *clock : *Clock::system();
  }
  // Wall milliseconds since the Unix epoch (0 before it): backoff deadlines.
  uint64_t now_ms() const { return clock_or_system().wall_ms(); }
  // Monotonic: the pass's start, the build budget and durations.
  std::chrono::nanoseconds now() const { return clock_or_system().monotonic(); }
  void step(MaintenanceStep step) const {
    if (on_step) on_step(step);
  }
};

// Whether an unforced pass runs at this delta log write offset (above the
// threshold; at most 8,388,608 bytes it is below).
inline bool over_maintenance_threshold(
    uint64_t delta_offset, uint64_t threshold = kMaintenanceThresholdBytes) {
  return delta_offset > threshold;
}

// The single-flight flag of one pass: acquired when `running` went from
// false to true; reset on destruction only then.
class PassFlag {
 public:
  explicit PassFlag(std::atomic<bool>& running);
  PassFlag(const PassFlag&) = delete;
  PassFlag& operator=(const PassFlag&) = delete;
  ~PassFlag();
  bool acquired() const { return acquired_; }

 private:
  std::atomic<bool>* running_;
  bool acquired_;
};

// The capacity of a snapshot mapped before the store's lock for a delta of
// `entries` entries: room for the writes that may come before the lock is
// taken (1/64 more, at least 4096).
inline uint64_t snapshot_room(uint64_t entries) {
  const uint64_t slack = std::max<uint64_t>(entries / 64, 4096);
  return entries > UINT64_MAX - slack ? entries : entries + slack;
}

// Seconds of backoff after a failure that follows `failures_before`
// consecutive ones: 2, 4, 8 ... 256, then 300.
uint64_t backoff_seconds(uint32_t failures_before);

// BackingOff (failures, remaining ms) while the backoff deadline lies after
// `now_ms`; nullopt once it has passed.
std::optional<durable::MaintenanceOutcome> backing_off(
    const MaintenanceDebt& debt, uint64_t now_ms);

// A readable duration with its unit: "0ns", "750µs", "12ms", "1.5s", "120s".
std::string format_duration(std::chrono::nanoseconds duration);

// Where a pin deferred a pass.
enum class DeferralPoint : uint8_t { kByPin, kMidBuild, kAtSwap };

struct Deferral {
  DeferralPoint point = DeferralPoint::kByPin;
  uint64_t min_pinned = 0;
  uint64_t generation = 0;          // by pin: the store's generation
  uint64_t pinned_generations = 0;  // by pin: distinct pinned generations
  uint64_t delta_bytes = 0;         // the delta log's write offset
};

// Counts a deferral in the episode, sets the last outcome to deferred-pin,
// writes the DEFERRED line when the episode's count is a power of two, and
// returns DeferredPin. The backoff and failure count stay as they are.
durable::MaintenanceOutcome record_deferral(MaintenanceDebt& debt,
                                            std::string_view label,
                                            const Deferral& deferral,
                                            std::string_view store_dir);

// The bookkeeping of a recorded failure (the store has already dropped its
// tail and removed the new files): ends the deferral episode, counts the
// failure, sets the backoff deadline from `now_ms`, sets the last outcome to
// failed and writes the FAILED line (LATCHED from the third failure on).
void record_failure_in_debt(MaintenanceDebt& debt, std::string_view label,
                            std::string_view error_text, uint64_t now_ms,
                            std::string_view store_dir);

// The reset after a completed pass: no failures, no backoff, a new
// deferral episode, outcome completed, delta_bytes = `delta_after` and the
// debt narration restarted from it (without a line).
void record_completion(MaintenanceDebt& debt, uint64_t delta_after);

// "[tavrin] <label> compaction COMPLETE — generation ..." to stderr.
void write_completion_line(std::string_view label, uint64_t generation,
                           std::chrono::nanoseconds elapsed,
                           uint64_t delta_before, uint64_t delta_after,
                           uint64_t tail_records, std::string_view store_dir);

// How a head switch ended.
enum class HeadSwitch : uint8_t {
  kSwitched,    // the head names the new files, durably
  kUnchanged,   // the head still names the old files; `error` says why
  kNotDurable,  // the head names the new files, but its rename could not
                // be synced: a power cut may bring the old head back
};
struct HeadSwitchResult {
  HeadSwitch state = HeadSwitch::kSwitched;
  std::string error;  // the pointer file's error text, when it failed
};

// `current` naming the files of a pass's generation: the base, the delta log
// and the generation replaced, every other key kept.
HeadDocument head_naming(const HeadDocument& current,
                         std::string_view base_name,
                         std::string_view delta_name, uint64_t generation);

// Appends `records` to a pass's new delta log as one batch (each encoded by
// `encode`, then handed to `apply` once appended) and syncs the batch, so
// that writes the old log held durably are durable in the new one before
// the head names it. A failed append syncs what went before and returns
// its status; the records after it are neither appended nor applied.
template <class Record, class Encode, class Apply>
durable::LogStatus replay_synced(durable::RotatingLog& log,
                                 const std::vector<Record>& records,
                                 Encode&& encode, Apply&& apply) {
  log.begin_batch();
  for (const Record& record : records) {
    const durable::LogStatus s = log.append_fixed_record(encode(record));
    if (!s.is_ok()) {
      (void)log.sync_dirty_range();
      return s;
    }
    apply(record);
  }
  return log.sync_dirty_range();
}

// Catches a pass's new delta log up with the writes of the build before the
// store's lock is taken: drains `tail` under `write_mu` and hands each chunk
// to `replay`, for at most four rounds and until a round finds fewer than
// 1024 writes, so that the swap under the lock replays the last few only.
// Returns the first failed replay's status.
template <class Record, class Replay>
durable::LogStatus catch_up(Mutex& write_mu, TailBuffer<Record>& tail,
                            Replay&& replay) {
  constexpr int kRounds = 4;
  constexpr size_t kEnough = 1024;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Record> chunk;
    {
      MutexLock drain(&write_mu);
      chunk = tail.drain();
    }
    if (durable::LogStatus s = replay(chunk); !s.is_ok()) return s;
    if (chunk.size() < kEnough) break;
  }
  return durable::log_ok();
}

// Replaces "head" in `dir` with `next` (write_atomic). When that reports a
// failure, the head is read back to learn which side of the rename it
// failed on; a head that cannot be read is written back to `current`. When
// neither can be done the store's files are in an unknown state and the
// process ends (fatal): writes can no longer be made durable.
HeadSwitchResult switch_head(durable::FileSystem& fs, const std::string& dir,
                             const HeadDocument& next,
                             const HeadDocument& current,
                             std::string_view label);

// After an installed swap: commits the old delta log through
// `last_sequence` (every record goes to its archive, beside it), then
// removes the old base and, once archived, the old log. Failures only warn
// (the old log then stays in place as its own record). Runs without the
// store's lock: nothing reads or writes the old files any more.
void retire_old_files(std::string_view label, durable::FileSystem& fs,
                      durable::RotatingLog& old_log, uint64_t last_sequence,
                      const std::string& old_base_path,
                      const std::string& old_log_path, uint64_t generation,
                      const MaintenanceHooks& hooks);

// One report row of a store's pass: the debt gauge before, the pass timed
// on `hooks`' monotonic clock, the gauge after. `pass` returns a
// Result<MaintenanceOutcome, E> whose error becomes a "failed" row with
// its message().
template <class Pass>
MaintenanceReport measure_pass(std::string_view label,
                               const MaintenanceDebt& debt,
                               const MaintenanceHooks& hooks, Pass&& pass) {
  const uint64_t before = debt.delta_bytes.load(std::memory_order_acquire);
  const auto start = hooks.now();
  auto result = pass();
  const auto duration = hooks.now() - start;
  const uint64_t after = debt.delta_bytes.load(std::memory_order_acquire);
  durable::MaintenanceOutcome outcome =
      result.is_ok()
          ? std::move(*result)
          : durable::MaintenanceOutcome(
                durable::MaintenanceOutcome::Failed{result.error().message()});
  return durable::make_maintenance_report(
      std::string(label), std::move(outcome), before, after,
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

}  // namespace tavrin::durable::shadow_store
