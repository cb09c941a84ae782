// BinaryIdMapper: the durable two-way mapping between entity UUIDs (16 raw
// bytes) and dense entity ints of one id space, over two stores that it owns
// and keeps in step:
//   uuid_to_int  ShadowPageMmapKv: UUID -> the int, 4 (U32) or 8 (U64) bytes
//                little-endian;
//   int_to_uuid  ShadowPageI2uStore: slot i holds the UUID of int i; it also
//                keeps the allocation watermark next_int.
// A pair is whole when uuid_to_int maps U to i and int_to_uuid slot i holds
// U. Minting appends int_to_uuid first and uuid_to_int second, syncs the
// two logs together and applies both once both are durable; removing
// tombstones int_to_uuid first and uuid_to_int second. A stop between the
// two writes (or a power cut that keeps only one log's sync) leaves a torn
// pair, which open_existing() completes.
//
// Ints are minted from next_int in increasing order from 0, one int per
// UUID, ever; a retired int is never minted again (only restore() brings a
// retired pair back, with the same UUID and int). The largest mintable int
// is 2^32 - 2 in U32 and 2^64 - 2 in U64.
//
// Ownership: the mapper owns both stores; callers share it through
// std::shared_ptr (the JavaScript object, a metadata index, iterators).
// Dropping the last reference unmaps and closes every file without a sync.
//
// Thread safety: every method may be called from any thread. get_or_assign,
// remove and restore hold the UUID's assign shard (one of 256, chosen by a
// fixed multiplicative hash of its bytes) for their whole run, so two of
// them on one UUID are serialised while UUIDs of other shards go on in
// parallel. Inside, each store call takes that store's own lock and
// releases it before the next: the lock order is assign shard first, then
// one store lock at a time. The one exception is a mint's pair write, which
// holds the int_to_uuid store's writer lock and then the uuid_to_int one's
// while both logs sync; concurrent mints queue their pairs there, and one
// of them writes them all with one sync per log (group commit). Lookups
// take no shard. next_int is an atomic read without a lock.
//
// Durability: both delta logs are at-ack after every opening: a mint,
// remove or restore returns once its records are synced. After
// set_log_durability(kDeferred) they return once the records are in the
// page cache (a process crash keeps them, a power loss may not) until
// flush() or a switch back to at-ack.
//
// Errors are BinaryIdMapperError values: the uuid_to_int store's wrapped as
// kShadowPageKv ("shadow-page kv: ..."), the int_to_uuid store's as that
// store reports them to the mapper (kIo, its base's own kinds, or
// kShadowPageI2u text).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/id_space.h"
#include "common/mutex.h"
#include "common/result_objects.h"
#include "common/side_thread.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "durable/rotating_log.h"
#include "id_mapping/mapper/id_store_errors.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace tavrin::id_mapping {

template <class T>
using MapperResult = Result<T, BinaryIdMapperError>;
using MapperStatus = MapperResult<std::monostate>;

// Bytes given to a new store's base file unless the caller says otherwise.
inline constexpr uint64_t kDefaultIdStoreSize = 8388608;
inline constexpr size_t kAssignShards = 256;
// The bytes of one int_to_uuid slot.
inline constexpr uint32_t kIntToUuidEntrySize = 24;
// How far past the watermark a torn mint's int may sit and still be
// completed at open.
inline constexpr uint64_t kTornRepairHeadroom = 1048576;
// Torn pairs narrated one line each at open; the rest are counted.
inline constexpr size_t kTornNarrationCap = 8;

// The value width of an id space: 4 bytes for U32, 8 for U64.
inline constexpr uint32_t int_value_size(IdSpace space) {
  return space == IdSpace::kU64 ? 8 : 4;
}

// How to open a mapper. The sizes and the hash geometry shape only stores
// created by this opening; an existing store keeps what its files record.
struct BinaryIdMapperParams {
  std::string uuid_to_int_path;  // store directory, kept as given
  std::string int_to_uuid_path;  // store directory, kept as given
  uint64_t int_to_uuid_size = kDefaultIdStoreSize;  // bytes of a new base
  uint64_t uuid_to_int_size = kDefaultIdStoreSize;  // bytes of a new base
  uint32_t key_size = kUuidKeySize;                 // always 16
  uint32_t value_size = int_value_size(IdSpace::kU64);
  uint32_t bucket_capacity = 16;
  uint32_t max_global_depth = 12;
  IdSpace id_space = IdSpace::kU64;

