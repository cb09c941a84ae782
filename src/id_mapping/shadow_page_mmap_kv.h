// ShadowPageMmapKv: the durable uuid_to_int store. It maps 16 UUID bytes to
// an entity int, stored as 4 or 8 little-endian value bytes. Its state is an
// immutable "MKV1" base file of one generation plus every write made since:
// the writes sit in memory in the delta table (uuid_delta_table.h) and,
// durably, in an "MKVL" delta log. The "head" pointer file names the current
// base and delta log and the base's generation (store_head.h). Directory
// layout and record format: docs/formats/uuid_to_int_store.md.
//
// A read consults the delta first and the base second; a write appends to
// the delta log first and then updates the delta. Compaction (folding the
// delta into the base of the next generation) is the maintenance pass,
// which builds off-lock and swaps under both locks below.
//
// Ownership: the store owns its base mapping (shared with a maintenance
// build through a shared_ptr), its delta log and its tables. Dropping it
// unmaps and closes every file without a sync.
//
// Thread safety: every method may be called from any thread. Two locks,
// always taken in this order, together form the store's mutex:
//  - write_mu_ serialises writers and guards the delta log, the sequence
//    counter, the tail buffer, the head document and file names, and the
//    generation. Puts and removes hold it for their whole run, their log
//    append (and its sync, at-ack) included.
//  - read_mu_ guards the base pointer and the delta table. Readers (get and
//    the as-of read) hold it shared and never wait for a log sync; writers
//    hold it exclusively only to apply a write that is already in the log.
//    So a reader sees a write once it is acknowledged (durable, at-ack).
// Whoever replaces the base or the delta table (maintenance, trim) holds
// both, read_mu_ exclusively only for the install itself, so that readers
// do not wait for the files a swap writes. The pin tracker's lock is
// innermost. MmapKv reads are lock-free, so a shared hold on read_mu_
// suffices to read the base. Maintenance lives in files of its own as
// further members working on the private state below.
//
// Durability: in the at-ack mode (the mode after open) a put or remove
// returns once its record is synced; in the deferred mode it is durable
// after flush_pending() or a switch back to at-ack. An acknowledged write
// survives a crash: the next open replays the delta log on top of the base.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/maintenance.h"
#include "durable/rotating_log.h"
#include "id_mapping/id_store_errors.h"
#include "id_mapping/maintenance_debt.h"
#include "id_mapping/mmap_kv.h"
#include "id_mapping/read_mostly_mutex.h"
#include "id_mapping/shadow_page_maintenance.h"
#include "id_mapping/store_head.h"
#include "id_mapping/tail_buffer.h"
#include "id_mapping/uuid_delta_table.h"
#include "id_mapping/uuid_to_int_delta_format.h"

namespace tavrin::id_mapping {

// The key size the store accepts (a UUID).
inline constexpr uint32_t kUuidKeySize = 16;

template <class T>
using ShadowKvResult = Result<T, ShadowPageKvError>;
using ShadowKvStatus = ShadowKvResult<std::monostate>;

class ShadowPageMmapKv {
 public:
  using Key = std::span<const uint8_t, 16>;

