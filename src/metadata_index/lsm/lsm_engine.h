// LsmEngine: the posting-list store of the metadata index. For every
// (field, value) key it keeps the entity ints carrying that value, as posting
// deltas (LsmEntry) in a 64-shard memtable (memtable.h), in frozen memtables
// waiting for their table, and in immutable "MLSM" tables read through
// LsmSstableReader. Reads go through an LsmSnapshot, which folds every delta
// of a key by epoch.
//
// Ownership: an engine is shared (std::shared_ptr) by whoever uses it - the
// JavaScript engine object, a metadata index, asynchronous flushes. It has no
// close: the last holder's release unmaps and closes the shard logs without
// a sync (and, for a directory engine, releases its directory lock).
//
// Threads: every method may be called from any thread at once. Lock order:
// the flush gate, the frozen list, then memtable shard locks in ascending
// order (a batch holds its touched shards together until its logs are
// synced; everything else one at a time). The live table list is held only
// for a pointer clone or a copy (a snapshot clones it under the frozen
// list's lock; nothing takes the frozen list while holding it); reads through a snapshot take no engine
// lock. Admission waits before any of these is taken.
//
// Durability: a write that returns OK in log mode "at-ack" (the default)
// with deferred sync off is in its shard log, synced. Tables reach disk only
// through flush (bytes for the caller to write) or the drain of flush_async;
// commit_flush_through then sheds flushed records from the logs.
//
// Epochs: every write takes the next epoch; a persistent engine starts above
// every epoch in its logs and in the manifest it is given, so later writes
// fold after everything it holds. A freeze waits for writes in flight (the
// flush gate), so a frozen set holds exactly the epochs below the ones that
// follow it: committing the logs through a flushed table's max epoch never
// sheds an unflushed record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/posting_list.h"
#include "common/big_int.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/id_space.h"
#include "common/large_allocator.h"
#include "common/mutex.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/rotating_log.h"
#include "metadata_index/lsm/manifest.h"
#include "metadata_index/lsm/memtable.h"
#include "metadata_index/lsm/reader_cache.h"
#include "metadata_index/lsm/table_reader.h"

namespace tavrin::metadata_index::lsm {

// ---------------------------------------------------------------- settings

struct LsmEngineConfig {
  uint32_t bloom_bits_per_element = 10;
  IdSpace id_space = IdSpace::kU32;
  bool emit_bloom = true;
  double admission_threshold_ratio = 0.85;  // in [0, 1]
  bool operator==(const LsmEngineConfig&) const = default;

  LsmTableSettings table_settings() const {
    return {bloom_bits_per_element, id_space, emit_bloom};
  }
};

// The engine options as converted from JavaScript; absent = default.
struct LsmEngineOptions {
  std::optional<std::string> id_space;
  std::optional<bool> emit_bloom;
  std::optional<uint32_t> bloom_bits_per_element;
  std::optional<double> admission_threshold_ratio;
};
// Defaults: u32, 10 bits, bloom on, 0.85. Errors (invalid_argument):
// "id_space must be \"u32\" or \"u64\", got {text}",
// "admission_threshold_ratio must be in [0.0, 1.0], got {ratio}" (NaN too).
Result<LsmEngineConfig> lsm_engine_config_from_options(
    const LsmEngineOptions& options);

// Strict BigInt to u64: "bigint must be non-negative", "bigint exceeds
// u64::MAX".
Result<uint64_t> lsm_bigint_to_u64(const BigIntWord& value);

// What an engine runs on; defaults are the real file system and clocks.
struct LsmEngineEnv {
  durable::FileSystem* fs = nullptr;
  std::shared_ptr<const Clock> clock;
};

// Whether `name` is the temporary file of a drain (".<file>.<pid>.<wall-
// clock ns>.tmp", or the same without the dot, as earlier builds named it).
bool is_drain_temporary(std::string_view name);
// Removes the drain temporaries below `dir` (not in its "memtable" log
// directory, not through links): what drains killed between writing and
// renaming left. Only for a directory no drain writes into meanwhile (an
// engine's, at its open). Ignores every error.
void remove_drain_temporaries(durable::FileSystem& fs, const std::string& dir);

// ---------------------------------------------------------------- reads

// A memtable frozen for an asynchronous flush: readable until the table
// written from it is registered, or merged back when the drain fails.
struct FrozenMemtable {
  std::string path;  // the destination: the key it is released by
  ShardMaps maps;
  uint64_t bytes = 0;
  uint64_t min_epoch = 0;  // no row of it was written at an older epoch
};

struct LsmSnapshotErrorTraits {
  enum class Kind : uint8_t { kExpired = 0, kOther = 1 };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kExpired, StatusCode::kFailedPrecondition,
       "LsmSnapshot: snapshot is older than 30 seconds \u2014 re-acquire"},
      {Kind::kOther, StatusCode::kCorruption, "LsmSnapshot: {0}"},
  };
};

