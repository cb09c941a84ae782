// VerbEndpointsShadowPage: the durable verb-endpoints store of a graph index,
// a shadow-page store (durable/shadow_store/shadow_store.h) in a directory of
// its own:
//
//   head            pointer file: base, delta, current_generation and
//                   folded_through_generation (the retention floor)
//   base-G.vep      the "VEPT" slot file of generation G (vept_format.h),
//                   never written in place
//   delta-(G+1).log the "VEND" delta log of every change since
//                   (verb_endpoints_delta_format.h), with up to 4 archives
//
// A read asks the in-memory delta first and the base slot second; a write
// appends one record to the delta log and then applies it to the delta and
// the history (verb_endpoints_delta.h), which also answers reads as of a
// caller generation down to the retention floor.
//
// One writer: the store holds its directory's lock while open, and a second
// open of the same directory in this process shares the open store.
//
// Locks and durability are the shadow-page store's: reads take read_mu_
// shared; put and remove hold write_mu_ for their whole run, their log
// append (synced before they return, at-ack) included. The current
// generation, the written range, the base length and the debt are atomics
// read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/shadow_store/shadow_store.h"
#include "graph/verb_endpoints/verb_endpoints_delta.h"
#include "graph/verb_endpoints/verb_endpoints_error.h"
#include "graph/verb_endpoints/verb_endpoints_sizing.h"
#include "graph/verb_endpoints/verb_endpoints_store.h"

