// ShadowStore: the shadow-page store that the id stores (and the next stores
// of the same shape) are built on. A store directory holds
//
//   head              pointer file: base, delta, current_generation
//                     (store_head.h), plus any keys a store adds
//   base-G.<ext>      the immutable base file of generation G
//   delta-(G+1).log   the rotating delta log of every write since, with up
//                     to 4 archives
//
// A read asks the in-memory delta first and the base second; a write appends
// one record to the delta log and then applies it to the delta. A
// maintenance pass folds the delta into base-(G+1) off the lock and swaps it
// in with a new delta-(G+2).log.
//
// What lives here, once for every store: the state both locks guard, the
// open (head with its checks and the refusal of store files without a
// head, the base's existence probe and the generation-0 quarantine of a torn
// base, the refusal of a lost delta log, the replay), the pins, the
// durability controls, the maintenance pass (admission -> off-lock build ->
// catch-up -> swap -> retire, with backoff, latch, pin deferral; the write
// brake reads the same debt, debt_status.h) and the frame of the arena trim.
// What a store adds is a codec of static facts and a few member hooks,
// resolved at compile time (no virtual call per record):
//
//   struct Codec : CodecTypes<Base, Delta, Record, Built, Error[, State]> {
//     // Built: a pass's new base (`base`, `deferred_by`, reserved_bytes());
//     // Error: a StoreError (store_error.h) whose BaseError has static
//     // invalid_file(text) and torn_at_open(class, text), and torn_class()
//     // (empty when not torn); State: ShadowState or one derived.
//     static constexpr StoreFacts kFacts;  // names, threshold, texts
//     static durable::FixedRecord encode(const Record&);
//     static void snapshot(const Delta&, FlatSnapshot&);  // one per entry
//   };
//   Record has `sequence`; Delta has apply(const Record&), size(),
//   reserve(n) and is movable (a swap installs a fresh one).
//   (a pass's build is a callable handed to run_pass)
//
//   Store hooks (the derived class; ShadowStore is its friend):
//     Record decode_record(const durable::FixedRecord&) const;
//     // The optional hooks below are found by name (keep them public).
//     // Optional: at open, once the head is read or started, before the
//     // base is looked at (the store's own head keys).
//     Result<std::monostate, Error> head_loaded();
//     // Optional: sets the store's own keys in a head about to be written
//     // for `generation` (a fresh head: 0; a swap: G + 1). Under write_mu_.
//     void head_keys_locked(HeadDocument&, uint64_t generation);
//     // Optional: a pass was admitted and its snapshot taken (write_mu_).
//     void pass_admitted_locked();
//     Result<std::monostate, Error> base_opened();   // at open, base set
//     void record_replayed(const Record&);           // at open, per record
//     Result<std::monostate, Error> check_swap(Built&);  // locked
//     void installed_locked();  // both locks, after a swap's install
//     // The arena trim's base row and reserved bytes (both locks).
//     uint64_t base_bytes_locked() const;
//     ArenaTrimReport trim_base_locked(const TrimRow&);
//     uint64_t reserved_after_trim_locked(uint64_t before) const;
//
// A base+delta+history store with another head key (a folded-through
// generation, say) keeps it in `head`: every switch copies the keys it does
// not name (head_naming), and head_keys_locked() sets the store's own.
//
// Thread safety: two locks, always taken in this order, form the store's
// mutex. write_mu_ serialises writers and guards the delta log, the
// sequence counter, the tail buffer, the head document, the file names and
// the generation; read_mu_ (shared for readers) guards the base and the
// delta. Whoever replaces the base or the delta holds both, read_mu_
// exclusively only for the install itself. The generation mirror, reserved
// bytes, the future-logs flag and the debt are atomics read without a
// lock; the pin tracker's lock is innermost.
//
// Durability: after open the delta log is at-ack (a write returns once its
// record is synced); set_durability(kDeferred) makes writes return once the
// record is in the page cache, until flush_pending() or a switch back. An
// acknowledged write survives a crash: the next open replays the delta log
// on top of the base. Dropping a store unmaps and closes its files without
// a sync.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/log_archive.h"
#include "durable/log_trim.h"
#include "durable/maintenance.h"
#include "durable/rotating_log.h"
#include "durable/shadow_store/debt_status.h"
#include "durable/shadow_store/flat_snapshot.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "durable/shadow_store/maintenance_pass.h"
#include "durable/shadow_store/pass_build.h"
#include "durable/shadow_store/read_mostly_mutex.h"
#include "durable/shadow_store/store_files.h"
#include "durable/shadow_store/store_head.h"
#include "durable/shadow_store/store_trim.h"
#include "durable/shadow_store/tail_buffer.h"

namespace tavrin::durable::shadow_store {

// Everything the store's two locks guard.
template <class Base, class Delta, class Record>
struct ShadowState {
  // Guarded by write_mu_.
  HeadDocument head;       // as read or written at open, then at each swap
  std::string base_name;   // the head's "base"
  std::string delta_name;  // the head's "delta"
  std::unique_ptr<durable::RotatingLog> log;
  uint64_t last_sequence = 0;  // of the newest record made or replayed
  uint64_t generation = 0;     // mirrored in current_generation()
  TailBuffer<Record> tail;     // armed only while a pass builds

