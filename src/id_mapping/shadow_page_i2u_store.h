// ShadowPageI2uStore: the durable int_to_uuid half of the id mapper, a
// shadow-page store from dense entity ints to 16-byte UUIDs in a directory
// of its own:
//
//   head          pointer file: base, delta, current_generation (store_head.h)
//   base-G.bin    the "IUID" slot file of generation G (iuid_base.h), never
//                 written in place
//   delta-(G+1).log  the "I2UD" delta log of every write since (a rotating
//                 log, i2u_delta_format.h), with up to 4 archives
//
// A read looks in the in-memory delta first and falls back to the base slot;
// a write appends one record to the delta log and then applies it to the
// delta (i2u_delta.h). The store also keeps the allocation watermark
// next_int, from which the mapper mints ints. Folding the delta into a new
// base (maintenance) works on the state this class guards, through
// lock_state().
//
// Thread safety: every method may be called from any thread. Two locks,
// always taken in this order, together form the store's mutex (the "shadow
// page i2u mutex"):
//  - write_mu_ serialises writers and guards the delta log, the sequence
//    counter, the tail buffer, the head document and file names, and the
//    generation. put and remove hold it for their whole run, their log
//    append (and its sync, at-ack) included; so do the durability controls.
//  - read_mu_ (a ReadMostlyMutex) guards the base reference, the delta and
//    the live adjustment. get, get_at_generation, len and delta_entry hold
//    it shared and never wait for a log sync; a writer holds it exclusively
//    only to apply a record that is already in the log, so a reader sees a
//    write once it is acknowledged.
// Whoever replaces the base or the delta holds both: the arena trim through
// lock_state(), a maintenance swap (shadow_page_i2u_maintain.cpp) write_mu_
// throughout and read_mu_ exclusively only for the install itself, so that
// readers do not wait for the files a swap writes. next_int, the generation
// mirror, the reserved bytes, the future-logs flag and the MaintenanceDebt
// fields are atomics read without a lock. A caller that also holds one of the
// mapper's assign shards takes the shard first; the pin tracker's lock is
// innermost.
//
// Durability: after open the delta log is at-ack: put and remove return once
// their record and the log's header page are synced. With
// set_durability(kDeferred) they return once the record is in the page
// cache (a process crash keeps it, a power loss may not) until flush_pending()
// or a switch back to at-ack. Dropping the store unmaps and closes its files
// without a sync.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/id_space.h"
#include "common/result_objects.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/maintenance.h"
#include "durable/rotating_log.h"
#include "durable/uuid_text.h"
#include "id_mapping/i2u_delta.h"
#include "id_mapping/i2u_delta_format.h"
#include "id_mapping/id_store_errors.h"
#include "id_mapping/iuid_base.h"
#include "id_mapping/maintenance_debt.h"
#include "id_mapping/read_mostly_mutex.h"
#include "id_mapping/shadow_page_maintenance.h"
#include "id_mapping/store_head.h"
#include "id_mapping/tail_buffer.h"

namespace tavrin::id_mapping {

// A write of the store: nothing, or the mapper's error.
using I2uWriteStatus = Result<std::monostate, BinaryIdMapperError>;
// A store operation that returns nothing.
using I2uStatus = Result<std::monostate, ShadowPageI2uError>;

// Everything the store's two locks guard. Maintenance and the arena trim
// (their own files) read and replace it under lock_state().
struct I2uStoreState {
  // Guarded by write_mu_.
  HeadDocument head;       // as read or written at open
  std::string base_name;   // the head's "base"
  std::string delta_name;  // the head's "delta"
  std::unique_ptr<durable::RotatingLog> log;
  uint64_t last_sequence = 0;  // of the newest record made or replayed
  uint64_t generation = 0;     // mirrored in current_generation()
  TailBuffer<I2uRecord> tail;  // armed only while a compaction builds

