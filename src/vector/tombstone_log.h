// VectorTombstoneLog: the durable record of vector deletions and
// resurrections by entity int, for JavaScript to read back and consume. One
// rotating log ("VTMB", docs/formats/rotating_log.md) of 40-byte frames whose
// sequence numbers are the records' epochs, and the state derived from the
// records above its committed-through epoch.
//
// One writer: an open instance holds an advisory lock on "<path>.lock", so a
// second open of the same path, in this process or another, is refused until
// the first instance is gone.
//
// Durability: append returns once its frame and the header page are synced;
// commit_through returns once the fresh live file and its renames are done.
// Dropping the instance unmaps and closes without a sync.
//
// Thread safety: every method takes the instance's mutex for its whole
// length (flushes and rotation included).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/rotating_log.h"

namespace tavrin::vector {

enum class TombstoneKind : uint8_t { kDelete = 0, kResurrect = 1 };

struct Tombstone {
  uint64_t epoch = 0;
  uint64_t entity_int = 0;
  uint64_t generation = 0;
  uint8_t kind = 0;  // TombstoneKind
  bool operator==(const Tombstone&) const = default;
};

// What open found; counts clamped to 2^32 - 1.
struct TombstoneLogOpenStats {
  uint32_t active_records = 0;     // live frames above the committed epoch
  uint32_t archive_recovered = 0;  // records found only in archives
  uint32_t archives_unreadable = 0;
  uint32_t torn_tail_bytes = 0;
  bool recreated_with_archives = false;  // live file missing, archives there
};

inline constexpr char kTombstoneLogTrimLabel[] = "vector tombstone log";

class VectorTombstoneLog {
 public:
  // Opens the log at `path`, creating it when missing. Errors:
  // "tombstone log open failed: <rotating-log error>" (the log's I/O and
  // header errors; a damaged frame followed by intact ones, which a torn
  // tail never is), or "tombstone log open failed: <path> is open in
  // another instance (one writer per log)" while another instance holds it.
  static Result<std::unique_ptr<VectorTombstoneLog>> open(
      durable::FileSystem& fs, const std::string& path);

  VectorTombstoneLog(const VectorTombstoneLog&) = delete;
  VectorTombstoneLog& operator=(const VectorTombstoneLog&) = delete;

  // Appends one record with the next epoch and syncs it (one sync of its
  // frame and the header page, counted as two flushes). On error
  // ("tombstone append failed: ...") memory is unchanged, so a retry takes
  // the same epoch and offset.
  Status append(TombstoneKind kind, uint64_t entity_int, uint64_t generation);

  // Forgets the records at or below `epoch`: when it passes the committed
  // epoch, the frames above it (and those held only from archives) move to
  // a fresh live file and the old one becomes an archive (4 kept). Returns
  // the frames carried over. An epoch at or below the committed one changes
  // nothing on disk. Errors ("tombstone consume failed: ..."): an epoch above
  // the current one (committing it would hide later records at the next
  // open), and the rotation's I/O errors, which leave memory unchanged.
  Result<uint64_t> commit_through(uint64_t epoch);

  // Shrinks the live file to its used length, then every archive; one row
  // each, live first. Never fails: failures are refused rows.
  std::vector<ArenaTrimReport> trim();

  std::vector<uint64_t> deleted_ints() const;  // ascending
  uint64_t deleted_count() const;
  std::vector<Tombstone> retained_records() const;  // ascending epoch
  uint64_t current_epoch() const;
  uint64_t flushed_epoch() const;
  uint64_t highest_generation() const;
  uint64_t consumed_max_generation() const;
  TombstoneLogOpenStats open_stats() const;
  const std::string& path() const { return path_; }

 private:
  struct Latest {
    uint64_t epoch;
    uint8_t kind;
  };

  VectorTombstoneLog(durable::FileSystem& fs, std::string path,
                     std::unique_ptr<durable::DirectoryLock> lock,
                     durable::RotatingLog log)
      : fs_(fs),
        path_(std::move(path)),
        lock_(std::move(lock)),
        log_(std::move(log)) {}

  void note(const Tombstone& t);  // REQUIRES: mu_

  durable::FileSystem& fs_;
  const std::string path_;
  const std::unique_ptr<durable::DirectoryLock> lock_;
  mutable std::mutex mu_;
  durable::RotatingLog log_;                     // guarded by mu_
  std::vector<Tombstone> records_;               // guarded by mu_
  std::unordered_map<uint64_t, Latest> latest_;  // guarded by mu_
  // Set while records_ holds records that open recovered only from archives:
  // the next rotation writes them into the live file.
  bool archive_only_records_ = false;     // guarded by mu_
  uint64_t highest_generation_ = 0;       // guarded by mu_
  uint64_t consumed_max_generation_ = 0;  // guarded by mu_
  uint64_t next_epoch_ = 1;               // guarded by mu_
  TombstoneLogOpenStats stats_;
};

}  // namespace tavrin::vector
