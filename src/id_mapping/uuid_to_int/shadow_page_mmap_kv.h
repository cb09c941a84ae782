// ShadowPageMmapKv: the durable uuid_to_int store. It maps 16 UUID bytes to
// an entity int, stored as 4 or 8 little-endian value bytes. Its state is an
// immutable "MKV1" base file of one generation plus every write made since:
// the writes sit in memory in the delta table (uuid_to_int_delta_table.h) and,
// durably, in an "MKVL" delta log. The "head" pointer file names the current
// base and delta log and the base's generation (store_head.h). Directory
// layout and record format: docs/formats/uuid_to_int_store.md.
//
// A read consults the delta first and the base second; a write appends to
// the delta log first and then updates the delta. Compaction (folding the
// delta into the base of the next generation) is the maintenance pass,
// which builds off-lock and swaps under both locks below.
//
// Ownership, locks and durability are the shadow-page store's
// (shadow_store.h): readers (get and the as-of read) hold read_mu_ shared
// and never wait for a log sync; puts and removes hold write_mu_ for their
// whole run, their log append (and its sync, at-ack) included. MmapKv reads
// are lock-free, so a shared hold on read_mu_ suffices to read the base.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
#include "durable/shadow_store/shadow_store.h"
#include "id_mapping/id_error.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "durable/shadow_store/read_mostly_mutex.h"
#include "durable/shadow_store/maintenance_pass.h"
#include "durable/shadow_store/store_head.h"
#include "durable/shadow_store/tail_buffer.h"
#include "id_mapping/uuid_to_int/uuid_to_int_delta_table.h"
#include "id_mapping/uuid_to_int/uuid_to_int_compaction.h"
#include "id_mapping/uuid_to_int/uuid_to_int_delta_format.h"