  // Read under read_mu_ (shared) or under write_mu_ (only writers change
  // them); changed under both.
  std::shared_ptr<IuidBase> base;
  I2uDelta delta;
  // Ints live in the delta but not in the base, minus ints live in the base
  // but tombstoned in the delta.
  int64_t live_adjustment = 0;
};

// The live adjustment of `delta` against `base`: +1 per int the delta makes
// live that the base has not, -1 per base-live int the delta tombstones.
int64_t live_adjustment_against(const I2uDelta& delta, const IuidBase& base);

class ShadowPageI2uStore {
 public:
  // Opens the store in `dir`, creating whatever is missing: the directory,
  // then the head (generation 0: base-0.bin, delta-1.log), then the base
  // (`size` bytes, (size - 4096) / 24 slots, laid out for `id_space`), then
  // the delta log; replays the delta log and the records its archives still
  // hold. An existing base keeps the id space its header declares.
  //
  // Heals: a head.next left by an interrupted head swap (store_head.h); a
  // base missing at generation 0 is created; a base found torn at generation
  // 0 (which holds nothing: every write lives in the delta log) is moved
  // aside under a "<name>.torn-<ms>" name and created again, with one line on
  // standard error; a missing delta log is created and refilled from its
  // archives (at a generation above 0 only when archives remain); a torn
  // last frame of the log is dropped and overwritten later. Replay is
  // idempotent: records that come back twice, or whose effect the base
  // already holds, leave the same state.
  //
  // Refusals (nothing stays open):
  //   kIo           the directory, a listing, an existence probe
  //                 ("existence probe FAULTED for ...")
  //   kHeadPointer  the head cannot be read or written
  //   kInvariant    a head without "delta" or with a bad current_generation;
  //                 a head naming something other than a file of the
  //                 directory; no head (or one without "base") beside
  //                 existing store files; at a generation above 0, a missing
  //                 delta log with no archive
  //   kBaseStore    the base: torn at a generation above 0, missing at a
  //                 generation above 0, invalid (iuid::validate_file), or
  //                 not created/opened (kIo inside)
  //   kDeltaLog     the delta log cannot be opened
  static Result<std::unique_ptr<ShadowPageI2uStore>, ShadowPageI2uError>
  open_or_create(durable::FileSystem& fs, std::string dir, uint64_t size,
                 IdSpace id_space);

  ShadowPageI2uStore(const ShadowPageI2uStore&) = delete;
  ShadowPageI2uStore& operator=(const ShadowPageI2uStore&) = delete;
  ~ShadowPageI2uStore();

  // ---- Reads (read_mu_ shared); they never fail.

  // The UUID of `entity_int`: the delta's value (none for a tombstone), else
  // the base slot when live.
  std::optional<UuidBytes> get(uint64_t entity_int) const;
  // The UUID as of `generation`: the history value of the int with the
  // greatest tag not above it; with none, the base slot.
  std::optional<UuidBytes> get_at_generation(uint64_t entity_int,
                                             uint64_t generation) const;
  // Live ints: the base header's live count plus the live adjustment, 0 when
  // that is not positive.
  uint64_t len() const;
  // Hints that get() of these ints comes soon (the memory a lookup touches
  // is loaded ahead), for scans that probe many at once. Changes nothing.
  void prefetch(std::span<const uint64_t> entity_ints) const;
  // The delta entry of `entity_int` (a value or a tombstone), or nothing when
  // the delta has no record of it. Used by the mapper's consistency check.
  std::optional<I2uValue> delta_entry(uint64_t entity_int) const;

  // ---- Writes (write_mu_, then read_mu_ exclusively to apply).

