/*
 * Supplies the guards, bookkeeping and closing steps of a store's maintenance pass. PassFlag
 * admits one pass at a time, and backing_off() tells whether an earlier failure still holds passes
 * back. The record functions write a pass's result into the shared MaintenanceDebt, from which
 * later passes, the status and the write brake work. For a newly built generation, head_naming()
 * composes the head, switch_head() installs it, and retire_old_files() comes last, because it
 * removes files that the previous head names.
 */
#include "durable/shadow_store/maintenance_pass.h"

#include <algorithm>
#include <bit>

#include "common/fatal.h"
#include "common/log.h"
#include "durable/pointer_file.h"

namespace tavrin::durable::shadow_store {
namespace {

using durable::MaintenanceOutcome;

// `whole` units plus `part` / `per_unit` of one, with up to three decimals.
std::string with_decimals(uint64_t whole, uint64_t part, uint64_t per_unit,
                          const char* unit) {
  std::string out = std::to_string(whole);
  // Thousandths, as three digits without trailing zeros.
  uint64_t millis = part * 1000 / per_unit;
  if (millis != 0) {
    // Digits are filled from the right so that leading zeros survive: 1050000 ns has 50
    // thousandths of a millisecond, giving "050" and then "1.05ms". The stripping loop must stop,
    // as a nonzero millis leaves at least one nonzero digit.
    std::string fraction(3, '0');
    for (int i = 2; i >= 0; --i, millis /= 10)
      fraction[i] = char('0' + millis % 10);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + unit;
}

}  // namespace

// The exchange succeeds for one caller while the flag is false; the others get acquired_ false and
// must not run a pass. Acquire order lets the winner see what the previous holder wrote before its
// release. The flag must outlive this object.
PassFlag::PassFlag(std::atomic<bool>& running) : running_(&running) {
  bool expected = false;
  acquired_ = running.compare_exchange_strong(expected, true,
                                              std::memory_order_acq_rel);
}

// A guard that lost the exchange leaves the flag alone; clearing it would let a second pass start
// beside the running one.
PassFlag::~PassFlag() {
  if (acquired_) running_->store(false, std::memory_order_release);
}

// Takes the failure count from before the current one: 0 gives 2 seconds, 1 gives 4, 2 gives 8, up
// to kMaxBackoffSeconds. Limiting the shift to 16 keeps it within the width of the type however
// long the streak.
uint64_t backoff_seconds(uint32_t failures_before) {
  const uint64_t doubled = uint64_t{2}
                           << std::min<uint32_t>(failures_before, 16);
  return std::min(doubled, kMaxBackoffSeconds);
}

// Returns nullopt when a pass may go ahead, which includes the exact deadline and the initial 0.
// Past that test the subtraction cannot wrap: a deadline of 10000 at time 7500 leaves 2500 ms.
std::optional<durable::MaintenanceOutcome> backing_off(
    const MaintenanceDebt& debt, uint64_t now_ms) {
  const uint64_t until = debt.backoff_until_ms.load(std::memory_order_acquire);
  if (until <= now_ms) return std::nullopt;
  return MaintenanceOutcome(MaintenanceOutcome::BackingOff{
      debt.consecutive_failures.load(std::memory_order_acquire),
      until - now_ms});
}

// Zero and negative durations print as "0ns", tested before the cast that would make a negative
// count huge. Larger ones use the biggest unit that fits and cut rather than round, so 1999999 ns
// is "1.999ms".
std::string format_duration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  if (count <= 0) return "0ns";
  const uint64_t ns = static_cast<uint64_t>(count);
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return with_decimals(ns / 1'000, ns % 1'000, 1'000, "µs");
  if (ns < 1'000'000'000)
    return with_decimals(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  return with_decimals(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000,
                       "s");
}

// Counts a pass that gave way to a pin. It leaves the failure streak and the backoff as they are,
// so deferrals never bring the latch closer.
durable::MaintenanceOutcome record_deferral(MaintenanceDebt& debt,
                                            std::string_view label,
                                            const Deferral& deferral,
                                            std::string_view store_dir) {
  const uint32_t passes =
      debt.deferred_passes.fetch_add(1, std::memory_order_acq_rel) + 1;
  debt.last_outcome.store(
      static_cast<uint8_t>(MaintenancePassOutcome::kDeferredPin),
      std::memory_order_release);
  // Logs passes 1, 2, 4, 8 and so on, so a pin held for long does not fill the log. The count
  // starts over once a pass fails or completes.
  if (std::has_single_bit(passes)) {
    std::string line(label);
    // Ends with the closing parenthesis that each case below opens.
    const std::string episode = "deferred pass " + std::to_string(passes) +
                                " of this episode; store " +
                                std::string(store_dir) + ")";
    switch (deferral.point) {
      case DeferralPoint::kByPin:
        line += " maintenance DEFERRED by pin (min_pinned=" +
                std::to_string(deferral.min_pinned) +
                " \u2264 generation=" + std::to_string(deferral.generation) +
                ", " + std::to_string(deferral.pinned_generations) +
                " pinned generation(s)); delta at " +
                std::to_string(deferral.delta_bytes) +
                " bytes \u2014 will retry after the pin drops (" + episode;
        break;
      case DeferralPoint::kMidBuild:
        line += " maintenance DEFERRED mid-build \u2014 a pin at generation " +
                std::to_string(deferral.min_pinned) +
                " arrived during the off-lock build; build aborted, debt "
                "retained (" +
                episode;
        break;
      case DeferralPoint::kAtSwap:
        line += " maintenance DEFERRED at swap \u2014 a pin at generation " +
                std::to_string(deferral.min_pinned) +
                " arrived during the off-lock build; built base discarded, "
                "debt retained (" +
                episode;
        break;
    }
    log_line(std::move(line));
  }
  return MaintenanceOutcome(MaintenanceOutcome::DeferredPin{
      deferral.min_pinned, deferral.delta_bytes});
}

// A failure ends the deferral episode, lengthens the streak and sets the next deadline. With 2
// earlier failures at now_ms 1000000, the streak becomes 3 and the 8-second backoff, if under the
// cap, ends at 1008000.
void record_failure_in_debt(MaintenanceDebt& debt, std::string_view label,
                            std::string_view error_text, uint64_t now_ms,
                            std::string_view store_dir) {
  debt.deferred_passes.store(0, std::memory_order_release);
  const uint32_t before =
      debt.consecutive_failures.load(std::memory_order_acquire);
  // Stays at the maximum instead of wrapping to 0, which would release the latch in the middle of
  // a streak.
  const uint32_t failures = before == UINT32_MAX ? before : before + 1;
  debt.consecutive_failures.store(failures, std::memory_order_release);
  // Uses the old count, so a first failure waits 2 seconds rather than 4.
  const uint64_t backoff = backoff_seconds(before);
  debt.backoff_until_ms.store(now_ms + backoff * 1000,
                              std::memory_order_release);
  debt.last_outcome.store(static_cast<uint8_t>(MaintenancePassOutcome::kFailed),
                          std::memory_order_release);
  std::string line = std::string(label) + " maintenance FAILED (" +
                     std::string(error_text) + ") \u2014 consecutive failure " +
                     std::to_string(failures) + ", next attempt after " +
                     format_duration(std::chrono::seconds(backoff)) +
                     " backoff";
  if (failures >= durable::kMaintenanceLatchFailures)
    line += "; LATCHED \u2014 the write brake engages at the debt ceiling";
  line += " (store " + std::string(store_dir) + ")";
  log_line(std::move(line));
}

// Clears the streak, the deadline and the deferral count, so the next failure gets the shortest
// wait again. Storing the shortened delta lets the status and the brake see the result without
// waiting for another append.
void record_completion(MaintenanceDebt& debt, uint64_t delta_after) {
  debt.consecutive_failures.store(0, std::memory_order_release);
  debt.backoff_until_ms.store(0, std::memory_order_release);
  debt.deferred_passes.store(0, std::memory_order_release);
  debt.narrated_multiple.store(debt_multiple(delta_after),
                               std::memory_order_release);
  debt.last_outcome.store(
      static_cast<uint8_t>(MaintenancePassOutcome::kCompleted),
      std::memory_order_release);
  debt.delta_bytes.store(delta_after, std::memory_order_release);
}

void write_completion_line(std::string_view label, uint64_t generation,
                           std::chrono::nanoseconds elapsed,
                           uint64_t delta_before, uint64_t delta_after,
                           uint64_t tail_records, std::string_view store_dir) {
  log_line(std::string(label) + " compaction COMPLETE \u2014 generation " +
           std::to_string(generation) + " in " + format_duration(elapsed) +
           ", " + std::to_string(delta_before) + " \u2192 " +
           std::to_string(delta_after) + " delta bytes, " +
           std::to_string(tail_records) +
           " concurrent write(s) replayed at swap (store " +
           std::string(store_dir) + ")");
}

// Starts from a copy so that entries other than these three carry over. Nothing is written here;
// switch_head() needs both the old and the new document to tell afterwards which one is on disk.
HeadDocument head_naming(const HeadDocument& current,
                         std::string_view base_name,
                         std::string_view delta_name, uint64_t generation) {
  HeadDocument next = current;
  next.insert_or_assign(std::string(kHeadKeyBase), std::string(base_name));
  next.insert_or_assign(std::string(kHeadKeyDelta), std::string(delta_name));
  next.insert_or_assign(std::string(kHeadKeyGeneration),
                        std::to_string(generation));
  return next;
}

// The result tells the caller which generation is in force. kUnchanged means the old log must go
// on taking writes; kSwitched and kNotDurable mean the new one must, the latter with the old files
// kept.
HeadSwitchResult switch_head(durable::FileSystem& fs, const std::string& dir,
                             const HeadDocument& next,
                             const HeadDocument& current,
                             std::string_view label) {
  const std::string path = durable::path_join(dir, std::string(kHeadFileName));
  const Status written = durable::PointerFile(path, next).write_atomic(fs);
  if (written.is_ok()) return {HeadSwitch::kSwitched, {}};

  // write_atomic fails either before its rename (the old head stands) or
  // after it (the new head is in place, its directory entry not synced).
  // Which one decides the log that later writes must go to.
  auto back = durable::PointerFile::read(fs, path);
  if (back && back->entries() == next) {
    // The head already has the new content, so just the directory sync is tried again; success
    // makes the switch as good as a clean one.
    if (fs.sync_dir(dir).is_ok()) return {HeadSwitch::kSwitched, {}};
    log_line(std::string(label) + " head of " + dir +
             " names the new generation but its rename could not be "
             "synced (" +
             written.message() +
             ") \u2014 the previous generation's files are kept");
    // After a crash the directory may still show the old head, so the files it names have to stay.
    return {HeadSwitch::kNotDurable, written.message()};
  }
  if (back && back->entries() == current)
    return {HeadSwitch::kUnchanged, written.message()};
  // Unreadable or unexpected: put the old head back, so that the files the
  // store goes on writing are the ones the head names.
  if (durable::PointerFile(path, current).write_atomic(fs).is_ok())
    return {HeadSwitch::kUnchanged, written.message()};
  // With neither head known to be in place, writes to either log could be missing after a reopen,
  // so the process ends instead of accepting them.
  fatal(std::string(label) + " head pointer of " + dir +
        " is in an unknown state after a failed switch (" + written.message() +
        ") and cannot be restored; writes could no longer be made durable");
}

// Belongs after a switch that returned kSwitched; any earlier, a crash could bring back a head
// whose files are gone. Failures here do not undo the new generation: a failed rotation is logged,
// and failed removals are ignored because they only leave unused files behind.
void retire_old_files(std::string_view label, durable::FileSystem& fs,
                      durable::RotatingLog& old_log, uint64_t last_sequence,
                      const std::string& old_base_path,
                      const std::string& old_log_path, uint64_t generation,
                      const MaintenanceHooks& hooks) {
  // The archive is kept only for a crash in this rotation: its growth room
  // goes back at once.
  auto rotated = old_log.commit_through(last_sequence, {},
                                        durable::ArchiveLength::kFramesOnly);
  if (!rotated)
    log_line(std::string(label) + " compaction: the old delta log " +
             old_log_path + " could not be rotated into its archive (" +
             rotated.error().message() + ") \u2014 kept in place; generation " +
             std::to_string(generation) + " is installed");
  hooks.step(MaintenanceStep::kOldLogRotated);
  (void)fs.remove(old_base_path);
  // Removed only once its frames have gone into the archive; after a failed rotation this file may
  // hold the only copy.
  if (rotated) (void)fs.remove(old_log_path);
  hooks.step(MaintenanceStep::kOldFilesRemoved);
}

}  // namespace tavrin::durable::shadow_store
