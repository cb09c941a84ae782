// Memtable: the newest posting deltas of an LSM engine, in 64 shards chosen
// by the field's FNV-1a hash, each a mutex over a copy-on-write map
// (memtable_map.h) and, in a persistent engine, a write-ahead "MMTB" shard
// log (docs/formats/mmtb_log.md) named memtable-shard-NN.log.
//
// Copy-on-write: a snapshot or a freeze takes a reference to a shard's map;
// the next write to that shard replaces it with a map sharing its field
// tables, and copies the table of the field it writes, so a captured map
// never changes. Freezing swaps every map for an empty one.
//
// In memory (no logs), writes are queued and applied in epoch order on a
// worker thread of the memtable; every read settles the queue first.
//
// Durability: a single append returns after its record is synced (mode
// "at-ack", deferred sync off); a batch syncs each touched shard once at its
// end, before the call returns. In mode "deferred" or with deferred sync on,
// records reach only the page cache until sync_dirty_logs / set_durability /
// set_deferred_sync(false). A log that cannot be opened, appended to or
// synced ends the process ("memtable_log: ..."): memory and log never part.
//
// Threads: every method may be called from any thread. Shard locks are
// taken in ascending shard order; only a batch holds several at once (its
// touched shards, until its logs are synced).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/posting_list.h"
#include "common/id_space.h"
#include "common/mutex.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/rotating_log.h"
#include "metadata_index/lsm/memtable_map.h"
#include "metadata_index/lsm/table_writer.h"

namespace tavrin::metadata_index::lsm {

inline constexpr size_t kMemtableShards = 64;

// Shard of a field: low 6 bits of FNV-1a 64 over its bytes ("" -> 37).
size_t memtable_shard_of(std::string_view field);
// "memtable-shard-NN.log".
std::string memtable_shard_log_name(size_t shard);

// 32 + w * (ints in additions + ints in deletions), w = 4 (U32) or 8 (U64),
// saturating: a key's share of a shard's byte count.
uint64_t memtable_entry_bytes(const LsmEntry& entry, IdSpace space);
// The fixed heap cost of an entry side held as a posting list.
uint64_t list_overhead_bytes(IdSpace space);
// The sides of `entry` held as posting lists (0 to 2).
size_t entry_list_count(const LsmEntry& entry);

using ShardMapRef = std::shared_ptr<const ShardMap>;
// 64 maps in shard order.
using ShardMaps = std::array<ShardMapRef, kMemtableShards>;

enum class PostingOp : uint8_t { kInsert = 0, kDelete = 1 };  // log kind byte

// One posting of a batch write. The views must stay valid for the call.
struct PostingRecord {
  std::string_view field;
  std::string_view value;
  uint64_t id = 0;
};

// A batch handed over whole: `records` view texts that `keep` holds alive
// until the batch is released.
struct OwnedPostingBatch {
  std::vector<PostingRecord> records;
  std::shared_ptr<const void> keep;
  // Every record passed check_posting in the engine's id space: the
  // engine does not check them again.
  bool checked = false;
};

// What opening the shard logs found.
struct ReplayStats {
  uint64_t active_records = 0;
  uint64_t archive_recovered = 0;
  uint64_t archives_unreadable = 0;
  uint64_t torn_tail_bytes = 0;
  uint64_t live_logs_recreated = 0;
  std::vector<std::string> anomalous_shards;  // one note per odd shard
};

// Takes the next epoch: the counter's value, which it raises by one; refuses
// when the counter reached 2^64 - 1.
Result<uint64_t> take_epoch(std::atomic<uint64_t>& counter);

// What a write must pass before it is admitted or logged: a field and value
// within a table's 65535-byte key parts and valid UTF-8 (the log refuses
// other texts), and, in a U32 space, an int below 2^32.
Status check_posting(std::string_view field, std::string_view value,
                     uint64_t id, IdSpace space);

// {"activeRecords":N,"anomalousShards":[...],"archiveRecovered":N,
// "archivesUnreadable":N,"liveLogsRecreated":N,"tornTailBytes":N}.
std::string replay_stats_json(const ReplayStats& stats);

// A key is typed when its field begins with 0x1F or its value with 0x0B.
bool is_typed_key(std::string_view field, std::string_view value);

class Memtable {
 public:
  // In memory: no logs.
  explicit Memtable(IdSpace space);
  // Opens the shard logs of `dir` (created when missing) that exist or have
  // archives, and replays them; logs of other shards open on first write.
  // With `generation`, records tagged above it are not replayed. Errors:
  // the directory, a log open (another id space, damage), a U32 overflow
  // ("replay: PostingList::add failed for f/v at int_id N: ...").
  static Result<std::unique_ptr<Memtable>> replay(durable::FileSystem& fs,
                                                  const std::string& dir,
                                                  IdSpace space,
                                                  std::optional<uint64_t> generation);
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;
  // Applies every write still queued, then stops the worker.
  ~Memtable();