  // The defaults for `space`, value size included.
  static BinaryIdMapperParams for_paths(std::string uuid_to_int_path,
                                        std::string int_to_uuid_path,
                                        IdSpace space = IdSpace::kU64);
};

// One finding of the consistency scan: a pair with one half written.
enum class TornKind : uint8_t {
  // uuid_to_int maps U to i; int_to_uuid has no record of i.
  kMintLostIntToUuid = 0,
  // int_to_uuid slot i holds U; uuid_to_int has no record of U.
  kMintLostUuidToInt = 1,
  // uuid_to_int maps U to i; int_to_uuid's delta tombstones i.
  kRemoveLostUuidToInt = 2,
  // int_to_uuid slot i holds U; uuid_to_int's delta tombstones U.
  kRemoveLostIntToUuid = 3,
};

struct TornPair {
  TornKind kind;
  uint64_t entity_int;
  UuidBytes uuid;
  bool operator==(const TornPair&) const = default;
};

// Both halves verified against each other.
struct ConsistencyScan {
  uint64_t forward = 0;  // uuid_to_int entries whose int_to_uuid slot agrees
  uint64_t reverse = 0;  // live int_to_uuid slots whose uuid_to_int agrees
  std::vector<TornPair> torn;  // forward findings first, each pass in order
};

// Both stores pinned at one generation. The guards refer to the stores'
// trackers, so a pin may outlive the mapper. Ending it (release() or
// destruction) unpins the uuid_to_int store first, then the int_to_uuid
// store, once.
class MapperPin {
 public:
  MapperPin(durable::PinGuard uuid_to_int, durable::PinGuard int_to_uuid,
            uint64_t generation)
      : uuid_to_int_(std::move(uuid_to_int)),
        int_to_uuid_(std::move(int_to_uuid)),
        generation_(generation) {}
  MapperPin(MapperPin&&) noexcept = default;
  MapperPin& operator=(MapperPin&& other) noexcept {
    release();
    uuid_to_int_ = std::move(other.uuid_to_int_);
    int_to_uuid_ = std::move(other.int_to_uuid_);
    generation_ = other.generation_;
    return *this;
  }
  ~MapperPin() { release(); }

  uint64_t generation() const { return generation_; }
  bool held() const { return uuid_to_int_.held(); }
  void release() {
    uuid_to_int_.release();
    int_to_uuid_.release();
  }

 private:
  durable::PinGuard uuid_to_int_;
  durable::PinGuard int_to_uuid_;
  uint64_t generation_;
};

// Fixed facts and counts of a mapper.
struct BinaryIdMapperDiagnostics {
  uint32_t uuid_size = kUuidKeySize;
  uint32_t int_size = 0;  // 4 or 8
  uint32_t int_to_uuid_entry_size = kIntToUuidEntrySize;
  uint32_t assign_shards = kAssignShards;
  uint64_t size = 0;  // live mappings
  uint64_t next_int = 0;
  IdSpace id_space = IdSpace::kU64;
};

// The assign shard of a UUID: h = 256; h = (h ^ b) * 0x9E3779B97F4A7C15 for
// every byte b in order (mod 2^64); the top 8 bits of h. The same in every
// process.
size_t assign_shard_of(std::span<const uint8_t, 16> uuid);