  // Opens the store in `dir`, creating the directory (with its parents) and
  // a new generation-0 store (head, then an empty base at `geometry`, then
  // a 1 MiB delta log) when the directory holds none. An existing base is
  // opened with the geometry its own header declares; `geometry` only
  // serves to create one. The delta log is replayed on top of the base.
  // Errors, in the order checked:
  //  - Invariant: key_size other than 16;
  //  - BaseStore: the geometry check of MmapKv; sparse_file_size below the
  //    geometry's minimum;
  //  - Invariant: val_size above 8 (a delta record holds at most 8 bytes);
  //  - Io: creating the directory; a failed existence probe (never taken
  //    for a missing file);
  //  - HeadPointer: reading or writing "head";
  //  - Invariant: a head without delta or with an unparseable generation; a
  //    head naming something other than a plain file name; no "head" (or one
  //    without base) in a directory that holds base or delta files (a new
  //    store would hide them); a base whose own key or value size the store
  //    cannot serve; at a generation above 0, a missing delta log with no
  //    archive to recover from (it held acknowledged writes);
  //  - BaseStore: every MKV1 open error; at a generation above 0, a missing
  //    base (InvalidFile: it held every folded mapping). A torn base of
  //    generation 0 (empty by construction) is moved aside and recreated; a
  //    torn base of a later generation refuses the open;
  //  - DeltaLog: opening the delta log.
  static ShadowKvResult<std::unique_ptr<ShadowPageMmapKv>> open_or_create(
      durable::FileSystem& fs, const std::string& dir,
      const MmapKvGeometry& geometry);

  ShadowPageMmapKv(const ShadowPageMmapKv&) = delete;
  ShadowPageMmapKv& operator=(const ShadowPageMmapKv&) = delete;
  ~ShadowPageMmapKv();

  // Copies the value of `key` into `value_out` (value_size() bytes) and
  // answers true, or answers false when the key is absent (a key of another
  // length than 16 is absent). The delta answers first (a tombstone is
  // absent), else the base. Errors: BaseStore when the base cannot be read.
  ShadowKvResult<bool> get(std::span<const uint8_t> key,
                           std::span<uint8_t> value_out) const;
  ShadowKvResult<std::optional<Bytes>> get(std::span<const uint8_t> key) const;
  // Hints that get() of these keys comes soon (the delta's memory a lookup
  // touches is loaded ahead), for scans that probe many at once. Changes
  // nothing.
  void prefetch(std::span<const UuidBytes> keys) const;

  // Stores `value` (value_size() bytes) under `key`; returns the previous
  // value, if any. Errors, each leaving the store as it was: Invariant
  // "val.len() = <n> expected <m>"; BaseStore when the base cannot be read;
  // DeltaLog when the append fails (a sequence number is used up all the
  // same); Invariant when sequence numbers are exhausted (a log replayed
  // with a record numbered 2^64 - 1).
  ShadowKvResult<std::optional<Bytes>> put(Key key,
                                           std::span<const uint8_t> value);

  // put in steps, for a caller that syncs this store's log beside another
  // store's or for several callers at once: stage_put appends a record
  // unsynced and keeps the writer lock (held by the StagedPut until it is
  // applied or dropped); stage_more appends another one to it (a failure
  // leaves the staged ones as they were); sync_staged syncs them together
  // as the log's mode says, counted as their appends one by one (a failure
  // takes them all back out of the log, as a put's would); apply_staged
  // applies them in order and releases the lock. Dropping a StagedPut
  // unsynced or unapplied leaves the store as failed puts do. Errors as
  // put's, except that the base is not read (no previous value).
  class StagedPut {
   public:
    // Whether sync_staged will make a sync (an at-ack log).
    bool syncs() const { return syncs_; }

   private:
    friend class ShadowPageMmapKv;
    std::unique_lock<std::mutex> lock_;
    std::vector<DeltaRecord> records_;
    bool syncs_ = false;
  };
  ShadowKvResult<StagedPut> stage_put(Key key, std::span<const uint8_t> value);
  ShadowKvStatus stage_more(StagedPut& staged, Key key,
                            std::span<const uint8_t> value);
  ShadowKvStatus sync_staged(StagedPut& staged);
  void apply_staged(StagedPut staged);

  // Removes `key`; returns the value it had, if any. A key that is absent
  // gets a tombstone in the delta but nothing in the log. Errors as put.
  ShadowKvResult<std::optional<Bytes>> remove(Key key);