  // Appends a put record (tag 0) and applies it. Every put appends, also
  // when the slot already holds the UUID. next_int is raised above the int
  // when it was not (the state a replay would reach). A failed append
  // leaves the delta, history, live count, next_int and tail buffer as they
  // were (the sequence counter has advanced): kIo for an I/O failure
  // ("i/o: <system text>"), otherwise kInvalidFile "delta append: <log
  // error>"; kInvalidFile too, with nothing appended, once sequence numbers
  // are exhausted (a replayed record numbered 2^64 - 1). Durable on return
  // as the log's mode says.
  I2uWriteStatus put(uint64_t entity_int, const UuidBytes& uuid);
  // The same with a tombstone record; appended even when the int was not
  // live.
  I2uWriteStatus remove(uint64_t entity_int);

  // put in steps, for a caller that syncs this store's log beside another
  // store's or for several callers at once: stage_put appends a record
  // unsynced and keeps the writer lock (held by the StagedPut until it is
  // applied or dropped); stage_more appends another one to it (a failure
  // leaves the staged ones as they were); sync_staged syncs them together
  // as the log's mode says, counted as their appends one by one (a failure
  // takes them all back out of the log, as a put's would); apply_staged
  // applies them in order and releases the lock. Dropping a StagedPut
  // unsynced or unapplied leaves the store as failed puts do. Errors as
  // put.
  class StagedPut {
   public:
    // Whether sync_staged will make a sync (an at-ack log).
    bool syncs() const { return syncs_; }

   private:
    friend class ShadowPageI2uStore;
    std::unique_lock<std::mutex> lock_;
    std::vector<I2uRecord> records_;
    std::vector<bool> was_live_;
    bool syncs_ = false;
  };
  Result<StagedPut, BinaryIdMapperError> stage_put(uint64_t entity_int,
                                                   const UuidBytes& uuid);
  I2uWriteStatus stage_more(StagedPut& staged, uint64_t entity_int,
                            const UuidBytes& uuid);
  I2uWriteStatus sync_staged(StagedPut& staged);
  void apply_staged(StagedPut staged);

  // ---- The allocation watermark (lock-free).

  // The next int to mint; every int that any record names lies below it.
  // The mapper advances it with fetch-add / compare-and-swap.
  std::atomic<uint64_t>& next_int() { return next_int_; }
  uint64_t next_int_value() const {
    return next_int_.load(std::memory_order_acquire);
  }
  // The largest int this store can mint: 2^32 - 2 narrow, 2^64 - 2 wide.
  uint64_t int_limit() const;
  // Takes the next int from the watermark. At the limit it fails with
  // kIntOverflow(int_limit()) and leaves next_int at limit + 1 (or above,
  // when a record already named a larger int), so every later call fails
  // too. Never wraps.
  Result<uint64_t, BinaryIdMapperError> allocate_int();
  // Raises next_int to `value` when it is lower (atomic maximum).
  void raise_next_int(uint64_t value);

  // An open delta log and the records it holds above its committed point
  // (live and recovered from its archives), in ascending sequence order.
  struct OpenedDeltaLog {
    durable::RotatingLog log;
    std::vector<I2uRecord> records;
  };
  // Opens (creating when missing, at 1 MiB) the "I2UD" log at `path` in the
  // at-ack mode: deletes a leftover ".rotate-tmp", keeps the newest 4
  // archives, stops the scan at the first bad frame (the rest is a torn tail
  // that appends overwrite). kDeltaLog when the log cannot be opened. The
  // store's open and a compaction's new log both go through it.
  static Result<OpenedDeltaLog, ShadowPageI2uError> open_delta_log(
      durable::FileSystem& fs, const std::string& path);

  // ---- Durability.

  // Sets the mode of the current log under write_mu_, then, still under it,
  // of delta logs created later (the future-logs flag). A switch to at-ack
  // syncs what deferred mode left pending first; a failed sync is kDeltaLog
  // and leaves the current log's mode, its pending range and the flag as
  // they were.
  I2uStatus set_durability(durable::LogDurability mode);
  durable::LogDurability durability() const;
  // Whether logs created later start deferred.
  bool future_logs_deferred() const {
    return future_logs_deferred_.load(std::memory_order_acquire);
  }
  // Syncs the range deferred mode left pending and the header page; returns
  // the syncs made (0 when nothing was pending). A failure keeps the range;
  // the log error's detail() is the system's text.
  Result<uint32_t, durable::LogStatus> flush_pending();

