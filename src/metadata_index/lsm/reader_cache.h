// LsmReaderCache: opened table readers shared by body digest, within a byte
// budget, least recently used first out. Readers something else still holds
// (a live set, a snapshot) are never evicted; how far such pinned readers
// keep the cache over budget is recorded.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the maps, the recency queue and the plain counters; opening and
// hashing run outside it, so two threads may open the same table at once
// and the second insert adopts the first reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/id_space.h"
#include "common/mutex.h"
#include "common/sha256.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "metadata_index/lsm/table_reader.h"

namespace tavrin::metadata_index::lsm {

// The identity of a file's current version, from one status call.
struct PathKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
  bool operator==(const PathKey&) const = default;
};
// Failure: "mmap_path_key: stat({path}): {system text}".
Result<PathKey> mmap_path_key(durable::FileSystem& fs, const std::string& path);

using ReaderList = std::vector<std::shared_ptr<LsmSstableReader>>;

class LsmReaderCache {
 public:
  static constexpr uint64_t kInitialBudget = 64ull << 20;
  static constexpr uint64_t kPassThroughBelow = 16ull << 20;
  static constexpr uint64_t kReaderOverhead = 352;

  LsmReaderCache(durable::FileSystem& fs, IdSpace id_space)
      : fs_(fs), id_space_(id_space) {}
  LsmReaderCache(const LsmReaderCache&) = delete;
  LsmReaderCache& operator=(const LsmReaderCache&) = delete;

  // One reader per buffer, in order; the first failing buffer fails the
  // whole call and nothing is returned. Buffers are pre-hashed and looked up
  // by digest; while the budget is below 16 MiB they are opened without
  // entering the cache.
  Result<std::shared_ptr<const ReaderList>> get_or_open(
      std::span<const std::span<const uint8_t>> buffers);
  // A reader over a memory map of `path`, found by its PathKey or opened
  // eagerly (body hashed).
  Result<std::shared_ptr<LsmSstableReader>> get_or_open_mmap(
      const std::string& path);
  // The same, opened deferred against a manifest record (body not hashed).
  Result<std::shared_ptr<LsmSstableReader>> get_or_open_mmap_deferred(
      const std::string& path, const DeferredTableFacts& facts);

  // Budget = allowed / 4 below 2^40, else 64 MiB; evicts down to it.
  void resize_budget(uint64_t allowed);
  // Forgets the path and the reader it named, held elsewhere or not; a
  // failing status call does nothing.
  void evict_by_path(const std::string& path);
  // Drops every reader; counters other than total and overshoot stay.
  void clear();

  struct Counters {
    uint64_t readers = 0;
    uint64_t total_bytes = 0;
    uint64_t budget = 0;
    uint64_t pinned_overshoot = 0;
    uint64_t pinned_overshoot_high_water = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t sha256_walks = 0;
    uint64_t open_invocations = 0;
  };
  Counters counters() const;
  uint64_t total_bytes() const;

  // Charged bytes of a reader: overhead, bloom bits, owned buffer.
  static uint64_t charged_bytes(const LsmSstableReader& reader);

 private:
  struct DigestHash {
    size_t operator()(const Sha256Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct PathKeyHash {
    size_t operator()(const PathKey& k) const {
      size_t h = k.inode * 0x9E3779B97F4A7C15ull ^ k.device;
      h ^= (k.size + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
      h ^= static_cast<size_t>(k.mtime_nanoseconds) + (h << 6) + (h >> 2);
      return h ^ static_cast<size_t>(k.mtime_seconds);
    }
  };
  struct Entry {
    std::shared_ptr<LsmSstableReader> reader;
    uint64_t charged = 0;
  };

  // REQUIRES: mutex_ held.
  void evict_to_fit(uint64_t incoming);
  void touch(const Sha256Digest& digest);
  void remove_locked(const Sha256Digest& digest);
  std::shared_ptr<LsmSstableReader> insert_locked(
      std::shared_ptr<LsmSstableReader> reader, const PathKey* path_key);

  Result<std::shared_ptr<LsmSstableReader>> open_mapped(
      const std::string& path, const DeferredTableFacts* facts);

  durable::FileSystem& fs_;
  const IdSpace id_space_;

  mutable Mutex mutex_;
  std::deque<Sha256Digest> order_;  // front: least recently used
  std::unordered_map<Sha256Digest, Entry, DigestHash> readers_;
  std::unordered_map<PathKey, Sha256Digest, PathKeyHash> paths_;
  uint64_t total_bytes_ = 0;
  uint64_t budget_ = kInitialBudget;
  uint64_t pinned_overshoot_ = 0;
  uint64_t pinned_overshoot_high_water_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::atomic<uint64_t> sha256_walks_{0};
  std::atomic<uint64_t> open_invocations_{0};
};

}  // namespace tavrin::metadata_index::lsm