  // Read under read_mu_ (shared) or write_mu_; changed under both.
  std::shared_ptr<Base> base;
  Delta delta;
};

// The texts of an open refusal that names the way out.
inline constexpr std::string_view kHealRoute =
    "heal route: quarantine the store directory aside and reopen \u2014 the "
    "empty mapper engages the coordinated rebuild from canonical "
    "(LOST-MAPPER / canonical-coverage guards).";

// A store's names and the texts of its open refusals. The texts are
// templates in which "{path}", "{generation}", "{dir}", "{names}", "{key}"
// and "{name}" stand for the values a refusal gives, and "{heal}" for
// `heal_route`.
struct StoreFacts {
  std::string_view label;           // "uuid_to_int": rows, lines, the debt
  std::string_view base_extension;  // "mkv": base-G.mkv
  durable::LogUse log_use;          // the delta log's kind
  uint64_t threshold_bytes;         // delta bytes above which a pass is owed
  // A base missing at a generation above 0 ({path}, {generation}): the
  // base layer's InvalidFile.
  std::string_view missing_base;
  // Store files without a head ({dir}; {names}: the first three, sorted,
  // then `more_names` when there are more).
  std::string_view headless;
  std::string_view more_names;
  // A head naming something other than a file of the directory ({key}:
  // base or delta, {name}: quoted, {dir}).
  std::string_view foreign_name;
  // Whether the head's names are taken only in the store's own forms
  // ("base-<digits>.<ext>", "delta-<digits>.log") and only when they are
  // not symbolic links (or anything but a regular file); other names are
  // refused with `foreign_name`.
  bool own_names_only = false;
  // The way out that refusals of unknowable loss name.
  std::string_view heal_route = kHealRoute;
};

// `text` with each "{name}" of `values` replaced by its value.
std::string fill_text(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        values);

// Whether a delta can be told that a record's apply() comes soon
// (prefetch_record), so that a replay hints the table ahead.
template <class Delta, class Record>
inline constexpr bool kHintsRecords =
    requires(const Delta& delta, const Record& record) {
      delta.prefetch_record(record);
    };

// Whether a delta takes a whole replay at once (apply_replayed), leaving
// the state that apply() of each record in turn leaves; a replay then
// decodes the records on the shared pool and hands them over in one list.
template <class Delta, class Record>
inline constexpr bool kAppliesReplays =
    requires(Delta& delta, std::span<const Record> records) {
      delta.apply_replayed(records);
    };

// The types a codec names, in one line: struct Codec : CodecTypes<...> {}.
template <class BaseT, class DeltaT, class RecordT, class BuiltT, class ErrorT,
          class StateT = ShadowState<BaseT, DeltaT, RecordT>>
struct CodecTypes {
  using Base = BaseT;
  using Delta = DeltaT;
  using Record = RecordT;
  using Built = BuiltT;  // has `base` and `deferred_by`
  using Error = ErrorT;
  using State = StateT;
};

// The arena trim's base row, as far as the package decides it.
struct TrimRow {
  std::string label;
  std::string path;      // the base file
  std::string row_path;  // as the row shows it
  uint64_t current = 0;  // the bytes the base reserves now
};

// "existence probe FAULTED for <path> (...)": an I/O status.
Status probe_fault_status(const std::string& path, const Status& cause);

// Whether `name` is one a store with a head creates: "base-<n>.<ext>" (its
// own extension), "delta-<n>.log" or an archive "delta-<n>.log.<q>.archive".
// Quarantined and temporary files do not count.
bool is_store_file_name(std::string_view name,
                        std::string_view base_extension);

// A name the head may give: one entry of the store directory.
bool is_plain_file_name(std::string_view name);

// Whether `name` is the store's own form for the head's `key`:
// "base-<digits>.<ext>" for "base", "delta-<digits>.log" for "delta".
bool is_own_head_name(std::string_view key, std::string_view name,
                      std::string_view base_extension);

// The "[tavrin] <label> base store <path> is TORN at open ..." line.
void write_torn_base_healed_line(std::string_view label,
                                 const std::string& path,
                                 std::string_view torn_class,
                                 std::string_view detail,
                                 const std::string& moved_to);

// What a store's open recovered, for the owner's stats: "<store> delta log:
// N torn tail byte(s) dropped, N record(s) recovered from archives, N
// unreadable archive(s)", then ", live log recreated" and ", torn base
// quarantined to <path>" when they happened; nullopt when the open was clean.
std::optional<std::string> open_recovery_text(std::string_view store,
                                              const LogOpenReport& report,
                                              std::string_view quarantined);

// The torn-base refusal at a generation above 0 (after the base's own text).
std::string torn_compacted_base_text(std::string_view detail,
                                     const std::string& path,
                                     uint64_t generation,
                                     std::string_view heal_route = kHealRoute);

// Writes of a store made in steps, for a caller that syncs this store's log
// beside another store's or for several writers at once: records kept
// under the store's writer lock (held here until the writes are applied or
// dropped), then appended to the log and synced together, then applied.
// Dropping it unsynced or unapplied leaves the store as failed writes do.
// `Extra`: what the store keeps beside each record for applying it.
template <class Store, class Record, class Extra = bool>
class StagedWrites {
 public:
  // Whether the sync will make one (an at-ack log).
  bool syncs() const { return syncs_; }

 private:
  friend Store;
  template <class, class>
  friend class ShadowStore;
  // Moves with the staged writes, so the analysis cannot follow it.
  std::unique_lock<Mutex> lock_;
  std::vector<Record> records_;
  std::vector<Extra> extra_;
  bool syncs_ = false;
};

template <class Store, class Codec>
class ShadowStore {
 public:
  using Base = typename Codec::Base;
  using Delta = typename Codec::Delta;
  using Record = typename Codec::Record;
  using Built = typename Codec::Built;
  using Error = typename Codec::Error;
  using BaseError = typename Error::BaseError;
  using State = typename Codec::State;  // a ShadowState, maybe extended
  using StoreStatus = Result<std::monostate, Error>;
  template <class T>
  using StoreResult = Result<T, Error>;