  // One posting, logged (tag = `generation`) and applied in its shard.
  // Returns its epoch, drawn from `epoch_counter` under the shard's lock;
  // fails only when the counter is exhausted (nothing logged). REQUIRES: the
  // posting passed check_posting (U32 range, lengths, UTF-8).
  Result<uint64_t> append_single(PostingOp op, std::string_view field,
                                 std::string_view value, uint64_t id,
                                 std::atomic<uint64_t>& epoch_counter,
                                 uint64_t generation);
  // In memory, both writes are queued and applied on the worker (see
  // enqueue), and return their epoch once queued.
  // Every record with one epoch, drawn under the first touched shard's
  // lock; shard by shard in ascending order, each touched shard's log synced
  // once after all are written, the syncs side by side on the shared pool
  // (generation tag 0). The touched shards stay locked until then. Returns the epoch; fails only when the
  // counter is exhausted (nothing logged). REQUIRES: records non-empty and
  // each passed check_posting.
  Result<uint64_t> append_batch(PostingOp op,
                                std::span<const PostingRecord> records,
                                std::atomic<uint64_t>& epoch_counter);
  // append_batch for large batches (the pages of a bulk load): the same
  // epoch, log records and resulting entries, but the touched shards are
  // written side by side on the shared pool, each by one task that holds
  // only its own shard's lock while it logs, applies (in record order) and
  // syncs that shard's records. A reader may see the batch in some shards
  // before others. REQUIRES: as append_batch.
  Result<uint64_t> append_batch_in_parallel(
      PostingOp op, std::span<const PostingRecord> records,
      std::atomic<uint64_t>& epoch_counter);

  // append_batch_in_parallel for a batch handed over whole. In memory it is
  // queued as append_batch's writes are, without copying its texts, and
  // applied on the worker, its touched shards side by side; the worker then
  // releases it. While one such batch waits in the queue, the next waits
  // for room. Persistent: written before the call returns, as
  // append_batch_in_parallel, and released after. REQUIRES: as
  // append_batch.
  Result<uint64_t> append_owned_batch(PostingOp op, OwnedPostingBatch batch,
                                      std::atomic<uint64_t>& epoch_counter);

  // The current 64 maps (each shard locked in turn).
  ShardMaps snapshot() const;
  // Swaps every map for an empty one; returns the old maps and their
  // saturating byte total.
  std::pair<ShardMaps, uint64_t> freeze();
  // Merges frozen rows back (a failed flush): a key the shard lacks gets the
  // row; a key it has keeps its own operations as the later ones (an int
  // the live entry removed stays removed, and the reverse); epoch = the
  // larger. Byte counts of touched shards are recomputed.
  void reinstate(std::vector<LsmKeyedEntry> rows);

  uint64_t entry_count() const;
  // Saturating sum of the shard byte counters (the keys' estimates,
  // memtable_entry_bytes); no lock.
  uint64_t bytes() const;
  // bytes() with each shard map's heap overhead (field tables, their rows,
  // indexes and arenas, posting-list objects: ShardMap::overhead_bytes)
  // added: the memory the memtable holds, within a small factor, where the
  // estimate alone falls several times short of it on the index's many
  // one-int keys. A host that drains on it stays near its limit.
  uint64_t held_bytes() const;
  uint64_t shard_bytes(size_t shard) const {
    settle();
    return shard_bytes_[shard].value.load(std::memory_order_relaxed);
  }
  bool has_untyped_keys() const {
    settle();
    return untyped_.load(std::memory_order_relaxed);
  }
  IdSpace id_space() const { return space_; }
  bool persistent() const { return dir_.has_value(); }
  const std::optional<std::string>& log_dir() const { return dir_; }
  const ReplayStats& replay_stats() const { return stats_; }
  // From the logs replay opened: the highest committed-through epoch of a
  // log (0 without one) and the oldest epoch replayed (UINT64_MAX without
  // one).
  uint64_t committed_log_epoch() const { return committed_log_epoch_; }
  uint64_t oldest_replayed_epoch() const { return oldest_replayed_epoch_; }