// The error of a snapshot read: expired, or another failure (a table's,
// whose text is the detail).
class LsmSnapshotError : public Error<LsmSnapshotErrorTraits> {
 public:
  using Error::Error;
  static LsmSnapshotError expired_error() {
    return LsmSnapshotError(Kind::kExpired);
  }
  static LsmSnapshotError other(std::string text) {
    return LsmSnapshotError(Kind::kOther, std::move(text));
  }

  bool expired() const { return kind() == Kind::kExpired; }
  // As the engine reports it: "LsmEngine.read: snapshot expired (older than
  // 30s — re-acquire)" or "LsmEngine.read: {detail}".
  Status to_engine_status() const;
};

using ValuePostings = std::vector<std::pair<std::string, PostingList>>;

// A read view that never changes: the memtable's maps and the frozen
// memtables as they were when it was taken, and a given list of tables.
// Every read fails with `expired` once more than 30 s of wall-clock time
// have passed since it was taken (exactly 30 s still reads; a clock set back
// counts as not expired). Shared; reads from many threads are safe.
class LsmSnapshot {
 public:
  static constexpr int64_t kLifetimeSeconds = 30;

  // The merged posting list of one key (empty when absent), folded in epoch
  // order over memtable, frozen memtables, then tables in list order.
  Result<PostingList, LsmSnapshotError> read_posting_list(
      std::string_view field, std::string_view value) const;
  // The size and greatest int of the list read_posting_list gives for the
  // key, counted from the tables' bitmaps in place, no list built. Only
  // when that fold is a plain union of table additions: a U32 snapshot, no
  // memtable or frozen memtable entry of the key, no table entry of it with
  // deletions or with a payload that does not decode; nullopt otherwise
  // (read_posting_list then). Fails as read_posting_list does.
  struct KeyCount {
    uint64_t members = 0;
    std::optional<uint64_t> maximum;  // nullopt when there are none
  };
  Result<std::optional<KeyCount>, LsmSnapshotError> count_posting_list(
      std::string_view field, std::string_view value) const;
  // Every value of `field` with a non-empty merged list, ascending bytewise.
  Result<ValuePostings, LsmSnapshotError> scan_field(
      std::string_view field) const;
  // The union of the merged lists of `values` of `field`: the set that
  // uniting read_posting_list of each value gives, finding the field's
  // table in each memtable map once and walking each table forward through
  // the values. REQUIRES:
  // `values` ascending bytewise, without repeats. Fails as
  // read_posting_list does (the first failing table read ends the call).
  Result<PostingList, LsmSnapshotError> read_union(
      std::string_view field, std::span<const std::string_view> values) const;

  bool is_expired() const;
  size_t sstable_count() const { return tables_->size(); }
  bool may_hold_untyped_keys() const { return untyped_; }
  IdSpace id_space() const { return space_; }
  WallTime created_at() const { return created_; }

 private:
  friend class LsmEngine;
  LsmSnapshot() = default;
  std::optional<LsmSnapshotError> check_expired() const;
  // Calls f(const ShardMap&) on shard `shard` of the memtable, then of each
  // frozen memtable in order, skipping the absent ones.
  template <class F>
  void for_each_shard_map(size_t shard, F&& f) const;

  ShardMaps memtable_;
  std::vector<std::shared_ptr<const FrozenMemtable>> frozen_;
  std::shared_ptr<const ReaderList> tables_;
  std::shared_ptr<const Clock> clock_;
  WallTime created_;
  IdSpace space_ = IdSpace::kU32;
  bool untyped_ = false;
};