  ShadowStore(const ShadowStore&) = delete;
  ShadowStore& operator=(const ShadowStore&) = delete;

  // ---- Pins.

  // Pins `generation`; Invariant "pin: requested generation <g> > current
  // generation <c> ..." above the current one. Checked and taken under
  // write_mu_, so that no pin lands on a generation a running swap retires.
  StoreResult<durable::PinGuard> pin(uint64_t generation) {
    MutexLock lock(&write_mu_);
    auto guard =
        durable::pin_at_generation(*pins_, generation, state_.generation);
    if (!guard) return Error::invariant(guard.error().message());
    return std::move(*guard);
  }

  // ---- Durability of the delta log.

  // Switches the current log (a switch to at-ack syncs what is pending),
  // then, still under the lock, the mode of delta logs created later.
  // DeltaLog when that sync fails: both keep their old mode.
  StoreStatus set_durability(durable::LogDurability mode) {
    MutexLock lock(&write_mu_);
    const durable::LogStatus s = state_.log->set_durability(mode);
    if (!s.is_ok()) return Error::delta_log(s.error().message());
    // Under the lock a swap creates the next log with, and only after the
    // switch succeeded: a failure leaves both modes as they were.
    future_logs_deferred_.store(mode == durable::LogDurability::kDeferred,
                                std::memory_order_release);
    return std::monostate{};
  }
  durable::LogDurability durability() const {
    MutexLock lock(&write_mu_);
    return state_.log->durability();
  }
  // Whether logs created later start deferred.
  bool future_logs_deferred() const {
    return future_logs_deferred_.load(std::memory_order_acquire);
  }
  // Syncs what deferred appends left pending: the syncs made (0 when
  // nothing was pending). A failure keeps the range; the log error's
  // detail() is the system's text.
  Result<uint32_t, durable::RotatingLogError> flush_pending() {
    MutexLock lock(&write_mu_);
    return state_.log->flush_pending();
  }
  // Whether the log holds deferred records that flush_pending() would sync
  // (a hint: writers may add some right after).
  bool flush_owed() const {
    MutexLock lock(&write_mu_);
    return state_.log->pending_start().has_value();
  }

  // ---- Facts.

  const std::string& dir() const { return dir_; }
  durable::FileSystem& file_system() const { return *fs_; }
  // The current generation; readable without the lock.
  uint64_t current_generation() const {
    return generation_mirror_.load(std::memory_order_acquire);
  }
  // Bytes the base reserves (set at open, by a swap and by the trim).
  std::atomic<uint64_t>& reserved_bytes() { return reserved_bytes_; }
  uint64_t reserved_bytes_value() const {
    return reserved_bytes_.load(std::memory_order_acquire);
  }
  // The delta log's write offset as last recorded (the debt gauge).
  uint64_t delta_bytes() const {
    return debt_.delta_bytes.load(std::memory_order_acquire);
  }
  MaintenanceDebt& debt() { return debt_; }
  const MaintenanceDebt& debt() const { return debt_; }
  const std::shared_ptr<durable::GenerationPinTracker>& pin_tracker() const {
    return pins_;
  }
  // Entries of the delta (tombstones included).
  uint64_t delta_entry_count() const {
    ReaderLock lock(&read_mu_);
    return state_.delta.size();
  }
  // The sequence number of the last write made (or replayed).
  uint64_t last_sequence() const {
    MutexLock lock(&write_mu_);
    return state_.last_sequence;
  }
  // What the delta log's open found (torn tail, archives).
  durable::LogOpenReport delta_log_report() const {
    MutexLock lock(&write_mu_);
    return state_.log->open_report();
  }
  // Where the open moved a torn generation-0 base aside; empty when it did
  // not. Set during open, before the store is shared.
  const std::string& quarantined_base() const { return quarantined_base_; }
  // open_recovery_text of this store's open, the text naming it `store`.
  std::optional<std::string> open_recovery(std::string_view store) const {
    return open_recovery_text(store, delta_log_report(), quarantined_base_);
  }
  // Replaces the clocks and step hooks of later passes. Tests only; call
  // while no pass runs.
  void set_maintenance_hooks_for_testing(MaintenanceHooks hooks) {
    hooks_ = std::move(hooks);
  }

  // ---- Arena trim.

  // The base's row (refused while a pin is held or a build holds the base,
  // else the store's own cut), then the delta log's and its archives' rows
  // (trim_delta_log_rows); then the reserved bytes. Holds both locks for
  // the whole call. Never fails.
  void trim_arenas(std::vector<ArenaTrimReport>* rows) {
    MutexLock write_lock(&write_mu_);
    WriterLock read_lock(&read_mu_);
    TrimRow row;
    row.label = std::string(Codec::kFacts.label);
    row.path = durable::path_join(dir_, state_.base_name);
    row.row_path = durable::trim_row_path(row.path);
    row.current = store().base_bytes_locked();
    if (auto pinned = pins_->min_pinned())
      rows->push_back(ArenaTrimReport::refused(
          row.label, row.row_path, pinned_base_refusal(*pinned), row.current));
    else if (state_.base.use_count() > 1)
      rows->push_back(ArenaTrimReport::refused(
          row.label, row.row_path, std::string(kBuildHoldsBaseRefusal),
          row.current));
    else
      rows->push_back(store().trim_base_locked(row));
    trim_delta_log_rows(*fs_, *state_.log, Codec::kFacts.label, rows);
    reserved_bytes_.store(store().reserved_after_trim_locked(row.current),
                          std::memory_order_release);
  }