class BinaryIdMapper {
 public:
  // Opens the uuid_to_int store, then the int_to_uuid store, each creating
  // what its directory lacks (a directory with no store gets a new empty
  // one; a lost base of a compacted generation or a head missing beside
  // store files is refused by the store, never recreated). The two stores
  // are not compared with each other. Errors: the uuid_to_int store's as
  // kShadowPageKv; the int_to_uuid store's I/O as kIo, its base-file kinds
  // unchanged, anything else as kShadowPageI2u. When the second store
  // fails the first is closed again.
  //
  // One writer per store: the mapper holds the locks of both directories
  // (durable/store_lock.h) until it closes, so an opener in another process
  // is refused before any file is read or written, with the error its store
  // gives for its directory ("... store directory <dir> is locked by another
  // opener (one writer per store)"). In this process, opening the directories of a mapper that is
  // still open (held by any object, pin, iterator or pass) answers that
  // mapper, as it is, whichever factory is called and whatever sizes,
  // geometry and id space are given: a fresh open of existing stores would
  // ignore them as well. Pairing either directory with another partner
  // than the open mapper's is refused (kIo naming both directories).
  static MapperResult<std::shared_ptr<BinaryIdMapper>> open_or_create(
      durable::FileSystem& fs, BinaryIdMapperParams params);

  // The same openings; then refuses (kInconsistencyAtOpen) a uuid_to_int
  // value width other than the int_to_uuid base's (8 bytes wide, 4
  // narrow); then verifies every entry of each store against the other,
  // completes torn pairs from their surviving half (through the stores'
  // ordinary writes, so each completion is logged and durable as at-ack
  // says) and verifies again. Histories that no power cut can leave are
  // refused before anything is written: a torn mint whose int lies beyond
  // the id space or at least kTornRepairHeadroom past the watermark, two
  // torn mints claiming one int or one UUID, an int_to_uuid slot holding
  // another UUID than uuid_to_int says. Narrates each of the first 8
  // completions, the count of the rest, and a summary line on standard
  // error; stores with more than 99999 ints or entries also get a START
  // and a COMPLETE line. Completions written before a later refusal stay
  // (each is valid on its own).
  static MapperResult<std::shared_ptr<BinaryIdMapper>> open_existing(
      durable::FileSystem& fs, BinaryIdMapperParams params);

  BinaryIdMapper(const BinaryIdMapper&) = delete;
  BinaryIdMapper& operator=(const BinaryIdMapper&) = delete;
  ~BinaryIdMapper();

  // ---- Lookups (no shard lock).

  // The int of `uuid`; nullopt when it has none or is not 16 bytes long.
  // Errors: kShadowPageKv when the uuid_to_int store cannot be read. During
  // a concurrent mint of the same UUID it answers nullopt until the mint's
  // uuid_to_int write has landed.
  MapperResult<std::optional<uint64_t>> get_int(
      std::span<const uint8_t> uuid) const;
  // The UUID of `entity_int`, or nullopt. Never fails.
  std::optional<UuidBytes> get_uuid(uint64_t entity_int) const;
  // As of store generation `generation` (the stores' history, else their
  // base). A UUID of another length than 16 answers nullopt; errors as
  // get_int.
  MapperResult<std::optional<uint64_t>> get_int_at_generation(
      std::span<const uint8_t> uuid, uint64_t generation) const;
  std::optional<UuidBytes> get_uuid_at_generation(uint64_t entity_int,
                                                  uint64_t generation) const;
  // Live mappings (the int_to_uuid store's live count).
  uint64_t len() const { return int_to_uuid_->len(); }
  // The int the next mint takes; every int ever minted lies below it.
  uint64_t next_int() const { return int_to_uuid_->next_int_value(); }
  // Appends to `out`, in ascending order, every live int at positions
  // [begin, end), one int_to_uuid lookup (and lock) per position, so a
  // mapping that changes during the scan is seen before or after the change.
  void scan_live_ints(uint64_t begin, uint64_t end,
                      std::vector<uint64_t>& out) const;

  // ---- Writes (under the UUID's assign shard).

