// VectorTombstoneLog: the durable record of vector deletions and
// resurrections by entity int, for JavaScript to read back and consume. One
// rotating log ("VTMB", docs/formats/rotating_log.md) of 40-byte frames whose
// sequence numbers are the records' epochs, and the state derived from the
// records above its committed-through epoch.
//
// One writer: the open log holds an advisory lock on "<path>.lock", so an
// open of the same path in another process is refused while it is open. A
// second open in this process shares the open log (a new instance over it),
// so that a layer which dropped an instance can reopen at once, before the
// collector has run; the log closes with its last instance.
//
// Durability: append returns once its frame and the header page are synced;
// commit_through returns once the fresh live file and its renames are done.
// Closing unmaps and closes without a sync.
//
// Thread safety: every method takes the open log's mutex for its whole
// length (flushes and rotation included).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
  // Opens the log at `path`, creating it when missing, or shares the log
  // this process has open there (its state and open_stats() as they are).
  // Errors: "tombstone log open failed: <rotating-log error>" (the log's I/O
  // and header errors; a damaged frame followed by intact ones, which a torn
  // tail never is), or "tombstone log open failed: <path> is open in
  // another instance (one writer per log)" while another process holds it.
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
  // The path this instance was opened with.
  const std::string& path() const { return path_; }

 private:
  class Open;  // the open log, shared by the instances of one path
  struct Registered;  // an Open in the process's registry of open stores

  VectorTombstoneLog(std::shared_ptr<Open> open, std::string path)
      : open_(std::move(open)), path_(std::move(path)) {}

  const std::shared_ptr<Open> open_;
  const std::string path_;
};

}  // namespace tavrin::vector