  // ---- Facts for the mapper, maintenance and status rows.

  const std::string& dir() const { return dir_; }
  durable::FileSystem& file_system() const { return fs_; }
  // The base's id space (its layout), fixed for the store's life.
  IdSpace id_space() const { return id_space_; }
  bool wide() const { return id_space_ == IdSpace::kU64; }
  uint64_t current_generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  // Bytes the base reserves: at open the largest of the base file's length,
  // 4096 + 24 x capacity and the configured size; set by the arena trim and
  // by a compaction.
  std::atomic<uint64_t>& reserved_bytes() { return reserved_bytes_; }
  uint64_t reserved_bytes_value() const {
    return reserved_bytes_.load(std::memory_order_acquire);
  }
  // The delta log's write offset as last recorded (maintenance debt gauge).
  uint64_t delta_bytes() const {
    return debt_.delta_bytes.load(std::memory_order_acquire);
  }
  MaintenanceDebt& debt() { return debt_; }
  const MaintenanceDebt& debt() const { return debt_; }
  const std::shared_ptr<durable::GenerationPinTracker>& pin_tracker() const {
    return pins_;
  }
  // Pins generation `requested`; refused (kInvariant "pin: requested
  // generation ...") when it is above the current generation. Checked and
  // taken under write_mu_, so that no pin lands on a generation that a
  // running swap is retiring (the swap checks the pins under the same lock).
  Result<durable::PinGuard, ShadowPageI2uError> pin(uint64_t requested);
  // What the delta log's open found (torn tail, archives).
  durable::LogOpenReport delta_log_report() const;
  // Entries of the delta map (tombstones included).
  uint64_t delta_entry_count() const;
  // The sequence number of the last write made (or replayed).
  uint64_t last_sequence() const;

  // ---- Maintenance (shadow_page_i2u_maintain.cpp).

  // One maintenance pass: folds the delta into base-(G+1).bin, built
  // without the locks (int_to_uuid_compaction.h) at a capacity of at least
  // twice the watermark, and swaps it in with a new delta-(G+2).log that
  // holds the writes made during the build; the generation becomes G + 1.
  // Outcomes: AlreadyRunning (another pass of this store runs), BackingOff
  // (unforced, after a failure), BelowThreshold (unforced, delta log at
  // most 8 MiB), DeferredPin (a pin at or below G, at admission, during the
  // build or at the swap; forced or not), Compacted. Errors: kInvariant
  // "generation counter overflow" and kIo (the snapshot cannot be mapped),
  // neither recorded as a failure; every build error, the swap's watermark
  // checks and kDeltaLog / kInvariant / kHeadPointer errors of the swap
  // before the head names the new files, each recorded (backoff, latch)
  // with the new files removed and the old state serving on. Once the head
  // names the new files the new state is installed whatever follows (a
  // failed rotation or removal of the old files only warns).
  //
  // Durability: the new base and the new log (with the tail) are synced
  // before the head names them, and the head's rename is synced before the
  // old files go. Writes go on during the build; the locks are held at
  // admission and at the swap only (read_mu_ only for the install).
  Result<durable::MaintenanceOutcome, ShadowPageI2uError> maintain(bool force);
  // maintain() as a report row labelled "int_to_uuid": the delta gauge
  // before and after, the duration; an error becomes a "failed" row.
  MaintenanceReport maintenance_report(bool force);
  // The status row labelled "int_to_uuid" (threshold 8 MiB), with the arena
  // reserved bytes and the needed bytes (4096 + 48 x next_int, saturating).
  MaintenanceStatus maintenance_status(
      std::chrono::system_clock::time_point now =
          std::chrono::system_clock::now()) const;
  // Replaces the clocks and step hooks of later passes. Tests only; call
  // while no pass runs.
  void set_maintenance_hooks_for_testing(MaintenanceHooks hooks) {
    hooks_ = std::move(hooks);
  }

