// MmapKv: an "MKV1" file, a fixed-length memory-mapped extendible hash from
// fixed-length byte keys to fixed-length byte values (format:
// docs/formats/mkv1_hash.md). In this system it is the immutable base of the
// UUID-to-int store: the compaction builds one with create/put/sync, and the
// store reads it with get/len and streams it with iter.
//
// Thread safety: any number of threads may call get() while others call
// put(); readers take no lock and validate what they read against sequence
// counters kept in the file. Only a reader that finds no stable view within
// its spin budget (a long doubling, a preempted writer) waits on the lock
// that writer holds, so that it never acts on an unvalidated read. Writers
// serialise per bucket through 256 shard mutexes, and splits and directory
// doublings through a split lock and a directory lock (order: split lock,
// shard mutex, directory lock). iter() and len() consult no sequence: call
// them on a file that no thread writes.
//
// Durability: nothing is ever synced by the hash itself. Every write lands in
// the shared mapping, so a killed process loses nothing that put() returned;
// the next open repairs what a stopped writer left (a journal in the header
// rolls an interrupted split or doubling forward). Making the file survive a
// power cut is the caller's business: sync() before publishing it.
//
// Ownership: the object owns the open file and its mapping; destruction
// unmaps and closes without a sync. The file never grows or shrinks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/large_allocator.h"
#include "common/mutex.h"
#include "durable/file_system.h"
#include "id_mapping/mmap_kv/mmap_kv_error.h"
#include "id_mapping/mmap_kv/mmap_kv_format.h"

namespace tavrin::id_mapping {

using Bytes = std::vector<uint8_t>;

class MmapKvIterator;
enum class MmapKvProbePoint : uint8_t;

class MmapKv {
 public:
  ~MmapKv();
  MmapKv(const MmapKv&) = delete;
  MmapKv& operator=(const MmapKv&) = delete;

  // InvalidFile naming the first field out of range, in the order key_size,
  // val_size, bucket_capacity, max_global_depth. sparse_file_size is not
  // tested here.
  static MmapKvStatus validate_geometry(const MmapKvGeometry& geometry);

  // A geometry for about `expected_entries` entries at half-full buckets:
  // key, value and bucket sizes from `templ`; the smallest depth at or above
  // `min_depth` (clamped to 1..32) whose directory addresses twice the
  // buckets needed and under which uniformly hashed keys leave no bucket
  // that would have to split past it (expected fewer than 1 in 10^4 builds);
  // a power-of-two file size of at least 8 MiB and at least `min_size`.
  // Pure arithmetic, saturating.
  static MmapKvGeometry plan_geometry(const MmapKvGeometry& templ,
                                      uint32_t min_depth, uint64_t min_size,
                                      uint64_t expected_entries);

  // Creates (replacing any file at `path`) a sparse file of
  // geometry.sparse_file_size bytes with one empty bucket, creating the
  // parent directories. Nothing is synced. Blocks are reserved on disk
  // before the mapping is written: here for the header, the directory and
  // the first bucket, in put() for each new bucket, so that a full disk is
  // an I/O error (ENOSPC) of the call, never a fault of a mapped write.
  static Result<std::unique_ptr<MmapKv>, MmapKvError> create(
      durable::FileSystem& fs, const std::string& path,
      const MmapKvGeometry& geometry);

  // Opens an existing file with the geometry its header declares, classifies
  // a torn file (TornAtOpen: "truncated-below-header", "zeroed-magic",
  // "truncated-body"), refuses a header whose counts lie outside the file
  // (InconsistentHeader), and repairs what a stopped writer left
  // (RecoveryCorruption when that is not a legal leftover).
  static Result<std::unique_ptr<MmapKv>, MmapKvError> open(
      durable::FileSystem& fs, const std::string& path);

  // Copies the value of `key` into `value_out` (val_size bytes) and answers
  // true, or answers false when the key is absent (a key of another length
  // than key_size is absent). Lock-free. StoreUnreadable when the retry
  // budgets run out or the directory routes into an uninitialised bucket.
  // `value_out` is unspecified when the answer is not true.
  Result<bool, MmapKvError> get(std::span<const uint8_t> key,
                                std::span<uint8_t> value_out) const;
  Result<std::optional<Bytes>, MmapKvError> get(
      std::span<const uint8_t> key) const;