  // Log settings; each applies to open logs and to logs opened later.
  // Turning deferred sync off syncs each open log's mapping once; the first
  // failed sync is returned (later shards keep the old setting).
  Status set_deferred_sync(bool on);
  Status set_durability(durable::LogDurability mode);
  // Syncs the pending range of every open log, the logs side by side on the
  // shared pool; returns the sync count, or the failure of the lowest
  // failing shard (every other log was still synced).
  Result<uint64_t> sync_dirty_logs();
  // Commits every open log through `epoch` (records at or below it leave
  // the live file), the logs side by side on the shared pool. Returns the
  // records kept in the rotated logs, or the failure of the lowest failing
  // shard (every other log was still committed).
  Result<uint64_t> commit_through(uint64_t epoch);
  // Shrinks every open log and its archives to their used length, the
  // shards side by side: one row per file in shard order, labelled
  // "metadata memtable shard N" (archives "... archive @E"). A failure is
  // reported in its row only.
  std::vector<ArenaTrimReport> trim_logs();
  // Syncs made by the open logs.
  uint64_t log_sync_count() const;
  // Number of shards whose log is open.
  size_t open_log_count() const;

 private:
  struct alignas(64) Shard {
    mutable Mutex mutex;
    std::shared_ptr<ShardMap> map;  // set by the constructor, never null
    uint64_t bytes = 0;
    std::optional<durable::RotatingLog> log;
  };
  struct alignas(64) Counter {
    std::atomic<uint64_t> value{0};
  };

  Memtable(IdSpace space, durable::FileSystem* fs, std::string dir);

  // In memory (no logs), writes are applied on a worker thread, in the
  // order of their epochs, while the writer goes on: a write returns once
  // it is checked, has its epoch and is queued. Everything that reads the
  // memtable settles first (waits until every queued write is applied), so
  // no caller sees a write half applied or missing. The queue holds at
  // most kMaxPending writes; a writer waits for room.
  static constexpr size_t kMaxPending = 256;
  struct PendingRecord {
    uint32_t field_at, field_size, value_at, value_size;
    uint64_t id;
  };
  struct PendingWrite {
    PostingOp op = PostingOp::kInsert;
    uint64_t epoch = 0;
    std::string text;  // the records' fields and values
    std::vector<PendingRecord> records;
    // A batch handed over whole (append_owned_batch): applied side by side
    // instead of `records`.
    OwnedPostingBatch owned;
  };
  // Handed-over batches queued at most; a writer waits for room.
  static constexpr size_t kMaxOwnedPending = 1;
  Result<uint64_t> enqueue(PostingOp op, std::span<const PostingRecord> records,
                           std::atomic<uint64_t>& epoch_counter);
  Result<uint64_t> enqueue_owned(PostingOp op, OwnedPostingBatch batch,
                                 std::atomic<uint64_t>& epoch_counter);
  // Takes the queue's place and epoch of `write`, waiting for room first.
  Result<uint64_t> push_pending(PendingWrite write,
                                std::atomic<uint64_t>& epoch_counter)
      TAVRIN_REQUIRES(pending_mu_);
  void work();
  void settle() const;
  // The batch write: grouped by shard, logged (persistent), applied.
  // `epoch` is taken from `epoch_counter` when absent.
  Result<uint64_t> write_now(PostingOp op,
                             std::span<const PostingRecord> records,
                             std::atomic<uint64_t>* epoch_counter,
                             std::optional<uint64_t> epoch);