  // The int of `uuid`, minted when it has none: int_to_uuid gets (i, U)
  // first, then uuid_to_int gets U -> i. Concurrent callers for one UUID
  // get one int. Errors:
  //  - kUuidLength when `uuid` is not 16 bytes;
  //  - kWriteBrake while either store's brake is engaged (maintenance
  //    latched failing with its delta at 8x the threshold), checked before
  //    the lookup, so a mapped UUID is refused too;
  //  - kShadowPageKv when uuid_to_int cannot be read or written;
  //  - kIntOverflow(limit) once the id space is spent: next_int stays at
  //    limit + 1 and every later mint fails alike;
  //  - the int_to_uuid store's write error (the int stays consumed).
  // When the int_to_uuid write landed and the uuid_to_int write failed, the
  // pair stays torn (the next open_existing completes it) and the mapper
  // remembers it: a later get_or_assign or restore of that UUID completes
  // it with the same int rather than minting a second one.
  MapperResult<uint64_t> get_or_assign(std::span<const uint8_t> uuid);

  // What get_or_assign_page answered.
  struct AssignedPage {
    std::vector<uint64_t> ints;  // rows [0, done): the int of each
    std::vector<uint8_t> known;  // rows [0, done): 1 when it had one before
    size_t done = 0;             // rows answered
    // Row `done`'s failure when done < the page's length: of its lookup
    // (`lookup_failed`) or of its get_or_assign.
    std::optional<BinaryIdMapperError> error;
    bool lookup_failed = false;
  };
  // For each UUID in order: its lookup, then get_or_assign, as the calls
  // one by one would make them (the same ints, consecutive in page order;
  // a UUID seen again in the page gets the int of its first row; the same
  // brake checks, errors and torn-mint memory), stopping at the first row
  // that fails. The page's new pairs are written together, so that each
  // log syncs once for all of them (counted as their appends one by one)
  // before any of them is applied or answered. A failed write fails the
  // first new row it concerns (a failed sync: every new pair of the page);
  // new pairs of later rows share its group and may have been written.
  // Holds the assign shards of all the page's UUIDs for the whole call.
  AssignedPage get_or_assign_page(std::span<const UuidBytes> uuids);

  // Retires the pair of `uuid`: int_to_uuid tombstone first, then
  // uuid_to_int. True when a pair was retired, false when the UUID had no
  // int (nothing is written). The int is never minted again. Errors:
  // kUuidLength; kShadowPageKv; the int_to_uuid store's write error. No
  // brake check.
  MapperResult<bool> remove(std::span<const uint8_t> uuid);

  // Re-installs a known pair (U, entity_int) below the watermark: writes
  // whatever half is missing (int_to_uuid first) and answers true, or
  // false when both halves already hold it. Refusals (kRestoreRefused):
  // the int was never allocated; U maps to another int; the int's slot
  // holds another UUID. Other errors as get_or_assign. No brake check.
  MapperResult<bool> restore(std::span<const uint8_t> uuid,
                             uint64_t entity_int);

  // ---- Open-time verification.

  // Verifies both halves against each other (forward: every uuid_to_int
  // entry; reverse: every live int_to_uuid slot) and lists the torn pairs.
  // Errors: kInconsistencyAtOpen for halves that disagree or change during
  // the scan; kShadowPageKv for a failed uuid_to_int read. Holds one store
  // lock at a time; meant for a mapper that nobody writes meanwhile.
  MapperResult<ConsistencyScan> consistency_scan() const;

  // ---- Durability of both delta logs.

  // Sets the mode of both stores (uuid_to_int first), including the mode
  // of delta logs that maintenance creates later. A switch to at-ack syncs
  // what is pending; a failed sync leaves that store's current log and its
  // future-logs flag as they were and the other store unvisited: the
  // uuid_to_int store's as kShadowPageKv, the int_to_uuid store's as
  // kShadowPageI2u.
  MapperStatus set_log_durability(durable::LogDurability mode);
  // Makes every byte appended in deferred mode durable; returns the syncs
  // made (0 when nothing was pending). When both logs owe a sync the two run
  // together. A failure is the log's (its detail() is the system's text;
  // uuid_to_int's first when both fail); a failing log keeps its pending
  // range. When only one log owes a sync, uuid_to_int goes first and a
  // failure there leaves the int_to_uuid store unvisited.
  Result<uint32_t, durable::RotatingLogError> flush();

  // ---- Generations and pins.