 protected:
  ShadowStore(durable::FileSystem& fs, std::string dir)
      : fs_(&fs),
        dir_(std::move(dir)),
        pins_(durable::GenerationPinTracker::create()) {
    debt_.threshold_bytes = Codec::kFacts.threshold_bytes;
  }
  ~ShadowStore() = default;

  Store& store() { return static_cast<Store&>(*this); }
  const Store& store() const { return static_cast<const Store&>(*this); }

  // ---- Open.

  // Creates the directory, reads or starts the head, opens the base (or
  // creates it with `create_base(path)`, a Result<std::shared_ptr<Base>,
  // BaseError>; opens it with `open_base(path)`), calls base_opened(),
  // opens the delta log and replays it through record_replayed(), and
  // narrates a debt owed at open.
  template <class OpenBase, class CreateBase>
  StoreStatus open_files(OpenBase&& open_base, CreateBase&& create_base) {
    if (Status s = fs_->create_dir(dir_, /*parents=*/true); !s.is_ok())
      return Error::io(s);
    if (auto s = load_or_start_head(); !s) return std::move(s).error();
    if constexpr (requires(Store& s) { s.head_loaded(); }) {
      if (auto s = store().head_loaded(); !s) return std::move(s).error();
    }
    const std::string base_path = durable::path_join(dir_, state_.base_name);
    auto base = open_or_heal_base(base_path, open_base, create_base);
    if (!base) return std::move(base).error();
    state_.base = std::move(*base);
    if (auto s = store().base_opened(); !s) return std::move(s).error();
    return open_delta();
  }

  // Opens (creating when missing, at 1 MiB) the delta log at `path` in the
  // at-ack mode: deletes a leftover ".rotate-tmp", keeps the newest 4
  // archives, stops the scan at the first bad frame (the rest is a torn
  // tail that appends overwrite). Its records above the committed point
  // (live and recovered from archives) come back in ascending sequence.
  StoreResult<std::unique_ptr<durable::RotatingLog>> open_delta_log(
      const std::string& path, std::vector<Record>* records) const {
    auto opened = durable::RotatingLog::open_fixed_log(*fs_, path,
                                                       Codec::kFacts.log_use);
    if (!opened) return Error::delta_log(opened.error().message());
    records->reserve(opened->records.size());
    for (const durable::FixedRecord& fixed : opened->records)
      records->push_back(store().decode_record(fixed));
    return std::make_unique<durable::RotatingLog>(std::move(opened->log));
  }

  // ---- Writes.

  // The next sequence number, or nullopt once they are exhausted (a
  // replayed record numbered 2^64 - 1: wrapping to 0 would number a write
  // at or below every committed point). REQUIRES: write_mu_.
  std::optional<uint64_t> next_sequence() {
    if (state_.last_sequence == UINT64_MAX) return std::nullopt;
    return ++state_.last_sequence;
  }

  // Staged writes (StagedWrites): the writer lock taken for them.
  template <class Extra = bool>
  StagedWrites<Store, Record, Extra> start_staging() {
    StagedWrites<Store, Record, Extra> staged;
    staged.lock_ = std::unique_lock(write_mu_);
    return staged;
  }
  // Keeps `record`, with `extra`, for sync_staged_records(), which appends
  // the staged records to the log together, and for
  // apply_staged_records(). The log is not touched, so this cannot fail.
  // REQUIRES: write_mu_ (held by `staged`, or by the caller).
  template <class Extra>
  void stage_record(StagedWrites<Store, Record, Extra>& staged,
                    const Record& record, Extra extra = {}) {
    staged.records_.push_back(record);
    staged.extra_.push_back(std::move(extra));
    staged.syncs_ = state_.log->appends_sync();
  }
  // Appends the staged records to the log in one batch (one write for a
  // long run) and syncs them together as the log's mode says, counted as
  // their appends one by one; a failure of either takes them all back out
  // of the log, as a single write's would. REQUIRES: write_mu_.
  template <class Extra>
  durable::LogStatus sync_staged_records(
      const StagedWrites<Store, Record, Extra>& staged) {
    durable::RotatingLog& log = *state_.log;
    encoded_.clear();
    for (const Record& record : staged.records_)
      encoded_.push_back(Codec::encode(record));
    log.begin_batch();
    if (durable::LogStatus s = log.append_fixed_records(encoded_);
        !s.is_ok()) {
      (void)log.sync_dirty_range();  // closes the batch, empty: no I/O
      return s;
    }
    return log.sync_batch_as_appends();
  }
  // Applies the staged records in order: to the delta under read_mu_ (with
  // `also(record, extra)` for the store's own counters), then into a
  // running pass's tail; narrates the debt and releases the writer lock.
  template <class Extra, class Also>
  void apply_staged_records(StagedWrites<Store, Record, Extra> staged,
                            Also&& also) {
    {
      WriterLock lock(&read_mu_);
      // A batch's keys land far apart in a large delta: their slots are
      // asked for some records ahead.
      constexpr size_t kAhead = 8;
      const size_t n = staged.records_.size();
      if constexpr (kHintsRecords<Delta, Record>)
        for (size_t i = 0; i < std::min(n, kAhead); ++i)
          state_.delta.prefetch_record(staged.records_[i]);
      for (size_t i = 0; i < n; ++i) {
        if constexpr (kHintsRecords<Delta, Record>)
          if (i + kAhead < n)
            state_.delta.prefetch_record(staged.records_[i + kAhead]);
        state_.delta.apply(staged.records_[i]);
        also(staged.records_[i], staged.extra_[i]);
      }
    }
    for (const Record& record : staged.records_) state_.tail.capture(record);
    narrate_debt(debt_, state_.log->write_position(), Codec::kFacts.label,
                 dir_);
  }
  // One write: staged, synced and applied under the caller's write_mu_.
  template <class Extra, class Also>
  durable::LogStatus write_record(const Record& record, Extra extra,
                                  Also&& also) {
    StagedWrites<Store, Record, Extra> staged;
    stage_record(staged, record, std::move(extra));
    if (auto s = sync_staged_records(staged); !s.is_ok()) return s;
    apply_staged_records(std::move(staged), also);
    return durable::log_ok();
  }