  // ---- Arena trim (shadow_page_i2u_trim.cpp).

  // Gives back file space that the store reserves but does not use, and
  // appends one row per file looked at:
  //  - "int_to_uuid", the base: its slots cut to the smallest power of two
  //    not below twice the base's own watermark (int_to_uuid_trim_slots),
  //    the capacity written and synced before the cut (shrink_arena_file),
  //    then opened and validated again in place of the old base. Refused,
  //    with the file as it was, while a pin is held, while a maintenance
  //    build holds the base, when the target would cut assigned slots, or
  //    when a step fails (the mapper error's text). After a failure the old
  //    base stays, reading no slot at or beyond the target, which every
  //    shorter file still holds.
  //  - "int_to_uuid delta" and its archives (trim_delta_log_rows).
  // Then sets reserved_bytes() to the base file's size on disk (the size
  // read at the start when it cannot be read again, 0 when neither could).
  // Holds both locks for the whole call. Never fails; changes no entry,
  // generation or pin.
  void trim_arenas(std::vector<ArenaTrimReport>* rows);

  // ---- Exclusive access for maintenance and the arena trim.

  class LockedState {
   public:
    I2uStoreState& operator*() const { return *state_; }
    I2uStoreState* operator->() const { return state_; }
    // Sets the generation and its lock-free mirror.
    void set_generation(uint64_t generation) const;

   private:
    friend class ShadowPageI2uStore;
    explicit LockedState(ShadowPageI2uStore* store)
        : write_lock_(store->write_mu_),
          read_lock_(store->read_mu_),
          store_(store),
          state_(&store->state_) {}
    std::unique_lock<std::mutex> write_lock_;
    std::unique_lock<ReadMostlyMutex> read_lock_;
    ShadowPageI2uStore* store_;
    I2uStoreState* state_;
  };
  // Holds both locks (write_mu_, then read_mu_ exclusively) while the result
  // lives.
  LockedState lock_state() { return LockedState(this); }

 private:
  ShadowPageI2uStore(durable::FileSystem& fs, std::string dir,
                     IdSpace id_space);

  // The steps of put and remove. REQUIRES: write_mu_ (held by `staged`).
  I2uWriteStatus stage_locked(uint64_t entity_int, const UuidBytes* uuid,
                              StagedPut* staged);
  I2uWriteStatus write_locked(uint64_t entity_int, const UuidBytes* uuid);
  // Whether the int is live now: the delta's answer, else the base slot's.
  // REQUIRES: write_mu_ or read_mu_.
  bool live_locked(uint64_t entity_int) const;

  // Maintenance steps (shadow_page_i2u_maintain.cpp).
  struct Pass;
  Result<durable::MaintenanceOutcome, ShadowPageI2uError> swap(
      Pass& pass, std::shared_ptr<IuidBase> built, uint64_t built_size);
  // Drops the tail, removes the new files, records the failure in the debt
  // and returns `error`.
  ShadowPageI2uError record_failure(ShadowPageI2uError error,
                                    const std::string& base_path,
                                    const std::string* log_path);
  // Defers a pass during its build: drops the tail, reads the delta log's
  // write offset and records the deferral.
  durable::MaintenanceOutcome defer_mid_build(uint64_t min_pinned);

  durable::FileSystem& fs_;
  const std::string dir_;
  const IdSpace id_space_;

  mutable std::mutex write_mu_;
  mutable ReadMostlyMutex read_mu_;
  I2uStoreState state_;

  std::atomic<uint64_t> next_int_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> reserved_bytes_{0};
  std::atomic<bool> future_logs_deferred_{false};
  MaintenanceDebt debt_;
  std::shared_ptr<durable::GenerationPinTracker> pins_;
  MaintenanceHooks hooks_;
};

}  // namespace tavrin::id_mapping