  // The larger of the two stores' generations (read without a lock).
  uint64_t current_generation() const;
  // The smallest generation pinned on either store.
  std::optional<uint64_t> min_pinned_generation() const;
  // Pins `generation` on both stores. Refused, leaving nothing pinned, when
  // it is above a store's generation: kInconsistencyAtOpen with "pin
  // uuid_to_int: <store error>" or "pin int_to_uuid: <store error>".
  MapperResult<MapperPin> pin(uint64_t generation);

  // ---- Facts.

  const BinaryIdMapperParams& params() const { return params_; }
  const std::string& uuid_to_int_path() const {
    return params_.uuid_to_int_path;
  }
  const std::string& int_to_uuid_path() const {
    return params_.int_to_uuid_path;
  }
  // The opened id space: the int_to_uuid base's (wide layout = U64).
  IdSpace id_space() const { return int_to_uuid_->id_space(); }
  bool wide() const { return int_to_uuid_->wide(); }
  // The largest mintable int.
  uint64_t int_limit() const { return int_to_uuid_->int_limit(); }
  BinaryIdMapperDiagnostics diagnostics() const;
  ShadowPageMmapKv& uuid_to_int() { return *uuid_to_int_; }
  const ShadowPageMmapKv& uuid_to_int() const { return *uuid_to_int_; }
  ShadowPageI2uStore& int_to_uuid() { return *int_to_uuid_; }
  const ShadowPageI2uStore& int_to_uuid() const { return *int_to_uuid_; }

  // ---- Housekeeping of both stores (binary_id_mapper_maintenance.cpp).
  // Each visits the uuid_to_int store first and holds one store's lock at a
  // time; all may run beside lookups, writes and each other.

  // One unforced maintenance pass of the uuid_to_int store within `budget`
  // (the store caps it at 120 s), then one of the int_to_uuid store (no
  // budget): two rows, "uuid_to_int" then "int_to_uuid", each with the
  // store's delta gauge before and after and the pass's duration. A pass
  // that fails is a "failed" row, so the call itself never fails. When a
  // row says "compacted", the C library's heap is trimmed afterwards
  // (malloc_trim(0)) to hand the dropped delta maps back to the system.
  // Blocks for the whole passes: run it off the JavaScript thread.
  std::vector<MaintenanceReport> maintain(std::chrono::nanoseconds budget);
  // The same with both passes forced: no backoff wait and no threshold (a
  // held pin still defers, a running pass still answers already-running).
  std::vector<MaintenanceReport> maintain_forced(
      std::chrono::nanoseconds budget);
  // Two status rows, "uuid_to_int" then "int_to_uuid", with the stores'
  // arena fields. Never fails; takes no store lock for the debt fields.
  std::vector<MaintenanceStatus> maintenance_status() const;
  // Shrinks each store's base file, delta log and archives to what they use
  // (ShadowPageMmapKv::trim_arenas, ShadowPageI2uStore::trim_arenas): the
  // uuid_to_int rows, then the int_to_uuid rows. Never fails: a file that
  // cannot be trimmed is a refused row. Changes no entry, generation or pin.
  std::vector<ArenaTrimReport> trim_arenas();

 private:
  // A mint whose int_to_uuid half landed and whose uuid_to_int half did
  // not, kept until a later write of the UUID completes it.
  struct TornMint {
    UuidBytes uuid;
    uint64_t entity_int;
  };
  // One assign lock, on a cache line of its own with the torn mints of its
  // UUIDs (almost always none).
  struct alignas(64) AssignShard {
    Mutex mu;
    std::vector<TornMint> torn;  // guarded by mu
  };

  BinaryIdMapper(BinaryIdMapperParams params,
                 std::unique_ptr<ShadowPageMmapKv> uuid_to_int,
                 std::unique_ptr<ShadowPageI2uStore> int_to_uuid);