namespace tavrin::id_mapping {

// The key size the store accepts (a UUID).
inline constexpr uint32_t kUuidKeySize = 16;

template <class T>
using ShadowKvResult = Result<T, ShadowPageKvError>;
using ShadowKvStatus = ShadowKvResult<std::monostate>;

// What the uuid_to_int store adds to the shadow-page store (shadow_store.h):
// MKV1 bases, "MKVL" delta records, the delta table and its texts.
struct UuidToIntCodec : CodecTypes<MmapKv, UuidDeltaTable, DeltaRecord,
                                   UuidToIntBuild, ShadowPageKvError> {
  static constexpr StoreFacts kFacts{
      kUuidToIntLabel, kUuidToIntBaseExtension, durable::LogUse::kUuidToInt,
      kMaintenanceThresholdBytes,
      "head names base {path} at generation {generation} but the file is "
      "missing \u2014 it held every mapping folded by compaction, and "
      "recreating it empty would lose them and re-mint their ints. Refusing "
      "to open; {heal}",
      "no head pointer file in {dir}, yet it holds store files ({names}) "
      "\u2014 a store writes its head before any of its files, so this is no "
      "power-cut leftover; refusing to start a new store that would hide "
      "every mapping they hold. Restore the head, or quarantine the store "
      "directory aside and reopen \u2014 the empty mapper engages the "
      "coordinated rebuild from canonical",
      ", ...",
      "head names {name}, which is not a file name inside the store "
      "directory {dir}"};
  static durable::FixedRecord encode(const DeltaRecord& record) {
    return encode_delta_record(record);
  }
  static void snapshot(const UuidDeltaTable& delta, FlatSnapshot& snapshot);
};

class ShadowPageMmapKv
    : public ShadowStore<ShadowPageMmapKv, UuidToIntCodec> {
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

  // The first three checks of open_or_create, which touch no file: an
  // opener checks them before it takes (and so creates) the directory.
  static ShadowKvStatus check_geometry(const MmapKvGeometry& geometry);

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
  // touches is loaded ahead, and the base's directory entries), for scans
  // that probe many at once. Changes nothing.
  void prefetch(std::span<const UuidBytes> keys) const;
  // The second step for keys prefetch() was given some lookups earlier: the
  // base buckets their directory entries name. Changes nothing.
  void prefetch_base_buckets(std::span<const UuidBytes> keys) const;

  // Stores `value` (value_size() bytes) under `key`; returns the previous
  // value, if any. Errors, each leaving the store as it was: Invariant
  // "val.len() = <n> expected <m>"; BaseStore when the base cannot be read;
  // DeltaLog when the append fails (a sequence number is used up all the
  // same); Invariant when sequence numbers are exhausted (a log replayed
  // with a record numbered 2^64 - 1).
  ShadowKvResult<std::optional<Bytes>> put(Key key,
                                           std::span<const uint8_t> value);

  // put in steps (StagedWrites, shadow_store.h): stage_put keeps a record
  // and the writer lock; stage_more keeps another one (a failure leaves the
  // staged ones as they were); sync_staged appends them to the log and
  // syncs them together; apply_staged applies them in order and releases
  // the lock.
  // Errors as put's, except that the base is not read (no previous value).
  using StagedPut = StagedWrites<ShadowPageMmapKv, DeltaRecord>;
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

  // -- Maintenance (shadow_page_mmap_kv_maintain.cpp) --------------------
  // One maintenance pass (ShadowStore::run_pass): the new base-(G+1).mkv is
  // built by uuid_to_int_compaction.h within `budget` (at most 120 s,
  // tested before every build attempt).
  ShadowKvResult<durable::MaintenanceOutcome> maintain(
      std::chrono::nanoseconds budget, bool force);
  // maintain() as a report row labelled "uuid_to_int": the delta gauge
  // before and after, the duration; an error becomes a "failed" row.
  MaintenanceReport maintenance_report(std::chrono::nanoseconds budget,
                                       bool force);
  // The status row labelled "uuid_to_int" (threshold 8 MiB), with the
  // arena reserved bytes and the needed bytes (the base size planned for
  // depth 12, 8 MiB and approx_len() entries).
  MaintenanceStatus maintenance_status() const;
  // -- Arena trim (shadow_page_mmap_kv_maintain.cpp) ---------------------
  // The arena trim (ShadowStore::trim_arenas) cuts the base to the end of
  // its last allocated bucket (never below the header, the full directory
  // and two buckets), synced first, then opens it again in place of the old
  // mapping. Refused besides when a step fails (sync, size, open, cut,
  // fsync, re-open: "shadow_page_mmap_kv I/O: ..." or "shadow_page_mmap_kv
  // base store: ..."); a re-open that fails after the cut keeps the old
  // mapping: reads never leave the allocated buckets, which the shorter
  // file still holds. Reserved bytes: the base's mapped length.

  // Pins, the durability of the delta log (set_durability, durability,
  // flush_pending) and the facts the mapper, maintenance and status read
  // (dir, current_generation, delta_bytes, reserved_bytes, debt,
  // pin_tracker, delta_entry_count, last_sequence, delta_log_report) are
  // the shadow-page store's (shadow_store.h).

  // -- Facts, for the mapper, maintenance and status ---------------------
  // The geometry given at open (used to create bases).
  const MmapKvGeometry& geometry() const { return geometry_; }
  // Value bytes of every entry: the base's val_size, fixed for the store's
  // life (a compaction builds with it).
  uint32_t value_size() const { return value_size_; }
  // Live entries of the base, counted when it was installed.
  uint64_t base_entry_count() const {
    return base_entry_count_.load(std::memory_order_relaxed);
  }
  // base_entry_count() + delta_entry_count(), saturating.
  uint64_t approx_len() const;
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
  friend class ShadowStore<ShadowPageMmapKv, UuidToIntCodec>;

  ShadowPageMmapKv(durable::FileSystem& fs, std::string dir,
                   const MmapKvGeometry& geometry, uint32_t value_size);

  // The current value of `key` (delta, else base). REQUIRES: write_mu_.
  ShadowKvResult<DeltaValue> current_value(Key key) const;
  // Appends a record, syncs it as the log's mode says, then applies it.
  // REQUIRES: write_mu_.
  ShadowKvStatus log_and_apply(const DeltaRecord& record);
  // Invariant unless `value` is value_size() bytes long.
  ShadowKvStatus check_value_size(std::span<const uint8_t> value) const;
  // The record of a put of `value` (checked as above), with the next
  // sequence number. REQUIRES: write_mu_.
  ShadowKvResult<DeltaRecord> put_record(Key key,
                                         std::span<const uint8_t> value);
  // A put's record staged. REQUIRES: write_mu_ (held by `staged`).
  ShadowKvStatus stage_locked(Key key, std::span<const uint8_t> value,
                              StagedPut* staged);
  // The next sequence number; Invariant once they are exhausted.
  // REQUIRES: write_mu_.
  ShadowKvResult<uint64_t> take_sequence();
  std::optional<Bytes> to_bytes(DeltaValue v) const;

  // Hooks of the shadow-page store (shadow_store.h).
  DeltaRecord decode_record(const durable::FixedRecord& fixed) const {
    return decode_delta_record(fixed, value_size_);
  }
  ShadowKvStatus base_opened();
  void record_replayed(const DeltaRecord&) {}
  ShadowKvStatus check_swap(const UuidToIntBuild&) { return std::monostate{}; }
  void installed_locked() {
    base_entry_count_.store(state_.base->len(), std::memory_order_relaxed);
  }
  uint64_t base_bytes_locked() const { return state_.base->mapped_length(); }
  ArenaTrimReport trim_base_locked(const TrimRow& row);
  uint64_t reserved_after_trim_locked(uint64_t) const {
    return state_.base->mapped_length();
  }

  const MmapKvGeometry geometry_;
  uint32_t value_size_;  // set at open, then fixed
  std::atomic<uint64_t> base_entry_count_{0};
};

}  // namespace tavrin::id_mapping
