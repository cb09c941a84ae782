// ShadowPageI2uStore: the durable int_to_uuid half of the id mapper, a
// shadow-page store from dense entity ints to 16-byte UUIDs in a directory
// of its own:
//
//   head          pointer file: base, delta, current_generation (store_head.h)
//   base-G.bin    the "IUID" slot file of generation G (int_to_uuid_base.h), never
//                 written in place
//   delta-(G+1).log  the "I2UD" delta log of every write since (a rotating
//                 log, int_to_uuid_delta_format.h), with up to 4 archives
//
// A read looks in the in-memory delta first and falls back to the base slot;
// a write appends one record to the delta log and then applies it to the
// delta (int_to_uuid_delta.h). The store also keeps the allocation watermark
// next_int, from which the mapper mints ints. Folding the delta into a new
// base (maintenance) works on the state this class guards, through
// lock_state().
//
// Locks and durability are the shadow-page store's (shadow_store.h): get,
// get_at_generation, len and delta_entry read under read_mu_ shared (which
// also guards the live adjustment); put and remove hold write_mu_ for their
// whole run, their log append (and its sync, at-ack) included. next_int is
// an atomic read without a lock. A caller that also holds one of the
// mapper's assign shards takes the shard first.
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
#include "common/mutex.h"
#include "common/result_objects.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/maintenance.h"
#include "durable/rotating_log.h"
#include "durable/uuid_text.h"
#include "durable/shadow_store/shadow_store.h"
#include "id_mapping/int_to_uuid/int_to_uuid_compaction.h"
#include "id_mapping/int_to_uuid/int_to_uuid_delta.h"
#include "id_mapping/int_to_uuid/int_to_uuid_delta_format.h"
#include "id_mapping/id_error.h"
#include "id_mapping/int_to_uuid/int_to_uuid_base.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "durable/shadow_store/read_mostly_mutex.h"
#include "durable/shadow_store/maintenance_pass.h"
#include "durable/shadow_store/store_head.h"
#include "durable/shadow_store/tail_buffer.h"