  // Hints for a get() of `key` that comes soon, in two steps some lookups
  // apart: prefetch_route loads the key's directory entry; prefetch_bucket
  // reads that entry (unvalidated: a hint only) and loads the bucket it
  // names. Change nothing, never fault, take no lock.
  void prefetch_route(std::span<const uint8_t, 16> key) const;
  void prefetch_bucket(std::span<const uint8_t, 16> key) const;

  // For a file that is never written again (an installed base): copies the
  // directory's live entries into memory (huge pages where it is large), so
  // that a lookup routes without touching a page of the mapping or reading
  // the directory's sequence lock. Costs 4 << global_depth bytes.
  // REQUIRES: no put() from now on, and none running.
  void freeze_directory();

  // Inserts or overwrites; returns the previous value, if any. Io when the
  // blocks of a new bucket cannot be reserved (the file then still holds
  // everything it held); InvalidFile for wrong key or value lengths; DirectoryFull and DimensionOverflow when
  // the file has no room for the split the key needs (the file then still
  // holds everything it held, and the directory still names the full
  // bucket); InconsistentHeader when the retry budgets run out;
  // RecoveryCorruption for an unknown slot state or a damaged free list.
  Result<std::optional<Bytes>, MmapKvError> put(std::span<const uint8_t> key,
                                                std::span<const uint8_t> value);

  // The live entries, bucket by bucket. REQUIRES: no concurrent writer.
  MmapKvIterator iter() const;
  // The live entries of buckets [first, end) only (clamped to the buckets
  // that exist), so that disjoint ranges can be streamed on several
  // threads. REQUIRES: no concurrent writer.
  MmapKvIterator iter_buckets(uint32_t first, uint32_t end) const;
  // The buckets iter() streams: bucket_count(), at most the room of the file.
  uint32_t iterable_buckets() const;
  // Live entries of the Stable buckets. REQUIRES: no concurrent writer for
  // an exact count.
  uint64_t len() const;

  // msync of the whole mapping; durable once it returns OK.
  Status sync();

  const std::string& path() const { return path_; }
  // sparse_file_size is the mapped length.
  const MmapKvGeometry& geometry() const { return geometry_; }
  uint64_t mapped_length() const { return geometry_.sparse_file_size; }
  uint64_t slot_size() const { return layout_.slot_size; }
  uint64_t bucket_size() const { return layout_.bucket_size; }
  uint64_t bucket_region_offset() const { return layout_.bucket_region_offset; }
  uint32_t bucket_count() const;
  uint32_t global_depth() const;

 private:
  friend class MmapKvIterator;
  struct Snapshot {
    uint32_t bucket;
    uint32_t global_depth;
    bool operator==(const Snapshot&) const = default;
  };
  enum class ReadOutcome : uint8_t { kHit, kMiss, kUnreadable };

  MmapKv(std::string path, std::unique_ptr<durable::File> file,
         std::unique_ptr<durable::MappedRegion> region,
         const MmapKvGeometry& geometry);

  std::byte* header(size_t offset) const { return base_ + offset; }
  std::byte* bucket(uint32_t b) const {
    return base_ + layout_.bucket_region_offset +
           uint64_t{b} * layout_.bucket_size;
  }
  std::byte* slot(std::byte* bucket_ptr, uint32_t j) const {
    return bucket_ptr + mkv1::kBucketHeaderSize +
           uint64_t{j} * layout_.slot_size;
  }
  std::byte* directory_entry(uint64_t i) const {
    return base_ + mkv1::kHeaderSize + 4 * i;
  }
  size_t slot_words() const { return layout_.slot_size / 8; }

  // Header validation and the repairs of a stopped writer
  // (mmap_kv_recovery.cpp).
  MmapKvStatus recover_at_open();
  MmapKvStatus check_header_bounds() const;
  MmapKvStatus roll_journal_forward();
  void recount_bucket(uint32_t b);