// One side of a delta as the read path sees it: a posting list, or the few
// ints a memtable entry holds inline.
struct PostingsRef {
  PostingsRef(const PostingList* held) : list(held) {}  // NOLINT
  PostingsRef(const MemtablePostings& side)             // NOLINT
      : list(side.list()), ints(side.inline_ints()) {}
  const PostingList* list = nullptr;
  std::span<const uint64_t> ints;  // when list is null
};
// One entry as the read path gathers it.
struct EpochDelta {
  PostingsRef additions;
  PostingsRef deletions;
  uint64_t epoch;
};
// Folds deltas in ascending epoch order (stable: equal epochs keep the given
// order): each adds its additions, then removes its deletions. A delta of
// the other id space ends the process.
PostingList merge_entries_by_epoch(std::span<const EpochDelta> deltas,
                                   IdSpace space);

// ---------------------------------------------------------------- flush

struct FlushOutput {
  std::vector<uint8_t> table;  // the image (flush); empty after a drain
  std::string path;            // the destination (drain)
  LsmSstableManifestEntry manifest_entry;
  uint64_t entry_count = 0;
  uint64_t max_epoch = 0;  // reported as lastDurableEpoch
  uint64_t serialize_ms = 0;
  uint64_t write_ms = 0;
};

// The table image and manifest entry of sorted rows ("LsmEngine.write: {}"
// when the writer refuses them). REQUIRES: !rows.empty().
Result<FlushOutput> build_flush_output(std::span<const LsmKeyedEntry> rows,
                                       const LsmEngineConfig& config);
// The same from memtable keys in key order (a drain of frozen maps), the
// image put in *table (written out once and dropped) rather than in the
// output's `table`.
Result<FlushOutput> build_flush_output(std::span<const MemtableKeyRef> keys,
                                       const LsmEngineConfig& config,
                                       LargeBytes* table);

// The fraction of `values` whose (field, value) key the table's bloom filter
// rules out; 0 without values or without a filter. The table is copied and
// opened eagerly; a table that does not open fails with
// "_testBloomRejectionRate: {}".
Result<double> bloom_rejection_rate(std::span<const uint8_t> table,
                                    std::string_view field,
                                    std::span<const std::string> values);

// Whether a whole table image has a bloom section; the table is copied and
// opened eagerly ("_testHasBloom: {}" when it does not open).
Result<bool> table_has_bloom(std::span<const uint8_t> table);

// ---------------------------------------------------------------- engine

class LsmEngine {
 public:
  static constexpr uint64_t kNoLimit = UINT64_MAX;
  static constexpr uint64_t kBytesPerAdmittedEntry = 64;
  static constexpr std::chrono::seconds kStallLimit{30};
  static constexpr uint64_t kReaderCacheBudget = 64ull << 20;

  // An in-memory engine: no logs; epoch 1 first.
  static std::shared_ptr<LsmEngine> create(const LsmEngineConfig& config,
                                           LsmEngineEnv env = {});
  // The same, with the epoch counter above the manifest's tables and
  // last durable epoch (the tables are not registered).
  static std::shared_ptr<LsmEngine> create_with_manifest(
      const LsmEngineConfig& config, const LsmManifest& manifest,
      LsmEngineEnv env = {});
  // A persistent engine over `dir`: locks it (one writer per directory: an
  // engine of this process already open there is shared when its settings
  // and generation are the same, else refused), replays the shard logs of
  // dir/memtable (created when missing) and sets the epoch counter above
  // every replayed epoch and the manifest's epochs. With `generation`,
  // records tagged above it are not replayed. Errors: the lock, the
  // directory, the replay (Memtable::replay).
  static Result<std::shared_ptr<LsmEngine>> open(
      const LsmEngineConfig& config, const std::string& dir,
      const LsmManifest* manifest, std::optional<uint64_t> generation,
      LsmEngineEnv env = {});

  ~LsmEngine();
  LsmEngine(const LsmEngine&) = delete;
  LsmEngine& operator=(const LsmEngine&) = delete;