namespace tavrin::graph {

inline constexpr std::string_view kVerbEndpointsLabel = "verb-endpoints";
inline constexpr std::string_view kVerbEndpointsBaseExtension = "vep";
inline constexpr uint64_t kVerbEndpointsThresholdBytes = 4194304;  // 4 MiB
inline constexpr std::string_view kFoldedThroughKey =
    "folded_through_generation";

template <class T>
using VerbResult = Result<T, VerbEndpointsError>;

// Everything the store's two locks guard.
struct VerbEndpointsState
    : durable::shadow_store::ShadowState<VerbEndpointsStore, VerbEndpointsDelta,
                                         VerbEndpointsLogRecord> {
  // The highest caller generation folded into the base (the head's
  // folded_through_generation): as-of reads below it without a history
  // entry are refused. Changed under both locks.
  uint64_t retention_floor = 0;
};

// A maintenance pass's new base.
struct VerbEndpointsBuilt {
  std::shared_ptr<VerbEndpointsStore> base;
  std::optional<uint64_t> deferred_by;
  uint64_t reserved_bytes() const { return base ? base->map_len() : 0; }
};

// What the verb-endpoints store adds to the shadow-page store.
struct VerbEndpointsCodec
    : durable::shadow_store::CodecTypes<
          VerbEndpointsStore, VerbEndpointsDelta, VerbEndpointsLogRecord,
          VerbEndpointsBuilt, ShadowPageError, VerbEndpointsState> {
  static constexpr durable::shadow_store::StoreFacts kFacts{
      kVerbEndpointsLabel,
      kVerbEndpointsBaseExtension,
      durable::LogUse::kVerbEndpoints,
      kVerbEndpointsThresholdBytes,
      "verb-endpoints base {path} is missing but the head names it at "
      "compacted generation {generation}; it held folded endpoints that "
      "cannot be recreated empty. Refusing to open over unknowable loss; "
      "{heal}",
      "no head names a base in {dir} but the directory holds store files "
      "({names}) \u2014 refusing to start an empty store over them; restore "
      "the head, or {heal}",
      ", \u2026",
      "damaged head: it names {key} {name}, which is not a file of the "
      "store's own inside {dir}",
      /*own_names_only=*/true,
      "heal route: quarantine the store directory aside and reopen \u2014 the "
      "empty durable graph state engages the canonical-coverage rebuild."};
  static durable::FixedRecord encode(const VerbEndpointsLogRecord& record) {
    return encode_verb_record(record);
  }
  static void snapshot(const VerbEndpointsDelta& delta,
                       durable::shadow_store::FlatSnapshot& snapshot);
};

struct VerbEndpointsOptions {
  // The free space of the base's file system (tests inject their own).
  FreeSpaceProbe free_space = statvfs_free_bytes;
};

class VerbEndpointsShadowPage
    : public durable::shadow_store::ShadowStore<VerbEndpointsShadowPage,
                                                VerbEndpointsCodec> {
 public:
  // Opens the store in `dir`, creating what is missing: the directory, a
  // fresh head (base-0.vep, delta-1.log, both generations 0), an 8 MiB base,
  // a 1 MiB delta log. Then replays the delta log (and the records its
  // archives still hold) into the delta and the history.
  //
  // Heals: a whole head.next beside a missing head becomes the head (a torn
  // one is removed); a head.next beside a head is removed; a head without a
  // "base" is written afresh, its other keys kept; a base missing at
  // generation 0 is created; a base torn at generation 0 (empty by
  // construction: every write is in the delta log) is moved aside to
  // "<name>.torn-<ms>[-<i>]" and created again, with one line on standard
  // error.
  //
  // Refusals (nothing stays open), as ShadowPageError:
  //   kIo           the directory, its lock (another opener holds it), an
  //                 existence probe that fails otherwise than "not found"
  //   kHeadPointer  the head (or head.next) cannot be read, renamed or
  //                 written
  //   kInvariant    a head without "delta"; a current_generation that is
  //                 not an unsigned decimal of 64 bits (one leading "+"
  //                 allowed); an unparseable folded_through_generation;
  //                 names other than "base-<digits>.vep" / "delta-<digits>.log"
  //                 or naming a symbolic link; store files without a head; a
  //                 delta log missing with no archive above generation 0
  //   kBaseStore    the base: missing or torn above generation 0, torn at 0
  //                 and not movable aside, otherwise not openable/creatable
  //   kDeltaLog     the delta log cannot be opened
  // A head without folded_through_generation at a generation above 0 opens
  // with a retention floor of 0 and one line on standard error.
  static Result<std::shared_ptr<VerbEndpointsShadowPage>, ShadowPageError>
  open(durable::FileSystem& fs, const std::string& dir,
       VerbEndpointsOptions options = {});

  VerbEndpointsShadowPage(const VerbEndpointsShadowPage&) = delete;
  VerbEndpointsShadowPage& operator=(const VerbEndpointsShadowPage&) = delete;
  ~VerbEndpointsShadowPage();

  // ---- Reads (read_mu_ shared).

  // The current endpoints: the delta's value (none for a tombstone), else
  // the base slot. Never fails.
  std::optional<VerbEndpoints> get(uint64_t verb_int) const;
  // As of caller generation `generation` (UINT64_MAX: now): the history
  // value with the greatest generation not above it; without one, refused
  // below the retention floor (kAsOfRetentionRefusal), else the base slot.
  VerbResult<std::optional<VerbEndpoints>> get_at_generation(
      uint64_t verb_int, uint64_t generation) const;
  // get_at_generation of each verb, in order, under one lock; the first
  // refusal fails the batch. `out` is replaced.
  VerbResult<std::monostate> get_many_at_generation(
      std::span<const uint64_t> verbs, uint64_t generation,
      std::vector<std::optional<VerbEndpoints>>* out) const;

  // Verbs with present endpoints: the base's occupied slots, less those the
  // delta removes, plus the delta's present values for slots the base does
  // not hold. One pass over the delta, none over the base.
  uint64_t present_count() const;

  // ---- Writes (write_mu_; the record synced before they return).

  // Records endpoints for `verb_int` at caller generation `generation`.
  // Refusals, nothing written: kInvalidFile "write brake: ..." while the
  // delta log is at 8x the threshold with maintenance latched failing;
  // kVerbIdOverCapacity when the verb's slot lies beyond what the larger of
  // the mapping ceiling and the base length can hold (the free space is
  // asked only when the verb raises the written range past the capacity
  // last computed); kInvalidFile "delta log: ..." when the append or its
  // sync fails (the delta and the history keep the previous state).
  VerbResult<std::monostate> put(uint64_t verb_int, uint64_t source_int,
                                 uint64_t target_int, uint8_t verb_type,
                                 uint64_t generation);
  // Records a removal; answers whether the verb had endpoints. A verb at or
  // beyond the base capacity that the delta does not hold records nothing
  // and answers false; otherwise a tombstone is recorded even when the verb
  // had no endpoints. Errors: kInvalidFile "delta log: ...".
  VerbResult<bool> remove(uint64_t verb_int, uint64_t generation);

  // A pin on the current store generation: while it is held no maintenance
  // pass folds the files that serve it.
  durable::PinGuard pin_current_generation();

  // ---- Facts (lock-free).

  // 1 + the highest verb int ever written (or the base's high water).
  uint64_t written_range() const {
    return written_range_.load(std::memory_order_acquire);
  }
  // The length of the current base file.
  uint64_t base_len() const { return reserved_bytes_value(); }
  // The retention floor.
  uint64_t retention_floor() const;
  // Whether a trim left the store without a usable base (a reopen after
  // the cut failed): reads then answer from the delta only, and as-of
  // reads, writes and passes are refused with failure_text().
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string failure_text() const;

  // ---- Maintenance (verb_endpoints_maintain.cpp).

  // One pass (ShadowStore::run_pass with build_verb_endpoints_base): folds
  // the delta into base-(G+1).vep off the lock and swaps it in with a new
  // delta-(G+2).log holding the writes made meanwhile; the head's
  // folded_through_generation becomes the greatest history generation at
  // admission (or the old floor when larger), and as-of reads below it
  // without a later history entry are refused. Unforced passes run above
  // 4 MiB of delta only. Outcomes and errors are run_pass's; a failed
  // store refuses with kInvariant.
  Result<durable::MaintenanceOutcome, ShadowPageError> maintain(bool force);
  // maintain() as a report row labelled "verb-endpoints" (a failure is a
  // "failed" row with the error's text). Never fails.
  MaintenanceReport maintenance_report(bool force);
  // The status row labelled "verb-endpoints" (threshold 4 MiB): reserved
  // bytes = the base length, needed = 256 + 36 x written range
  // (saturating).
  MaintenanceStatus maintenance_status() const;

  // ---- Shadow-page store hooks (public for the package's detection).
  VerbEndpointsLogRecord decode_record(const durable::FixedRecord& f) const {
    return decode_verb_record(f);
  }
  Result<std::monostate, ShadowPageError> head_loaded();
  void head_keys_locked(durable::shadow_store::HeadDocument& head,
                        uint64_t generation);
  Result<std::monostate, ShadowPageError> base_opened();
  void record_replayed(const VerbEndpointsLogRecord& record);
  void pass_admitted_locked();
  Result<std::monostate, ShadowPageError> check_swap(VerbEndpointsBuilt&) {
    return std::monostate{};
  }
  void installed_locked();
  // The arena trim's base row (ShadowStore::trim_arenas, both locks held):
  // the base is cut to max(292, 256 + 36 x high water) bytes when that is
  // shorter. The mapping is released before the cut and the file reopened
  // after it; when that reopen fails the store is failed (failed()).
  uint64_t base_bytes_locked() const;
  ArenaTrimReport trim_base_locked(const durable::shadow_store::TrimRow& row);
  uint64_t reserved_after_trim_locked(uint64_t before) const;

 private:
  VerbEndpointsShadowPage(durable::FileSystem& fs, std::string dir,
                          VerbEndpointsOptions options);
  static Result<std::unique_ptr<VerbEndpointsShadowPage>, ShadowPageError>
  open_unshared(durable::FileSystem& fs, const std::string& dir,
                VerbEndpointsOptions options);

  // The current value. REQUIRES: write_mu_ or read_mu_.
  std::optional<VerbEndpoints> current_locked(uint64_t verb_int) const;
  // The value as of `generation`. REQUIRES: read_mu_.
  VerbResult<std::optional<VerbEndpoints>> as_of_locked(
      uint64_t verb_int, uint64_t generation) const;
  // Raises the written range to verb_int + 1, refusing a verb whose slot no
  // base could map. REQUIRES: write_mu_.
  VerbResult<std::monostate> reserve_range_locked(uint64_t verb_int);
  // Appends `record` (its sequence assigned here) and applies it.
  // REQUIRES: write_mu_.
  VerbResult<std::monostate> write_locked(VerbEndpointsLogRecord record);
  void raise_written_range(uint64_t range);

  VerbEndpointsOptions options_;
  std::atomic<uint64_t> written_range_{0};
  // The slots the last asked ceiling allows (0: not asked yet). write_mu_.
  uint64_t capacity_cache_ = 0;
  // The retention floor a running pass's swap records. write_mu_.
  uint64_t fold_floor_ = 0;
  // The written range when the running pass was admitted. write_mu_.
  uint64_t fold_range_ = 0;
  // Set, with failure_, when the base is gone after a failed trim.
  std::atomic<bool> failed_{false};
  std::string failure_;  // both locks to write; either to read
};

}  // namespace tavrin::graph