namespace tavrin::id_mapping {

// A write of the store: nothing, or the mapper's error.
using I2uWriteStatus = Result<std::monostate, IdError>;
// A store operation that returns nothing.
using I2uStatus = Result<std::monostate, ShadowPageI2uError>;

// Everything the store's two locks guard: the shadow-page store's state and
// the live adjustment. Maintenance and the arena trim read and replace it
// under lock_state().
struct I2uStoreState : ShadowState<IuidBase, I2uDelta, I2uRecord> {
  // Read under read_mu_ (shared) or under write_mu_; changed under both.
  // Ints live in the delta but not in the base, minus ints live in the base
  // but tombstoned in the delta.
  int64_t live_adjustment = 0;
};

// What the int_to_uuid store adds to the shadow-page store (shadow_store.h):
// "IUID" slot bases, "I2UD" delta records, the delta map and its texts.
struct IntToUuidCodec : CodecTypes<IuidBase, I2uDelta, I2uRecord,
                                   IntToUuidBuild, ShadowPageI2uError,
                                   I2uStoreState> {
  static constexpr StoreFacts kFacts{
      kIntToUuidLabel, kIntToUuidBaseExtension, durable::LogUse::kIntToUuid,
      kMaintenanceThresholdBytes,
      "int_to_uuid base {path} is missing but the head names it at compacted "
      "generation {generation}; it held folded content that cannot be "
      "recreated empty. Refusing to open over unknowable loss; {heal}",
      "no head names a base in {dir} but the directory holds store files "
      "({names}) \u2014 refusing to start an empty store over them; restore "
      "the head, or {heal}",
      ", \u2026",
      "head names {key} {name}, which is not a file inside the store "
      "directory"};
  static void snapshot(const I2uDelta& delta, FlatSnapshot& snapshot);
  static durable::FixedRecord encode(const I2uRecord& record) {
    return encode_i2u_record(record);
  }
};

// The live adjustment of `delta` against `base`: +1 per int the delta makes
// live that the base has not, -1 per base-live int the delta tombstones.
int64_t live_adjustment_against(const I2uDelta& delta, const IuidBase& base);

class ShadowPageI2uStore
    : public ShadowStore<ShadowPageI2uStore, IntToUuidCodec> {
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
  // next_int when every int below it is live (the live count equals it,
  // both read under one hold of the lock), else nullopt: a reader may then
  // take any int below it as mapped without looking it up.
  std::optional<uint64_t> dense_live_end() const;
  // out[k] = get(entity_ints[k]) for every k, under one hold of the lock,
  // with the lookups hinted first: for scans that probe many at once.
  // REQUIRES: out has room for entity_ints.size() values.
  void get_many(std::span<const uint64_t> entity_ints,
                std::optional<UuidBytes>* out) const;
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

  // put in steps (StagedWrites, shadow_store.h), for a caller that syncs
  // this store's log beside another store's or for several callers at once:
  // stage_put keeps a record and the writer lock; stage_more keeps another
  // one (a failure leaves the staged ones as they were); sync_staged
  // appends them to the log and syncs them together, counted as their
  // appends one by one (a failure takes them all back out of the log, as a
  // put's would);
  // apply_staged applies them in order and releases the lock. Errors as put.
  // Kept beside each staged record: whether its int was live before it,
  // and the largest int staged up to it (a new int above that has no
  // earlier record in the batch).
  struct StagedLive {
    bool was_live = false;
    uint64_t max_int = 0;
  };
  using StagedPut = StagedWrites<ShadowPageI2uStore, I2uRecord, StagedLive>;
  Result<StagedPut, IdError> stage_put(uint64_t entity_int,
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
  Result<uint64_t, IdError> allocate_int();
  // Raises next_int to `value` when it is lower (atomic maximum).
  void raise_next_int(uint64_t value);

  // ---- Durability.

  // ---- Facts for the mapper, maintenance and status rows.
  // Pins, the durability of the delta log (set_durability, durability,
  // flush_pending) and the facts the mapper, maintenance and status read
  // (dir, current_generation, delta_bytes, reserved_bytes, debt,
  // pin_tracker, delta_entry_count, last_sequence, delta_log_report) are
  // the shadow-page store's (shadow_store.h).

  // The base's id space (its layout), fixed for the store's life.
  IdSpace id_space() const { return id_space_; }
  bool wide() const { return id_space_ == IdSpace::kU64; }
  // ---- Maintenance (shadow_page_i2u_maintain.cpp).

  // One maintenance pass (ShadowStore::run_pass): the new base-(G+1).bin is
  // built by int_to_uuid_compaction.h at a capacity of at least twice the
  // watermark; the swap checks the watermark again (mints during the build
  // raised it), a failed check recorded as the pass's failure.
  Result<durable::MaintenanceOutcome, ShadowPageI2uError> maintain(bool force);
  // maintain() as a report row labelled "int_to_uuid": the delta gauge
  // before and after, the duration; an error becomes a "failed" row.
  MaintenanceReport maintenance_report(bool force);
  // The status row labelled "int_to_uuid" (threshold 8 MiB), with the arena
  // reserved bytes and the needed bytes (4096 + 48 x next_int, saturating).
  MaintenanceStatus maintenance_status() const;
  // ---- Arena trim (shadow_page_i2u_maintain.cpp).

  // The arena trim (ShadowStore::trim_arenas) cuts the base's slots to the
  // smallest power of two not below twice the base's own watermark
  // (int_to_uuid_trim_slots), the capacity written and synced before the
  // cut (shrink_arena_file), then opens and validates it again in place of
  // the old base. Refused besides when the target would cut assigned slots,
  // or when a step fails (the base error's text); after a failure the old
  // base stays, reading no slot at or beyond the target, which every
  // shorter file still holds. Reserved bytes: the base file's size on disk
  // (the size read at the start when it cannot be read again).

  // ---- Exclusive access for maintenance and the arena trim.

  class LockedState {
   public:
    I2uStoreState& operator*() const { return *state_; }
    I2uStoreState* operator->() const { return state_; }

   private:
    friend class ShadowPageI2uStore;
    explicit LockedState(ShadowPageI2uStore* store)
        : write_lock_(store->write_mu_),
          read_lock_(store->read_mu_),
          state_(&store->state_) {}
    // Returned to the caller: unique_locks, which the analysis does not
    // follow.
    std::unique_lock<Mutex> write_lock_;
    std::unique_lock<ReadMostlyMutex> read_lock_;
    I2uStoreState* state_;
  };
  // Holds both locks (write_mu_, then read_mu_ exclusively) while the result
  // lives.
  LockedState lock_state() { return LockedState(this); }

 private:
  friend class ShadowStore<ShadowPageI2uStore, IntToUuidCodec>;

  ShadowPageI2uStore(durable::FileSystem& fs, std::string dir,
                     IdSpace id_space);

  // The steps of put and remove (the staged record keeps whether the int
  // was live). REQUIRES: write_mu_ (held by `staged`, or by the caller).
  I2uWriteStatus stage_locked(uint64_t entity_int, const UuidBytes* uuid,
                              StagedPut* staged);
  I2uWriteStatus write_locked(uint64_t entity_int, const UuidBytes* uuid);
  // Whether the int is live now: the delta's answer, else the base slot's.
  // REQUIRES: write_mu_ or read_mu_.
  bool live_locked(uint64_t entity_int) const;
  // The live count, as len(). REQUIRES: read_mu_.
  uint64_t live_count_locked() const;

  // Hooks of the shadow-page store (shadow_store.h).
  I2uRecord decode_record(const durable::FixedRecord& fixed) const {
    return decode_i2u_record(fixed);
  }
  I2uStatus base_opened();
  void record_replayed(const I2uRecord& record);
  I2uStatus check_swap(IntToUuidBuild& built) {
    return check_int_to_uuid_swap(*built.base, next_int_value());
  }
  void installed_locked() {
    state_.live_adjustment = live_adjustment_against(state_.delta, *state_.base);
  }
  uint64_t base_bytes_locked() const;
  ArenaTrimReport trim_base_locked(const TrimRow& row);
  uint64_t reserved_after_trim_locked(uint64_t before) const;

  IdSpace id_space_;  // the base's, set at open
  std::atomic<uint64_t> next_int_{0};
};

}  // namespace tavrin::id_mapping