  // Reserves the blocks of the first `end` bytes (rounded up to a step,
  // within the file) unless they are reserved already. REQUIRES: create()
  // or split_lock_.
  Status reserve_through(uint64_t end);

  // Writes every header field but the magic; publish_magic() comes last.
  void init_header();
  void publish_magic();
  static void probe_at(MmapKvProbePoint point);
  void init_bucket(uint32_t b, mkv1::BucketState state, uint32_t local_depth);

  Snapshot directory_snapshot(uint64_t hash) const;
  // StoreUnreadable for a bucket the directory named at `global_depth`.
  MmapKvError unreadable_bucket(const char* reason, uint32_t bucket,
                                uint32_t global_depth) const;
  // Where the directory entry of `key` under the current global depth is
  // (in the mapping, or in the frozen copy), unvalidated.
  const std::byte* route_entry(std::span<const uint8_t, 16> key) const;
  ReadOutcome read_bucket(uint32_t b, std::span<const uint8_t> key,
                          uint8_t* value_out, const char** reason) const;

  // Splits (mmap_kv_split.cpp).
  MmapKvStatus split(uint32_t b, uint64_t hash);
  void double_directory(uint32_t old_depth, uint64_t from_entry);
  Result<uint32_t, MmapKvError> allocate_bucket();
  void redirect_entries(uint32_t from, uint32_t to, uint32_t depth,
                        uint32_t global_depth, uint64_t first, uint64_t count);
  void drop_moved_slots(uint32_t b, uint32_t depth);
  void clear_journal();

  std::string path_;
  std::unique_ptr<durable::File> file_;
  std::unique_ptr<durable::MappedRegion> region_;
  std::byte* base_;
  MmapKvGeometry geometry_;
  mkv1::Layout layout_;
  uint64_t bucket_room_;  // buckets that fit in the file
  uint64_t reserved_end_ = 0;  // bytes with reserved blocks; split_lock_

  // The directory of a frozen file (freeze_directory), empty otherwise.
  std::vector<uint32_t, TableAllocator<uint32_t>> frozen_directory_;
  uint32_t frozen_depth_ = 0;

  mutable std::array<Mutex, 256> shards_;
  Mutex split_lock_;
  mutable Mutex directory_lock_;
};

// Streams the live (key, value) pairs of an MmapKv: Stable buckets in index
// order, occupied slots in slot order, copied one bucket at a time. The
// MmapKv must outlive it and must not be written meanwhile.
class MmapKvIterator {
 public:
  explicit MmapKvIterator(const MmapKv& kv);
  // Buckets [first, end) of kv.iterable_buckets() only.
  MmapKvIterator(const MmapKv& kv, uint32_t first, uint32_t end);

  // Moves to the next pair; false at the end.
  bool next();
  // REQUIRES: the last next() answered true.
  std::span<const uint8_t> key() const;
  std::span<const uint8_t> value() const;

 private:
  void load_bucket(uint32_t b);

  const MmapKv& kv_;
  uint32_t bucket_count_;
  uint32_t next_bucket_ = 0;
  std::vector<uint8_t> entries_;  // key + value per entry
  size_t count_ = 0;
  size_t position_ = 0;  // 1-based index of the current entry
};

// Points inside a split or doubling where a crash test stops the process.
enum class MmapKvProbePoint : uint8_t {
  kSplitAllocated,    // new bucket initialised, journal written
  kSplitCopied,       // moving entries copied into the new bucket
  kSplitPublished,    // new bucket Stable, directory not yet redirected
  kSplitRedirecting,  // first directory entry redirected
  kSplitCleaning,     // first moved entry dropped from the old bucket
  kSplitDone,         // everything done but the journal clear
  kDoubling,          // the lower half of the old directory being rewritten
  kDoubled,           // global_depth raised, journal not yet cleared
  kCreating,          // between the steps of a create, before the magic
};
using MmapKvProbe = void (*)(MmapKvProbePoint);
// Installs a process-wide probe (nullptr removes it). For tests only.
void set_mmap_kv_probe_for_testing(MmapKvProbe probe);

}  // namespace tavrin::id_mapping