  // The value as of generation `generation`: the history's entry with the
  // greatest tag at or below it (a tombstone answers absent), else the base.
  // Put and remove write tag 0, so this answers what get() answers. A key of
  // another length than 16 is absent. Errors: BaseStore.
  ShadowKvResult<std::optional<Bytes>> get_at_generation(
      std::span<const uint8_t> key, uint64_t generation) const;

  // Pins `generation` on the store's tracker. Invariant "pin: requested
  // generation <g> > current generation <c> (no such state exists in this
  // store)" when it is above the current generation. Checked and taken
  // under write_mu_, so that no pin lands on a generation that a running
  // swap is retiring (the swap checks the pins under the same lock).
  ShadowKvResult<durable::PinGuard> pin(uint64_t generation);

  // -- Maintenance (shadow_page_mmap_kv_maintain.cpp) --------------------
  // One maintenance pass: folds the delta into base-(G+1).mkv, built
  // without the locks (uuid_to_int_compaction.h) within `budget` (at most
  // 120 s, tested before every build attempt), and swaps it in with a new
  // delta-(G+2).log that holds the writes made during the build; the
  // generation becomes G + 1. Outcomes: AlreadyRunning (another pass of
  // this store runs), BackingOff (unforced, after a failure), BelowThreshold
  // (unforced, delta log at most 8 MiB), DeferredPin (a pin at or below G,
  // at admission, during the build or at the swap; forced or not),
  // Compacted. Errors: Invariant "generation counter overflow" and Io (the
  // snapshot cannot be mapped), neither recorded as a failure; every build
  // error and DeltaLog / Invariant / HeadPointer errors of the swap before
  // the head names the new files, each recorded (backoff, latch) with the
  // new files removed and the old state serving on. Once the head names the
  // new files the new state is installed whatever follows (a failed
  // rotation or removal of the old files only warns).
  //
  // Durability: the new base and the new log (with the tail) are synced
  // before the head names them, and the head's rename is synced before the
  // old files go. Writes from other threads go on during the build; each
  // lock is held at admission and at the swap only.
  ShadowKvResult<durable::MaintenanceOutcome> maintain(
      std::chrono::nanoseconds budget, bool force);
  // maintain() as a report row labelled "uuid_to_int": the delta gauge
  // before and after, the duration; an error becomes a "failed" row.
  MaintenanceReport maintenance_report(std::chrono::nanoseconds budget,
                                       bool force);
  // The status row labelled "uuid_to_int" (threshold 8 MiB), with the
  // arena reserved bytes and the needed bytes (the base size planned for
  // depth 12, 8 MiB and approx_len() entries).
  MaintenanceStatus maintenance_status(
      std::chrono::system_clock::time_point now =
          std::chrono::system_clock::now()) const;
  // Replaces the clocks and step hooks of later passes. Tests only; call
  // while no pass runs.
  void set_maintenance_hooks_for_testing(MaintenanceHooks hooks) {
    hooks_ = std::move(hooks);
  }

  // -- Arena trim (shadow_page_mmap_kv_trim.cpp) -------------------------
  // Gives back file space that the store reserves but does not use, and
  // appends one row per file looked at:
  //  - "uuid_to_int", the base: cut to the end of its last allocated bucket
  //    (never below the header, the full directory and two buckets), synced
  //    first, then opened again in place of the old mapping. Refused, with
  //    the file as it was, while a pin is held (the smallest pinned
  //    generation), while a maintenance build holds the base, or when a
  //    step fails (sync, size, open, cut, fsync, re-open: "shadow_page_mmap_kv
  //    I/O: ..." or "shadow_page_mmap_kv base store: ..."). A re-open that
  //    fails after the cut keeps the old mapping: reads never leave the
  //    allocated buckets, which the shorter file still holds.
  //  - "uuid_to_int delta" and its archives (trim_delta_log_rows).
  // Then sets reserved_bytes() to the base's mapped length. Holds both
  // locks for the whole call, so reads and writes of this store wait. Never
  // fails; changes no entry, generation or pin.
  void trim_arenas(std::vector<ArenaTrimReport>* rows);