  // REQUIRES: shard.mutex held.
  ShardMap& writable_map(Shard& shard);
  void ensure_log(Shard& shard, size_t index);
  // REQUIRES: shard.mutex held; `map` is writable_map(shard) taken under
  // this holding of the lock.
  void apply_to(Shard& shard, size_t index, ShardMap& map, PostingOp op,
                std::string_view field, std::string_view value, uint64_t id,
                uint64_t epoch);
  void apply(Shard& shard, size_t index, PostingOp op, std::string_view field,
             std::string_view value, uint64_t id, uint64_t epoch);
  // apply's change to a found entry (`created`: it was just made empty).
  void fold(Shard& shard, size_t index, ShardMap& map, LsmEntry& entry,
            bool created,
            PostingOp op, uint64_t id, uint64_t epoch);
  // apply of the records mine[i] of `records`, all of this shard, key by
  // key: each key found once, its records folded in record order.
  void apply_by_key(Shard& shard, size_t index, PostingOp op,
                    std::span<const PostingRecord> records,
                    std::span<const uint32_t> mine, uint64_t epoch);
  // The records grouped by shard, each touched shard logged, applied and
  // synced by a task of its own on the shared pool, all under `epoch`.
  void write_side_by_side(PostingOp op, std::span<const PostingRecord> records,
                          uint64_t epoch);
  // Calls f(shard index, its log) for every open shard log, the shards side
  // by side on the shared pool, each under its own lock.
  template <class F>
  void each_log_side_by_side(F&& f);
  // each_log_side_by_side of f(log), which gives a count or a log error:
  // the counts summed, or the lowest failing shard's error (every other log
  // still ran).
  template <class F>
  Result<uint64_t> sum_over_logs(F&& f);
  void set_shard_bytes(Shard& shard, size_t index, uint64_t bytes);
  void add_shard_bytes(Shard& shard, size_t index, uint64_t before,
                       uint64_t after);

  const IdSpace space_;
  durable::FileSystem* fs_ = nullptr;
  std::optional<std::string> dir_;
  ReplayStats stats_;
  uint64_t committed_log_epoch_ = 0;
  uint64_t oldest_replayed_epoch_ = UINT64_MAX;
  std::atomic<bool> untyped_{false};
  std::atomic<bool> deferred_sync_{false};
  std::atomic<durable::LogDurability> durability_{
      durable::LogDurability::kAtAck};
  std::array<Shard, kMemtableShards> shards_;
  std::array<Counter, kMemtableShards> shard_bytes_;
  std::array<Counter, kMemtableShards> shard_held_;  // with the overhead

  mutable Mutex pending_mu_;
  CondVar work_cv_{&pending_mu_};             // the worker waits for writes
  CondVar room_cv_{&pending_mu_};             // writers wait for room
  mutable CondVar settled_cv_{&pending_mu_};  // settle waits
  std::deque<PendingWrite> pending_ TAVRIN_GUARDED_BY(pending_mu_);
  // Applied writes whose buffers the next writes reuse (at most kMaxPending).
  std::vector<PendingWrite> spare_ TAVRIN_GUARDED_BY(pending_mu_);
  bool worker_waiting_ TAVRIN_GUARDED_BY(pending_mu_) = false;
  bool stop_ TAVRIN_GUARDED_BY(pending_mu_) = false;
  std::thread worker_ TAVRIN_GUARDED_BY(pending_mu_);
  // Handed-over batches in pending_.
  size_t owned_pending_ TAVRIN_GUARDED_BY(pending_mu_) = 0;
  // Queued writes not yet applied (read without the lock by settle).
  std::atomic<uint64_t> outstanding_{0};
};

// The sorted table rows of frozen maps: one per key, additions and
// deletions as held, the entry's epoch, tombstone when only deletions
// remain. A map held nowhere else is taken over, others are copied.
std::vector<LsmKeyedEntry> drain_frozen_memtable(ShardMaps maps);
// Every key of frozen `maps` in key order, viewed in place (valid while the
// maps are held; frozen maps never change). A field lives in one shard, so
// the fields are ordered once and then each field's values, the fields side
// by side on the shared pool: no text or posting list is copied.
std::vector<MemtableKeyRef> sorted_frozen_keys(const ShardMaps& maps);

}  // namespace tavrin::metadata_index::lsm