  // -- writes. Each checks every posting first (check_posting: an int above
  // 4294967295 in a U32 engine is "LsmEngine: " + the overflow text; a field
  // or value above 65535 bytes or not UTF-8 is refused) and then logs and
  // applies nothing on failure; then admits, takes the next epoch, logs and
  // applies. An empty batch does nothing.
  Status insert_batch(std::span<const PostingRecord> records);
  Status delete_batch(std::span<const PostingRecord> records);
  // insert_batch for a large batch (a page of a bulk load): the checks run
  // and the touched memtable shards are written side by side on the shared
  // pool (Memtable::append_batch_in_parallel); the outcome is
  // insert_batch's, the first refused record in record order included.
  Status insert_batch_in_parallel(std::span<const PostingRecord> records);
  // insert_batch_in_parallel for a batch handed over whole: checked (unless
  // it comes checked) and admitted alike, and refused alike before anything
  // is queued; then, in
  // memory, queued without copying its texts and applied on the memtable's
  // worker while the caller goes on (every read settles it first, as it
  // does insert_batch's writes). Persistent engines write it at once.
  Status insert_owned_batch(OwnedPostingBatch batch);
  // One posting with its own admission and epoch; `generation` tags its
  // log record (0 = none).
  Status insert_one(std::string_view field, std::string_view value,
                    uint64_t id, uint64_t generation = 0);
  Status delete_one(std::string_view field, std::string_view value,
                    uint64_t id, uint64_t generation = 0);
  // The BigInt forms: the id, then the tag (absent = 0), converted strictly
  // (lsm_bigint_to_u64) before anything else happens.
  Status insert_big(std::string_view field, std::string_view value,
                    const BigIntWord& id,
                    const std::optional<BigIntWord>& generation);
  Status delete_big(std::string_view field, std::string_view value,
                    const BigIntWord& id,
                    const std::optional<BigIntWord>& generation);

  // -- admission. Reserves 64 bytes per entry while memtable + reserved +
  // request would pass allowed * ratio (alone it always fits), waiting for a
  // release or a flush; after 30 s of the monotonic clock without the
  // memtable shrinking it prints the stall line and proceeds over budget.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : engine_(std::exchange(other.engine_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();
    uint64_t bytes() const { return bytes_; }