  // The openings as documented above, without the locks and the sharing
  // (binary_id_mapper_open.cpp adds them).
  static MapperResult<std::shared_ptr<BinaryIdMapper>> open_unshared(
      durable::FileSystem& fs, BinaryIdMapperParams params);
  static MapperResult<std::shared_ptr<BinaryIdMapper>> open_existing_unshared(
      durable::FileSystem& fs, BinaryIdMapperParams params);
  // The uuid_to_int store's geometry of `params`.
  static MmapKvGeometry uuid_to_int_geometry(const BinaryIdMapperParams& params);
  // Checks the geometry limits, then locks the directories (creating them),
  // shares a mapper that is open over them, or opens one with `opener` and
  // records it. A refused geometry touches no file.
  using Opener = MapperResult<std::shared_ptr<BinaryIdMapper>> (*)(
      durable::FileSystem&, BinaryIdMapperParams);
  static MapperResult<std::shared_ptr<BinaryIdMapper>> open_shared(
      durable::FileSystem& fs, BinaryIdMapperParams params, Opener opener);

  // Repairs the torn pairs of `scan` (open_existing, after the first
  // scan): tests them all, completes them in order, scans again. `large`:
  // the store gets a COMPLETE line; `started_ns` is when the check began.
  MapperStatus repair_torn_pairs(const ConsistencyScan& scan,
                                 uint64_t started_ns, bool large);
  // Refuses the repair when the pairs could not come from a power cut.
  MapperStatus check_torn_pairs(const std::vector<TornPair>& torn) const;
  // Writes the missing half of one torn pair.
  MapperStatus complete_torn_pair(const TornPair& pair);

  // kWriteBrake when either store's brake is engaged.
  MapperStatus check_write_brake() const;
  // Puts U -> entity_int into uuid_to_int at the id space's width.
  MapperStatus put_uuid_to_int(std::span<const uint8_t, 16> uuid,
                               uint64_t entity_int);
  // A new pair waiting for its write (group commit). `done`, `error` and
  // `torn` are set by the caller that writes it, under the queue's lock.
  struct PendingMint {
    UuidBytes uuid;
    uint64_t entity_int = 0;
    bool done = false;
    std::optional<BinaryIdMapperError> error;
    bool torn = false;  // only the int_to_uuid half was written
  };
  // Writes the pair of `mint` together with the pairs other callers queued
  // meanwhile: one caller at a time takes every queued pair and writes
  // them all, so that concurrent mints share their syncs; each returns
  // once its own pair is durable (at-ack) or has failed.
  void commit_mint(PendingMint& mint) {
    PendingMint* one[] = {&mint};
    commit_mints(one);
  }
  // The same for several mints queued at once: returns once each is
  // durable or has failed.
  void commit_mints(std::span<PendingMint* const> mints);
  // Writes the pairs of `group`: all int_to_uuid records appended, all
  // uuid_to_int ones, the two logs' syncs in flight together, then both
  // halves applied, so that a reader never sees a half that is not durable
  // (at-ack). A failure leaves what a crash between the halves would: the
  // int_to_uuid half alone is a torn mint, a uuid_to_int half alone is
  // retired again (binary_id_mapper_writes.cpp).
  void write_pairs(std::span<PendingMint* const> group);
  AssignShard& shard_of(std::span<const uint8_t, 16> uuid) {
    return shards_[assign_shard_of(uuid)];
  }
  // The torn mint of `uuid` in `shard`, or nullptr. REQUIRES: shard.mu.
  static TornMint* find_torn(AssignShard& shard,
                             std::span<const uint8_t, 16> uuid);
  static void forget_torn(AssignShard& shard, const TornMint* mint);

  const BinaryIdMapperParams params_;
  std::unique_ptr<ShadowPageMmapKv> uuid_to_int_;
  std::unique_ptr<ShadowPageI2uStore> int_to_uuid_;
  std::unique_ptr<AssignShard[]> shards_;  // kAssignShards of them
  // Syncs the uuid_to_int log of a mint while the caller syncs the
  // int_to_uuid one.
  std::unique_ptr<SideThread> syncer_;
  // Group commit: the queued mints and whether a caller is writing.
  struct CommitQueue {
    Mutex mu;
    CondVar cv{&mu};
    std::vector<PendingMint*> queued TAVRIN_GUARDED_BY(mu);
    bool writing TAVRIN_GUARDED_BY(mu) = false;
  };
  std::unique_ptr<CommitQueue> commits_;
};

}  // namespace tavrin::id_mapping