  // ---- Maintenance.

  // One maintenance pass: folds the delta into base-(G+1), built by
  // `build` without the locks, and swaps it in with a new delta-(G+2).log
  // that holds the writes made during the build; the generation becomes
  // G + 1. Outcomes: AlreadyRunning (another pass of this store runs),
  // BackingOff (unforced, after a failure), BelowThreshold (unforced, delta
  // log at most the threshold), DeferredPin (a pin at or below G, at admission,
  // during the build or at the swap; forced or not), Compacted. Errors:
  // Invariant "generation counter overflow" and Io (the snapshot cannot be
  // mapped), neither recorded as a failure; every build error, the store's
  // check_swap() and DeltaLog / Invariant / HeadPointer errors of the swap
  // before the head names the new files, each recorded (backoff, latch) with
  // the new files removed and the old state serving on. Once the head names
  // the new files the new state is installed whatever follows (a failed
  // rotation or removal of the old files only warns).
  //
  // Durability: the new base and the new log (with the tail) are synced
  // before the head names them, and the head's rename is synced before the
  // old files go. Writes go on during the build; the locks are held at
  // admission and at the swap only (read_mu_ only for the install).
  // `build(const PassBuild<Base>&)` builds the new base off-lock: a
  // StoreResult<Built> (a Built with deferred_by set when a pin stopped it).
  template <class Build>
  StoreResult<durable::MaintenanceOutcome> run_pass(bool force, Build&& build);

  // The status row of this store (the arena fields for the caller).
  // The status row of this store at its hooks' wall time.
  MaintenanceStatus debt_row() const {
    MaintenanceStatus row = debt_status(debt_, Codec::kFacts.label,
                                        hooks_.clock_or_system().wall());
    row.arena_reserved_bytes = reserved_bytes_value();
    return row;
  }

  MaintenanceHooks& hooks() { return hooks_; }

  durable::FileSystem* fs_;
  const std::string dir_;
  mutable Mutex write_mu_ TAVRIN_ACQUIRED_BEFORE(read_mu_);
  // sync_staged_records' encoded records, kept between syncs.
  std::vector<durable::FixedRecord> encoded_;  // under write_mu_
  mutable ReadMostlyMutex read_mu_;
  State state_;
  std::atomic<uint64_t> generation_mirror_{0};
  std::atomic<uint64_t> reserved_bytes_{0};
  std::atomic<bool> future_logs_deferred_{false};
  MaintenanceDebt debt_;
  const std::shared_ptr<durable::GenerationPinTracker> pins_;
  MaintenanceHooks hooks_;
  std::string quarantined_base_;

 private:
  struct Pass {
    std::chrono::nanoseconds start{0};  // monotonic
    FlatSnapshot snapshot;
    std::shared_ptr<Base> old_base;
    uint64_t generation = 0;  // G, the generation being folded
    uint64_t delta_before = 0;
    std::string base_name;  // base-(G+1).<ext>
    std::string base_path;
  };

  void set_generation(uint64_t generation) {
    state_.generation = generation;
    generation_mirror_.store(generation, std::memory_order_release);
  }

  // The store's own keys of a head about to be written. REQUIRES: write_mu_.
  void fill_head_keys(HeadDocument& head, uint64_t generation) {
    if constexpr (requires(Store& s) { s.head_keys_locked(head, generation); })
      store().head_keys_locked(head, generation);
  }

  // A head name in the store's own form, naming no symbolic link.
  StoreStatus check_own_name(std::string_view key, const std::string& name);

  StoreStatus load_or_start_head();
  template <class OpenBase, class CreateBase>
  StoreResult<std::shared_ptr<Base>> open_or_heal_base(
      const std::string& path, OpenBase& open_base, CreateBase& create_base);
  StoreStatus open_delta();
  // Installs the replayed log; `last`: the newest sequence replayed.
  StoreStatus opened_delta(durable::RotatingLog log, uint64_t last);