   private:
    friend class LsmEngine;
    Permit(LsmEngine* engine, uint64_t bytes) : engine_(engine), bytes_(bytes) {}
    LsmEngine* engine_ = nullptr;
    uint64_t bytes_ = 0;
  };
  Permit admit(uint64_t entries);
  bool is_over_admission_threshold() const;
  // Stores the budget (kNoLimit = none), resizes the reader cache (a
  // quarter below 2^40, else 64 MiB) and wakes every waiting writer.
  void set_allowed_bytes(uint64_t allowed);
  uint64_t allowed_bytes() const { return allowed_.load(); }
  uint64_t reserved_bytes() const { return reserved_.load(); }
  // Wake-ups of waiting writers so far (counted under the admission mutex).
  uint64_t admission_wakeups() const;
  // Writers currently waiting for admission.
  uint64_t admission_waiters() const;

  // -- reads.
  std::shared_ptr<const LsmSnapshot> snapshot(
      std::shared_ptr<const ReaderList> tables) const;
  // Over the registered live tables, taken under the frozen list's lock: a
  // registration adds its table before it releases the frozen rows, so the
  // view holds each row in one place or the other, never in neither.
  std::shared_ptr<const LsmSnapshot> snapshot() const;
  std::shared_ptr<const ReaderList> live_sstables() const;
  // Point reads over tables handed in for the call (the engine's memtable
  // and frozen memtables are read too). Errors:
  // "readPostingList.openSstable: {}", "readPostingListFromPaths.openSstable:
  // {}", or the read's engine text.
  Result<PostingList> read_posting_list_buffers(
      std::string_view field, std::string_view value,
      std::span<const std::span<const uint8_t>> tables);
  Result<PostingList> read_posting_list_paths(
      std::string_view field, std::string_view value,
      std::span<const std::string> paths);

  // Every row of a whole table image, in directory order: opened through
  // the reader cache ("scanSstable.openSstable: {}"), body verified (label
  // "iter") and each entry materialised ("scanSstable: {}").
  Result<std::vector<MaterializedEntry>> scan_sstable(
      std::span<const uint8_t> table);

  // -- tables.
  void register_sstable(std::shared_ptr<LsmSstableReader> reader);
  // Opens `path` through the reader cache, registers it, then releases the
  // frozen memtable drained to it. "registerSstablePath({path}): {}".
  Status register_sstable_path(const std::string& path);
  // Removes every frozen memtable of `path` (compared component by
  // component); a path with none changes nothing.
  void release_frozen(const std::string& path);
  // Names of live tables whose deferred body verification failed, in
  // registration order.
  std::vector<std::string> torn_sstable_paths() const;
  // Bytes hashed verifying the live tables' bodies.
  uint64_t body_hashed_bytes() const;
  // Those bytes by the operation that first hashed each table:
  // [{"bytes":N,"reason":"label","tables":N},...], most bytes first, ties
  // by label; tables not hashed yet are left out.
  std::string body_hash_attribution_json() const;
  // {"legacyKeySstables":N,"mayHoldUntypedKeys":B,"typedKeySstables":N}.
  std::string posting_key_typing_json() const;
  // (tables whose header says every key is typed, the others).
  std::pair<uint64_t, uint64_t> typed_key_counts() const;
  size_t frozen_count() const;
  uint64_t frozen_bytes() const;
  LsmReaderCache& reader_cache() { return cache_; }

  // -- flush. Freezes the memtable into a table image. nullopt: nothing to
  // flush. A writer failure ("LsmEngine.write: {}") merges the rows back
  // into the memtable. Both outcomes wake waiting writers.
  Result<std::optional<FlushOutput>> flush();
  // The first step of flush: freezes the memtable and returns its sorted
  // rows (empty when there are none); the rows leave the engine's reads.
  // `floor`: no row was written at an older epoch (for putting them back).
  std::vector<LsmKeyedEntry> freeze_rows(uint64_t* floor);
  // First half of an asynchronous flush: freezes the memtable into the
  // frozen list under `path`. nullptr: nothing to flush (waiters woken).
  // Errors: a path without a file name ("flushAsync: '{}' does not name a
  // file — ..."), a drain already in flight to it ("flushAsync:
  // LsmEngine.write: freezeForFlush: a drain to {} is already in flight —
  // ..."). Callers that take the path from outside check it first with
  // check_table_destination, which guards the memtable logs.
  Result<std::shared_ptr<const FrozenMemtable>> freeze_for_flush(
      const std::string& path);
  // Second half, on any thread: writes the frozen rows' table to its path
  // (parent created, temporary file synced and renamed over it, directory
  // synced) and wakes waiting writers; the frozen memtable stays listed
  // until the path is registered. The temporary file lies beside the
  // destination as ".<file name>.<pid>.<wall-clock ns>.tmp"; one left by a
  // killed process goes at the engine's next open. On failure no temporary
  // file stays, the rows are merged back into the memtable and the error is
  // "flushAsync: LsmEngine.write: {}. The frozen rows were reinstated into
  // the live memtable — ...". REQUIRES: the caller holds the engine.
  Result<FlushOutput> drain_frozen_to_path(
      const std::shared_ptr<const FrozenMemtable>& frozen);
  // For a drain that will never run (its work could not be queued): takes
  // the frozen memtable off the list and merges its rows back into the
  // memtable, as a failed drain does; wakes waiting writers.
  void abandon_drain(const std::shared_ptr<const FrozenMemtable>& frozen);

  // Whether a table may be written at `path`. Anywhere the host says (the
  // host owns the storage root's layout; in-memory engines write tables
  // too), except where it would replace one of a directory engine's own
  // memtable logs: an entry of its "memtable" directory, or a path that
  // leads to one of its files through a link. Errors (invalid argument)
  // begin with `context` and ": ": a path without a file name ("'{}' does
  // not name a file — ..."), "'{}' lies in the engine's memtable log
  // directory ...". Looks at the file system only; creates nothing.
  Status check_table_destination(const std::string& path,
                                 std::string_view context) const;
  // The directory a persistent engine was opened over ("" in memory).
  const std::string& dir() const { return dir_; }

  // -- logs (persistent engines; no-ops in memory).
  // Drops the records at or below `epoch` from the logs and returns the
  // records kept in the rotated logs; later writes take epochs above it.
  // Refused while a flushAsync drain whose rows may be that old is not
  // registered: the logs hold the only durable copy of its rows until its
  // table is ("epoch {} covers rows of the flushAsync drain to {}, whose
  // table is not registered yet ...").
  Result<uint64_t> commit_flush_through(uint64_t epoch);
  Status set_log_durability(durable::LogDurability mode) {
    return memtable_->set_durability(mode);
  }
  Status set_deferred_sync(bool on) { return memtable_->set_deferred_sync(on); }
  Result<uint64_t> sync_dirty_logs() { return memtable_->sync_dirty_logs(); }
  std::vector<ArenaTrimReport> trim_logs() { return memtable_->trim_logs(); }

  // -- facts.
  const LsmEngineConfig& config() const { return config_; }
  IdSpace id_space() const { return config_.id_space; }
  bool persistent() const { return memtable_->persistent(); }
  uint64_t next_epoch() const { return epoch_.load(); }
  const Memtable& memtable() const { return *memtable_; }
  uint64_t memtable_bytes() const { return memtable_->bytes(); }
  // The memory the memtable holds (Memtable::held_bytes): what a host
  // drains on.
  uint64_t memtable_held_bytes() const { return memtable_->held_bytes(); }
  const ReplayStats& replay_stats() const { return memtable_->replay_stats(); }
  size_t live_sstable_count() const { return live_sstables()->size(); }
  // Memtable, frozen memtables and the reader cache together (saturating).
  uint64_t native_memory_bytes() const;
  const Clock& clock() const { return *clock_; }
  durable::FileSystem& file_system() const { return *fs_; }

 private:
  struct Private {};

 public:
  // Use create / open.
  LsmEngine(Private, const LsmEngineConfig& config, LsmEngineEnv env,
            std::unique_ptr<Memtable> memtable);

 private:
  uint64_t threshold() const;
  bool fits(uint64_t request, uint64_t threshold) const;
  void release(uint64_t bytes);
  void wake_writers();
  Status write_single(PostingOp op, std::string_view field,
                      std::string_view value, uint64_t id, uint64_t generation);
  Status write_batch(PostingOp op, std::span<const PostingRecord> records);
  // check_posting over every record, in chunks side by side; the first
  // refusal in record order.
  Status check_side_by_side(std::span<const PostingRecord> records) const;
  void raise_epoch_to(uint64_t next);
  std::shared_ptr<const LsmSnapshot> capture(
      std::shared_ptr<const ReaderList> tables, bool live) const;
  Result<PostingList> read_with_tables(std::string_view field,
                                       std::string_view value,
                                       std::shared_ptr<const ReaderList> tables);
  // Takes the frozen memtable of `path` off the list and merges it back;
  // false when it was gone already.
  bool reinstate(const std::string& path);

  const LsmEngineConfig config_;
  std::optional<uint64_t> opened_generation_;  // open's generation
  std::string dir_;                            // open's directory
  std::optional<durable::FileId> dir_id_;      // the locked directory
  durable::FileSystem* fs_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Memtable> memtable_;
  std::atomic<uint64_t> epoch_{1};
  std::atomic<uint64_t> allowed_{kNoLimit};
  std::atomic<uint64_t> reserved_{0};

  // Writers hold it shared while they take epochs and log; a freeze holds it
  // alone (before the frozen list's lock, so that snapshots never wait for
  // writes in flight).
  mutable SharedMutex flush_gate_ TAVRIN_ACQUIRED_BEFORE(frozen_mutex_);

  mutable Mutex admission_mutex_;
  CondVar admission_cv_{&admission_mutex_};
  uint64_t wakeups_ TAVRIN_GUARDED_BY(admission_mutex_) = 0;
  uint64_t waiters_ TAVRIN_GUARDED_BY(admission_mutex_) = 0;

  LsmReaderCache cache_;
  mutable SharedMutex live_mutex_;
  std::shared_ptr<const ReaderList> live_ TAVRIN_GUARDED_BY(live_mutex_);
  mutable SharedMutex frozen_mutex_;
  std::vector<std::shared_ptr<const FrozenMemtable>> frozen_
      TAVRIN_GUARDED_BY(frozen_mutex_);
  // No row of the live memtable was written at an older epoch (written with
  // the flush gate held too).
  uint64_t unfrozen_floor_ TAVRIN_GUARDED_BY(frozen_mutex_) = 0;
};

}  // namespace tavrin::metadata_index::lsm