  // An open delta log and the records it holds above its committed point
  // (live and recovered from its archives), in ascending sequence order.
  struct OpenedDeltaLog {
    durable::RotatingLog log;
    std::vector<DeltaRecord> records;
  };
  // Opens (creating when missing, at 1 MiB) the "MKVL" log at `path` in the
  // at-ack mode: deletes a leftover ".rotate-tmp", keeps the newest 4
  // archives, stops the scan at the first bad frame (the rest is a torn
  // tail that appends overwrite). Puts keep `value_size` value bytes.
  // DeltaLog error when the log cannot be opened.
  static ShadowKvResult<OpenedDeltaLog> open_delta_log(durable::FileSystem& fs,
                                                       const std::string& path,
                                                       uint32_t value_size);

  // -- Durability of the delta log ---------------------------------------
  // Switches the current log (a switch to at-ack syncs what is pending),
  // then, still under the lock, the mode of delta logs created later.
  // DeltaLog when that sync fails: the current log and the logs to come
  // keep their old mode.
  ShadowKvStatus set_durability(durable::LogDurability mode);
  durable::LogDurability durability() const;
  // The mode delta logs created later start in (kDeferred when set).
  bool future_logs_deferred() const {
    return future_logs_deferred_.load(std::memory_order_acquire);
  }
  // Syncs what deferred appends left pending: the number of syncs made (2,
  // or 0 when nothing was pending). The log's error as it stands (its
  // detail() is the system's text); the pending range then stays.
  Result<uint32_t, durable::LogStatus> flush_pending();

  // -- Facts, for the mapper, maintenance and status ---------------------
  const std::string& dir() const { return dir_; }
  durable::FileSystem& file_system() const { return *fs_; }
  // The geometry given at open (used to create bases).
  const MmapKvGeometry& geometry() const { return geometry_; }
  // Value bytes of every entry: the base's val_size, fixed for the store's
  // life (a compaction builds with it).
  uint32_t value_size() const { return value_size_; }
  // The current generation; readable without the lock.
  uint64_t current_generation() const {
    return generation_mirror_.load(std::memory_order_acquire);
  }
  // Live entries of the base, counted when it was installed.
  uint64_t base_entry_count() const {
    return base_entry_count_.load(std::memory_order_relaxed);
  }
  // Keys in the delta map, tombstones included.
  uint64_t delta_entry_count() const;
  // base_entry_count() + delta_entry_count(), saturating.
  uint64_t approx_len() const;
  // The delta log's write offset as last recorded (the debt gauge).
  uint64_t delta_bytes() const {
    return debt_.delta_bytes.load(std::memory_order_relaxed);
  }
  // The sequence number of the last write made (or replayed).
  uint64_t last_sequence() const;
  // Bytes the base reserves: its file length at install, then what the
  // last arena trim left.
  std::atomic<uint64_t>& reserved_bytes() { return reserved_bytes_; }
  uint64_t reserved_bytes_value() const {
    return reserved_bytes_.load(std::memory_order_acquire);
  }
  // What the delta log's open found (torn tail, archives).
  durable::LogOpenReport delta_log_report() const;
  const std::shared_ptr<durable::GenerationPinTracker>& pin_tracker() const {
    return pins_;
  }
  MaintenanceDebt& debt() { return debt_; }
  const MaintenanceDebt& debt() const { return debt_; }

  // What the delta map holds for `key`: a value, a tombstone or nothing.
  DeltaState delta_state(Key key) const;