  StoreResult<durable::MaintenanceOutcome> swap(Pass& pass, Built built);
  // Drops the tail, removes the new files, records the failure in the debt
  // and returns `error`.
  Error record_failure(Error error, const std::string& base_path,
                       const std::string* log_path);
  // Defers a pass that got past admission: drops the tail, reads the delta
  // log's write offset and records the deferral.
  durable::MaintenanceOutcome defer_after_admission(DeferralPoint point,
                                                    uint64_t min_pinned);
};

// ---- Open ----------------------------------------------------------------

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::load_or_start_head() -> StoreStatus {
  auto loaded = read_head(*fs_, dir_);
  if (!loaded) return Error::head_pointer(loaded.error().message());

  if (loaded->has_value() && (**loaded).contains(kHeadKeyBase)) {
    state_.head = std::move(**loaded);
    const HeadDocument& head = state_.head;
    auto delta = head.find(kHeadKeyDelta);
    if (delta == head.end())
      return Error::invariant("head names a base but no delta");
    auto generation = head.find(kHeadKeyGeneration);
    std::optional<uint64_t> parsed;
    if (generation != head.end()) parsed = parse_generation(generation->second);
    if (!parsed)
      return Error::invariant("head missing or unparseable current_generation");
    state_.base_name = head.find(kHeadKeyBase)->second;
    state_.delta_name = delta->second;
    for (const auto& [key, name] :
         {std::pair{kHeadKeyBase, &state_.base_name},
          std::pair{kHeadKeyDelta, &state_.delta_name}}) {
      if (!is_plain_file_name(*name))
        return Error::invariant(fill_text(
            Codec::kFacts.foreign_name,
            {{"key", key}, {"name", debug_quote(*name)}, {"dir", dir_}}));
      if constexpr (Codec::kFacts.own_names_only) {
        if (auto s = check_own_name(key, *name); !s)
          return std::move(s).error();
      }
    }
    set_generation(*parsed);
    return std::monostate{};
  }

  // A store writes its head before any other file, so files without a head
  // are no power-cut leftover: starting afresh would hide what they hold.
  auto entries = fs_->list_dir(dir_);
  if (!entries) return Error::io(entries.error());
  std::vector<std::string> found;
  for (std::string& name : *entries)
    if (is_store_file_name(name, Codec::kFacts.base_extension))
      found.push_back(std::move(name));
  if (!found.empty()) {
    std::sort(found.begin(), found.end());
    std::string names;
    for (size_t i = 0; i < found.size() && i < 3; ++i)
      names += (i ? ", " : "") + found[i];
    if (found.size() > 3) names += Codec::kFacts.more_names;
    return Error::invariant(fill_text(Codec::kFacts.headless,
                                      {{"dir", dir_},
                                       {"names", names},
                                       {"heal", Codec::kFacts.heal_route}}));
  }

  if (loaded->has_value()) state_.head = std::move(**loaded);  // keys stay
  state_.base_name = new_store_base_name(Codec::kFacts.base_extension);
  state_.delta_name = new_store_delta_name();
  state_.head.insert_or_assign(std::string(kHeadKeyBase), state_.base_name);
  state_.head.insert_or_assign(std::string(kHeadKeyDelta), state_.delta_name);
  set_generation_zero(state_.head);
  fill_head_keys(state_.head, 0);
  durable::PointerFile file(
      durable::path_join(dir_, std::string(kHeadFileName)), state_.head);
  if (Status s = file.write_atomic(*fs_); !s.is_ok())
    return Error::head_pointer(s.message());
  set_generation(0);
  return std::monostate{};
}

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::check_own_name(std::string_view key,
                                               const std::string& name)
    -> StoreStatus {
  auto refuse = [&] {
    return Error::invariant(fill_text(
        Codec::kFacts.foreign_name,
        {{"key", key}, {"name", debug_quote(name)}, {"dir", dir_}}));
  };
  if (!is_own_head_name(key, name, Codec::kFacts.base_extension))
    return refuse();
  // A link would take the store's reads and writes out of its directory.
  const std::string path = durable::path_join(dir_, name);
  auto probe = fs_->lstat(path);
  if (!probe) return Error::io(probe_fault_status(path, probe.error()));
  if (probe->exists && !probe->is_regular) return refuse();
  return std::monostate{};
}

template <class Store, class Codec>
template <class OpenBase, class CreateBase>
auto ShadowStore<Store, Codec>::open_or_heal_base(const std::string& path,
                                                  OpenBase& open_base,
                                                  CreateBase& create_base)
    -> StoreResult<std::shared_ptr<Base>> {
  const uint64_t generation = state_.generation;
  auto create = [&]() -> StoreResult<std::shared_ptr<Base>> {
    auto created = create_base(path);
    if (!created) return Error::base_store(std::move(created).error());
    return std::shared_ptr<Base>(std::move(*created));
  };
  auto probe = fs_->stat(path);
  if (!probe) return Error::io(probe_fault_status(path, probe.error()));
  if (!probe->exists) {
    // A compacted base held folded content that no delta log still carries.
    if (generation > 0)
      return Error::base_store(BaseError::invalid_file(
          fill_text(Codec::kFacts.missing_base,
                    {{"path", path},
                     {"generation", std::to_string(generation)},
                     {"heal", Codec::kFacts.heal_route}})));
    return create();
  }

  auto opened = open_base(path);
  if (opened) return std::shared_ptr<Base>(std::move(*opened));
  const BaseError& torn = opened.error();
  if (torn.torn_class().empty()) return Error::base_store(torn);
  if (generation > 0)
    return Error::base_store(BaseError::torn_at_open(
        torn.torn_class(),
        torn_compacted_base_text(torn.detail(), path, generation,
                                 Codec::kFacts.heal_route)));
  // Generation 0 is empty by construction: every write is in the delta log.
  auto moved = quarantine_torn_artifact(*fs_, path);
  if (!moved)
    return Error::base_store(BaseError::torn_at_open(
        torn.torn_class(), quarantine_refusal_text(
                               torn.detail(), moved.error().message(), path)));
  write_torn_base_healed_line(Codec::kFacts.label, path, torn.torn_class(),
                              torn.detail(), *moved);
  quarantined_base_ = *moved;
  return create();
}

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::open_delta() -> StoreStatus {
  const std::string path = durable::path_join(dir_, state_.delta_name);
  const uint64_t generation = state_.generation;
  if (generation > 0) {
    // A pass creates the delta log durably before its head names it:
    // missing, it took acknowledged writes with it (unless a rotation left
    // them in archives, which the log's open recovers).
    auto probe = fs_->stat(path);
    if (!probe) return Error::io(probe_fault_status(path, probe.error()));
    if (!probe->exists) {
      auto archives = durable::list_archives(*fs_, path);
      if (!archives) return Error::io(archives.error());
      if (archives->empty())
        return Error::invariant(
            "head names delta log " + path + " at generation " +
            std::to_string(generation) +
            " but the file is missing and has no archive \u2014 the writes "
            "since the last compaction are gone. Refusing to open; " +
            std::string(Codec::kFacts.heal_route));
    }
  }

  // Replay in ascending sequence. A later record for a key replaces an
  // earlier one, so records that come back twice (an interrupted rotation)
  // or that the base already holds leave the same state.
  uint64_t last = 0;
  if constexpr (kAppliesReplays<Delta, Record>) {
    // The list decoded on the pool, then applied at once.
    auto opened = durable::RotatingLog::open_fixed_log(
        *fs_, path, Codec::kFacts.log_use);
    if (!opened) return Error::delta_log(opened.error().message());
    std::vector<Record> records(opened->records.size());
    parallel_for_isolated(0, records.size(), 16384, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        records[i] = store().decode_record(opened->records[i]);
    });
    std::vector<durable::FixedRecord>().swap(opened->records);
    state_.delta.apply_replayed(std::span<const Record>(records));
    for (const Record& record : records) {
      store().record_replayed(record);
      last = std::max(last, record.sequence);
    }
    return opened_delta(std::move(opened->log), last);
  }
  // Records are decoded a few ahead of their apply, and the table's slots
  // hinted for them, so that the cache misses of consecutive records
  // overlap; the log hands them over without a list when it can.
  constexpr size_t kAhead = 8;
  Record ahead[kAhead];
  uint64_t seen = 0;
  auto apply = [&](const Record& record) {
    state_.delta.apply(record);
    store().record_replayed(record);
    last = std::max(last, record.sequence);
  };
  auto opened = durable::RotatingLog::open_fixed_log_visiting(
      *fs_, path, Codec::kFacts.log_use,
      [&](uint64_t count) { state_.delta.reserve(count); },
      [&](const durable::FixedRecord& fixed) {
        Record& slot = ahead[seen % kAhead];
        if (seen >= kAhead) apply(slot);
        slot = store().decode_record(fixed);
        if constexpr (kHintsRecords<Delta, Record>)
          state_.delta.prefetch_record(slot);
        ++seen;
      });
  if (!opened) return Error::delta_log(opened.error().message());
  for (uint64_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i)
    apply(ahead[i % kAhead]);
  return opened_delta(std::move(opened->log), last);
}

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::opened_delta(durable::RotatingLog log,
                                             uint64_t last) -> StoreStatus {
  state_.log = std::make_unique<durable::RotatingLog>(std::move(log));
  // Numbers at or below the committed point are skipped at the next open:
  // new writes must never reuse them, even when no record survived above it.
  state_.last_sequence = std::max(last, state_.log->committed_through());
  // The delta holds what reads need; the replayed frames are not.
  state_.log->release_read_pages();
  notice_debt_at_open(debt_, state_.log->write_position(), Codec::kFacts.label,
                      dir_);
  return std::monostate{};
}