  // Calls visit(key, value bytes) for every live mapping, under the read
  // lock: the base's entries whose key the delta does not hold (base
  // iteration order), then the delta's values. Writers wait meanwhile;
  // `visit` must not call into the store. Cannot fail: the installed base
  // is never written.
  void for_each_live(
      const std::function<void(Key, std::span<const uint8_t>)>& visit) const;
  // The same mappings, visited on the shared pool: calls chunks(n) once on
  // the calling thread, then visit(k, key, value) for every live mapping
  // from worker threads, k < n naming the chunk. Chunks 0, 1, ... n-1 taken
  // in turn list the mappings in for_each_live's order; one chunk is
  // visited by one thread at a time. Under the read lock, held by the
  // calling thread throughout; `visit` must not call into this store.
  void for_each_live_chunked(
      const std::function<void(size_t)>& chunks,
      const std::function<void(size_t, Key, std::span<const uint8_t>)>& visit)
      const;

 private:
  ShadowPageMmapKv(durable::FileSystem& fs, std::string dir,
                   const MmapKvGeometry& geometry, uint32_t value_size);

  // Opening steps (shadow_page_mmap_kv_open.cpp).
  ShadowKvStatus load_or_create_head();
  ShadowKvStatus open_base(const MmapKvGeometry& geometry);
  ShadowKvStatus open_delta();

  // The next sequence number; Invariant once they are exhausted.
  // REQUIRES: write_mu_.
  ShadowKvResult<uint64_t> next_sequence();
  // The current value of `key` (delta, else base). REQUIRES: write_mu_.
  ShadowKvResult<DeltaValue> current_value(Key key) const;
  // Appends a record, then applies it. REQUIRES: write_mu_.
  ShadowKvStatus log_and_apply(const DeltaRecord& record);
  // The steps of log_and_apply and of the staged puts; `first`: no record
  // staged before in this batch. REQUIRES: write_mu_.
  ShadowKvStatus append_staged(const DeltaRecord& record, bool first,
                               bool* syncs);
  ShadowKvStatus sync_appended();
  void apply_logged(std::span<const DeltaRecord> records);
  ShadowKvStatus stage_locked(Key key, std::span<const uint8_t> value,
                              StagedPut* staged);
  std::optional<Bytes> to_bytes(DeltaValue v) const;

  // The base's row of trim_arenas(). REQUIRES: both locks.
  ArenaTrimReport trim_base_locked();

  // Maintenance steps (shadow_page_mmap_kv_maintain.cpp).
  struct Pass;
  ShadowKvResult<durable::MaintenanceOutcome> swap(
      Pass& pass, std::unique_ptr<MmapKv> built);
  // Drops the tail, removes the new files, records the failure in the debt
  // and returns `error`.
  ShadowPageKvError record_failure(ShadowPageKvError error,
                                   const std::string& base_path,
                                   const std::string* log_path);
  // Defers a pass that got past admission: drops the tail, reads the delta
  // log's write offset and records the deferral.
  durable::MaintenanceOutcome defer_after_admission(DeferralPoint point,
                                                    uint64_t min_pinned);

  durable::FileSystem* fs_;
  const std::string dir_;
  const MmapKvGeometry geometry_;
  uint32_t value_size_;  // set at open, then fixed
  const std::shared_ptr<durable::GenerationPinTracker> pins_;
  MaintenanceDebt debt_;
  std::atomic<uint64_t> generation_mirror_{0};
  std::atomic<uint64_t> base_entry_count_{0};
  std::atomic<uint64_t> reserved_bytes_{0};
  std::atomic<bool> future_logs_deferred_{false};
  MaintenanceHooks hooks_;

  // Guarded by write_mu_.
  mutable std::mutex write_mu_;
  std::optional<durable::RotatingLog> log_;
  HeadDocument head_;
  std::string base_name_;
  std::string delta_name_;
  uint64_t generation_ = 0;
  uint64_t last_sequence_ = 0;
  TailBuffer<DeltaRecord> tail_;

  // Read under read_mu_ (shared) or write_mu_; changed under both.
  mutable ReadMostlyMutex read_mu_;
  std::shared_ptr<MmapKv> base_;
  UuidDeltaTable delta_;
};

}  // namespace tavrin::id_mapping