// ---- Maintenance -----------------------------------------------------------

template <class Store, class Codec>
template <class Build>
auto ShadowStore<Store, Codec>::run_pass(bool force, Build&& build)
    -> StoreResult<durable::MaintenanceOutcome> {
  using durable::MaintenanceOutcome;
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
  if (force ||
      over_maintenance_threshold(
          debt_.delta_bytes.load(std::memory_order_acquire), debt_.threshold_bytes))
    prepared = FlatSnapshot::create(snapshot_room(delta_entry_count()),
                                    /*prefault=*/true);
  State& st = state_;
  {
    MutexLock lock(&write_mu_);
    const uint64_t offset = st.log->write_position();
    if (!force && !over_maintenance_threshold(offset, debt_.threshold_bytes))
      return MaintenanceOutcome(MaintenanceOutcome::BelowThreshold{offset});
    if (auto pinned = pins_->pin_blocking_fold(st.generation))
      return record_deferral(debt_, Codec::kFacts.label,
                             {DeferralPoint::kByPin, *pinned, st.generation,
                              pins_->pinned_count(), offset},
                             dir_);
    if (st.generation == UINT64_MAX)
      return Error::invariant("generation counter overflow");
    pass.base_name =
        compaction_base_name(st.generation, Codec::kFacts.base_extension);
    if (pass.base_name == st.base_name ||
        compaction_delta_name(st.generation) == st.delta_name)
      return Error::invariant(
          "head names " + st.base_name + " and " + st.delta_name +
          " at generation " + std::to_string(st.generation) +
          "; a compaction would write over the files it serves from");

    if (!prepared || prepared->capacity() < st.delta.size())
      prepared = FlatSnapshot::create(st.delta.size());
    if (!prepared) return Error::io(prepared.error());
    Codec::snapshot(st.delta, *prepared);
    if constexpr (requires(Store& s) { s.pass_admitted_locked(); })
      store().pass_admitted_locked();
    pass.snapshot = std::move(*prepared);
    st.tail.arm();
    pass.old_base = st.base;
    pass.generation = st.generation;
    pass.delta_before = offset;
  }
  pass.base_path = durable::path_join(dir_, pass.base_name);
  hooks_.step(MaintenanceStep::kSnapshotTaken);

  pass.snapshot.sort();
  PassBuild<Base> request;
  request.fs = fs_;
  request.store_dir = dir_;
  request.path = pass.base_path;
  request.old_base = pass.old_base.get();
  request.snapshot = &pass.snapshot;
  request.pass_start = pass.start;
  request.delta_before = pass.delta_before;
  request.pin_check = [this] {
    hooks_.step(MaintenanceStep::kMidBuildPinCheck);
    return pins_->pin_blocking_fold(current_generation());
  };
  auto built = build(request);
  if (!built)
    return record_failure(std::move(built).error(), pass.base_path, nullptr);
  if (built->deferred_by)
    return defer_after_admission(DeferralPoint::kMidBuild, *built->deferred_by);
  hooks_.step(MaintenanceStep::kBaseBuilt);
  return swap(pass, std::move(*built));
}

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::swap(Pass& pass, Built built)
    -> StoreResult<durable::MaintenanceOutcome> {
  using durable::MaintenanceOutcome;
  State& st = state_;
  const uint64_t next_generation = pass.generation + 1;
  const std::string delta_name = compaction_delta_name(pass.generation);
  const std::string delta_path = durable::path_join(dir_, delta_name);
  // Held over a stretch and released on several paths (see fail): a plain
  // unique_lock, which the analysis does not follow.
  std::unique_lock<Mutex> lock(write_mu_, std::defer_lock);
  auto fail = [&](Error error) {
    if (lock.owns_lock()) lock.unlock();
    built = Built();
    return record_failure(std::move(error), pass.base_path, &delta_path);
  };

  // The new log is made, and caught up with the writes of the build,
  // before the lock: the lock then covers only the last few writes.
  (void)fs_->remove(delta_path);
  std::vector<Record> leftover;
  auto opened = open_delta_log(delta_path, &leftover);
  if (!opened) return fail(std::move(opened).error());
  if (!leftover.empty())
    return fail(Error::invariant(
        "freshly-created delta log unexpectedly contains records"));
  durable::RotatingLog& log = **opened;
  hooks_.step(MaintenanceStep::kNewLogOpened);
  Delta fresh;
  uint64_t replayed = 0;
  auto replay = [&](const std::vector<Record>& records) {
    return replay_synced(log, records, Codec::encode, [&](const Record& r) {
      fresh.apply(r);
      ++replayed;
    });
  };
  if (durable::LogStatus s = catch_up(write_mu_, st.tail, replay); !s.is_ok())
    return fail(Error::delta_log(s.error().message()));

  lock.lock();
  if (auto pinned = pins_->pin_blocking_fold(st.generation)) {
    st.tail.drop();
    const uint64_t offset = st.log->write_position();
    lock.unlock();
    built = Built();
    (void)fs_->remove(pass.base_path);
    (void)fs_->remove(delta_path);
    return record_deferral(
        debt_, Codec::kFacts.label,
        {DeferralPoint::kAtSwap, *pinned, pass.generation, 0, offset}, dir_);
  }
  if (durable::LogStatus s =
          replay(st.tail.take().value_or(std::vector<Record>()));
      !s.is_ok())
    return fail(Error::delta_log(s.error().message()));
  if (auto ok = store().check_swap(built); !ok)
    return fail(std::move(ok).error());
  if (future_logs_deferred())
    (void)log.set_durability(durable::LogDurability::kDeferred);
  hooks_.step(MaintenanceStep::kTailReplayed);

  HeadDocument next =
      head_naming(st.head, pass.base_name, delta_name, next_generation);
  fill_head_keys(next, next_generation);
  const HeadSwitchResult switched =
      switch_head(*fs_, dir_, next, st.head, Codec::kFacts.label);
  if (switched.state == HeadSwitch::kUnchanged)
    return fail(Error::head_pointer(switched.error));
  hooks_.step(MaintenanceStep::kHeadWritten);

  // The head names the new files: from here on the new state is installed
  // whatever happens, so that no write goes to a log the head has left.
  const uint64_t reserved = built.reserved_bytes();
  // The folded delta is freed after the unlock: freeing millions of entries
  // under the lock would stall every writer for as long.
  Delta folded;
  {
    WriterLock install(&read_mu_);
    st.base = std::move(built.base);
    folded = std::move(st.delta);
    st.delta = std::move(fresh);
    store().installed_locked();
  }
  reserved_bytes_.store(reserved, std::memory_order_release);
  std::unique_ptr<durable::RotatingLog> old_log = std::move(st.log);
  st.log = std::move(*opened);
  const std::string old_base_path = durable::path_join(dir_, st.base_name);
  const std::string old_log_path = durable::path_join(dir_, st.delta_name);
  const uint64_t old_last_sequence = st.last_sequence;
  st.base_name = pass.base_name;
  st.delta_name = delta_name;
  st.head = std::move(next);
  set_generation(next_generation);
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
    retire_old_files(Codec::kFacts.label, *fs_, *old_log, old_last_sequence,
                     old_base_path, old_log_path, next_generation, hooks_);

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      hooks_.now() - pass.start);
  write_completion_line(Codec::kFacts.label, next_generation, elapsed,
                        pass.delta_before, delta_after, replayed, dir_);
  return MaintenanceOutcome(MaintenanceOutcome::Compacted{
      replayed, pass.delta_before, delta_after,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
              .count())});
}

template <class Store, class Codec>
durable::MaintenanceOutcome ShadowStore<Store, Codec>::defer_after_admission(
    DeferralPoint point, uint64_t min_pinned) {
  uint64_t offset;
  uint64_t generation;
  {
    MutexLock lock(&write_mu_);
    state_.tail.drop();
    offset = state_.log->write_position();
    generation = state_.generation;
  }
  return record_deferral(debt_, Codec::kFacts.label,
                         {point, min_pinned, generation, 0, offset}, dir_);
}

template <class Store, class Codec>
auto ShadowStore<Store, Codec>::record_failure(Error error,
                                               const std::string& base_path,
                                               const std::string* log_path)
    -> Error {
  {
    MutexLock lock(&write_mu_);
    state_.tail.drop();
  }
  (void)fs_->remove(base_path);
  if (log_path != nullptr) (void)fs_->remove(*log_path);
  record_failure_in_debt(debt_, Codec::kFacts.label, error.message(),
                         hooks_.now_ms(), dir_);
  return error;
}

}  // namespace tavrin::durable::shadow_store
