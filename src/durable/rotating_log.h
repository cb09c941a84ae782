// RotatingLog: the write-ahead log under the engine's stores. An append-only
// file, mapped read-write, of a 4096-byte header page and CRC-framed records
// (format: log_format.h). Single frames are stored through the mapping; runs
// of frames (append_fixed_records) and the header's next offset are written
// with positional writes, since pages dirtied through the mapping make the
// syncs dearer as the file grows. A store appends one frame per change and
// later commits the log through a sequence number, which rotates the records
// it no longer needs into a numbered archive (log_archive.h).
//
// Ownership: the log owns its file handle and mapping; dropping it unmaps and
// closes without a flush. Records handed back by open are copies; nothing
// outside may keep an address inside the mapping (growth, rotation and trim
// replace it).
//
// Threads: no lock of its own. The owner serialises every call on one log
// under its own lock; different logs may be used in parallel. Only the
// process-wide flush counter is shared (atomic).
//
// Durability: in mode kAtAck (the mode after open) an append outside a batch
// returns once its frame is synced (one msync MS_SYNC from the file's start
// through the frame, carrying the header page's earlier count); only then
// does the header's next offset count it, so the header never counts a
// frame the disk may lack and open can tell damage from a torn end. A
// failed sync takes the record back out of the mapping, so it is not
// replayed after a restart. In a batch, in mode kDeferred, or with the
// deferred-sync flag on, appends only reach the page cache until
// sync_dirty_range / flush_pending / set_durability(kAtAck) /
// set_deferred_sync(false) sync them; a process crash keeps them (open
// finds them past the header's count), a power loss may not.
//
// Replay: open returns every record above the committed-through sequence,
// from the live file and from the archives, each (sequence, CRC) once. After
// a crash between the two renames of a rotation the live file is recreated
// and every archived record comes back, including committed ones: owners
// must tolerate replaying a record they already hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "durable/file_system.h"
#include "durable/log_archive.h"
#include "durable/log_format.h"
#include "durable/rotating_log_error.h"

namespace tavrin::durable {

enum class LogDurability : uint8_t { kAtAck = 0, kDeferred = 1 };

// The length a rotation leaves the file it archives: as it was (its growth
// room included), or cut to the end of its frames.
enum class ArchiveLength : uint8_t { kAsGrown = 0, kFramesOnly = 1 };

// "at-ack" / "deferred".
std::string_view log_durability_name(LogDurability mode);
// The exact texts above; anything else gives nothing.
std::optional<LogDurability> parse_log_durability(std::string_view text);

// Flushes made by every rotating log of the process (each msync counts 1).
uint64_t rotating_log_flushes();

// The capacity a log grows to so that `end` fits: the largest of twice the
// capacity, capacity + 1 MiB, and `end` rounded up to 1 MiB (saturating).
uint64_t log_growth_target(uint64_t capacity, uint64_t end);

// What open found.
struct LogOpenReport {
  uint64_t live_records = 0;         // returned from the live file
  uint64_t archive_records = 0;      // recovered from archives
  uint64_t unreadable_archives = 0;  // archives skipped as unreadable
  uint64_t torn_tail_bytes = 0;      // ignored after the last valid frame
                                     // (none of it an intact frame)
  bool recreated = false;  // the live file was missing while archives existed
};

// Sizes of a trim: before and after, in bytes.
struct TrimSizes {
  uint64_t before = 0;
  uint64_t after = 0;
  bool operator==(const TrimSizes&) const = default;
};

template <class Record>
struct OpenedLog;

class RotatingLog {
 public:
  // Opening. Each deletes a leftover "<path>.rotate-tmp" (or, when the live
  // file is missing and it holds a valid header of the use, renames it to the
  // live path: a rotation stopped between its renames), sweeps the
  // archives down to the use's count, then opens the live file (a missing one
  // is created at 1 MiB, header only, made durable with its directory entry)
  // and returns the records above its committed-through sequence, live and
  // recovered from archives, sorted stably by sequence.
  // The records of the live file: the frames below the header's next
  // offset, then the run of intact frames past it (appended after the
  // header last counted any). The header is then made to count exactly
  // those frames, and the length field after them is zeroed.
  // Errors: kIo (listing, status query - a failed query is never taken for a
  // missing file -, open, length, map, flush, rename), kHeader (a file
  // shorter than 4096 bytes, a header that fails check_header against the
  // file's length as found - a file cut below its next offset -, or a
  // committed-through sequence at or above a live frame's: a commit moves
  // such frames out, so the header is damaged), kDamagedFrame (a live frame
  // the scan cannot verify with an intact frame after it below the header's
  // next offset - a zeroed page too: written records, not a torn tail).
  // A refused file is left as it is, except that a file shorter than 1 MiB
  // whose header fails for another reason than its length is extended
  // first. A file that opens is extended to 1 MiB after its scan.
  // On failure nothing stays open.

  // "MMTB". With `replay_bound`, records whose second number exceeds it are
  // left out of the returned list (the file is unchanged).
  static Result<OpenedLog<KvRecord>, RotatingLogError> open_memtable_log(
      FileSystem& fs, const std::string& path, bool id_space_u64,
      std::optional<uint64_t> replay_bound);
  // "VEND".
  static Result<OpenedLog<FixedRecord>, RotatingLogError>
  open_verb_endpoints_log(FileSystem& fs, const std::string& path);
  // "MKVL", "I2UD" or "VEND". REQUIRES: a use of fixed records.
  static Result<OpenedLog<FixedRecord>, RotatingLogError> open_fixed_log(
      FileSystem& fs, const std::string& path, LogUse use);
  // open_fixed_log handing each record to `visit`, in the order of the
  // list that open_fixed_log returns, instead of returning the list (the
  // result's list is empty); `expect` first gets their number. Records
  // that lie in the live file in ascending sequence, with no archive to add
  // to them, are read straight from the mapping without a list. Nothing is
  // visited when the open fails. Both run on the calling thread.
  static Result<OpenedLog<FixedRecord>, RotatingLogError>
  open_fixed_log_visiting(FileSystem& fs, const std::string& path, LogUse use,
                          const std::function<void(uint64_t)>& expect,
                          const std::function<void(const FixedRecord&)>& visit);
  // "VTMB".
  static Result<OpenedLog<TombstoneRecord>, RotatingLogError>
  open_tombstone_log(FileSystem& fs, const std::string& path);

  // Movable; a moved-from log may only be assigned to or destroyed.
  RotatingLog(RotatingLog&&) noexcept;
  RotatingLog& operator=(RotatingLog&&) noexcept;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;
  ~RotatingLog();

  // Appends one frame at the write position, growing the file when needed,
  // then syncs as the durability state says (see the file comment).
  // Errors, each leaving the log as it was: kPayloadTooLarge (payload over
  // 16 MiB, checked first), kInvalidRecord (kind above 1, or a key/value that
  // is not UTF-8: the scan would refuse such a frame and all after it), kIo
  // "offset overflow", kIo "<path>: cut to N bytes under the open store
  // (expected at least M)" when the file is shorter than the mapping (the
  // mapping is not touched: a store past the file's end would kill the
  // process), kIo of a failed growth (the old mapping stays), kIo of a
  // failed at-ack sync (the record is removed from the mapping again).
  // REQUIRES: the use's payload form ("MMTB" / "VTMB" / fixed).
  LogStatus append_kv_record(uint64_t sequence, uint8_t kind,
                             std::string_view key, std::string_view value,
                             uint64_t first, uint64_t second);
  LogStatus append_tombstone_record(uint64_t sequence, uint8_t kind,
                                    uint64_t first, uint64_t second);
  LogStatus append_fixed_record(const FixedRecord& record);
  // Appends `records` in order, all or none: as append_fixed_record would
  // one by one (a batch counts each), except that an at-ack append outside
  // a batch syncs them all at once (counted 2 flushes each). Runs of
  // kWrittenRunBytes or more go to the file in one positional write.
  // Errors leave the log as it was: kInvalidRecord (a kind above 1, checked
  // for every record first), those of reserving room for all of them, kIo
  // of a failed write (whatever part of it landed is zeroed again) and of a
  // failed at-ack sync (the records are zeroed again).
  LogStatus append_fixed_records(std::span<const FixedRecord> records);

  // Opens a batch (no-op when one is open): appends inside it are not synced
  // one by one.
  void begin_batch();
  // Ends the batch. In kAtAck (deferred-sync off) syncs the batch's range and
  // the header page; in kDeferred adds the range to the pending one. A failed
  // sync is returned; the batch is closed all the same.
  LogStatus sync_dirty_range();
  // Ends the batch as the appends made in it would have ended one by one:
  // in kAtAck (deferred-sync off) syncs the batch's range with the header
  // page, and counts 2 flushes per record appended in the batch; a failed
  // sync takes every record of the batch back out of the mapping (write
  // position = batch start, header page restored) and is returned. In the
  // other states it is sync_dirty_range. For owners that append under their
  // lock and sync later, possibly beside another log's sync.
  LogStatus sync_batch_as_appends();
  // True when appends outside a batch sync (kAtAck, deferred-sync off).
  bool appends_sync() const {
    return !deferred_sync_ && durability_ == LogDurability::kAtAck;
  }
  // True when sync_batch_as_appends() of the open batch would sync.
  bool batch_syncs() const {
    return batch_start_ && !deferred_sync_ &&
           durability_ == LogDurability::kAtAck && *batch_start_ < write_pos_;
  }
  // Switching kDeferred -> kAtAck first syncs the pending range (deferred-sync
  // off); a failed sync is returned and leaves mode and pending range as they
  // were.
  LogStatus set_durability(LogDurability mode);
  // Syncs the pending range and the header page (deferred-sync off): returns
  // 2, or 0 when there was nothing to sync. A failure keeps the range.
  Result<uint32_t, RotatingLogError> flush_pending();
  // Starts writing back what flush_pending would sync, without waiting: an
  // owner of many logs starts them all before syncing each, so that their
  // writes overlap. Changes nothing a reader or a recovery sees.
  void start_pending_writeback();
  // On: no append or batch syncs anything, and no pending range is kept.
  // Switching it off syncs the whole mapping once; a failure leaves it on.
  LogStatus set_deferred_sync(bool on);

  // Rotation (rotating_log_archive.cpp). Copies the frames above `q` into a
  // fresh file (<path>.rotate-tmp, created exclusively, synced), renames the
  // live file to archive_path(path, q) and the fresh file to the live path,
  // syncs the directory, switches over and sweeps the archives. Returns the
  // number of records carried over; 0 without any file change when q is not
  // above the committed-through sequence; an empty log only has its header
  // rewritten (one flush) and gets no archive.
  // Errors are kIo. Before the renames, a failure leaves the log and its files
  // as they were. When the second rename fails the first is undone; if that
  // fails too the log stays on its old file under the archive name and the
  // next open recreates the live file from the archives. A process stopped
  // between the two renames leaves no live file and the whole fresh one:
  // the next open finishes the rotation. When only the
  // directory sync fails the log has switched over and the error is returned.
  // A failed header flush of an empty log leaves the committed-through
  // sequence where it was, in memory and in the mapping.
  //
  // `carried`: whole encoded frames of the log's use that the owner holds
  // from elsewhere (records an open recovered only from archives). Each one
  // above q whose (sequence, CRC) is not among the live survivors is written
  // after them and counted with them, so that the sweep of its archive never
  // loses it; an empty log with such frames rotates too. REQUIRES: every
  // frame in `carried` passes read_frame() for the use.
  //
  // `archive_length` kFramesOnly: once the switch-over is done, the archive
  // is cut to its header's next offset. Its growth room is only
  // preallocation (recovery reads an archive up to that offset), so a
  // process stopped before the cut, or a refused cut, leaves an archive that
  // reads the same at its old length.
  Result<uint64_t, RotatingLogError> commit_through(
      uint64_t q, std::span<const std::byte> carried = {},
      ArchiveLength archive_length = ArchiveLength::kAsGrown);

  // Shrinks the file to max(write position, 4096) (log_trim.cpp). Syncs the
  // whole mapping first (counted only in the process-wide counter). A failure
  // before the cut leaves the log unchanged; after the cut the log keeps a
  // mapping no longer than the file and capacity = the new length.
  Result<TrimSizes, RotatingLogError> trim_to_used();

  // Header helpers for a mapped header page of `use` (log_format.h).
  static void write_header(LogUse use, bool id_space_u64,
                           std::span<std::byte> page, uint64_t committed,
                           uint64_t next_offset) {
    write_log_header(use, id_space_u64, page, committed, next_offset);
  }
  static Result<LogHeader> check_header(LogUse use,
                                        std::span<const std::byte> mapping,
                                        bool id_space_u64) {
    return check_log_header(use, mapping, id_space_u64);
  }

  LogUse use() const { return use_; }
  const std::string& path() const { return path_; }
  const ArchiveList& archives() const { return archives_; }
  const LogOpenReport& open_report() const { return report_; }
  uint64_t committed_through() const { return committed_; }
  // Where the next frame goes; also the used length of the file.
  uint64_t write_position() const { return write_pos_; }
  // Drops the process's hold on the mapped pages between the header page
  // and the page of the write position (the frames an open read, which
  // appends never touch again), so that a replayed log does not stay
  // resident. Changes no byte and nothing durable.
  void release_read_pages();
  // The file's length, equal to the mapping's length.
  uint64_t capacity() const { return capacity_; }
  uint64_t high_water_capacity() const { return high_water_; }
  // Syncs made by this log (each msync counts 1).
  uint64_t flush_count() const { return flush_count_; }
  bool id_space_u64() const { return id_space_u64_; }
  bool deferred_sync() const { return deferred_sync_; }
  LogDurability durability() const { return durability_; }
  // Start of the open batch, if any.
  std::optional<uint64_t> batch_start() const { return batch_start_; }
  // Start of the range written in kDeferred mode and not yet synced.
  std::optional<uint64_t> pending_start() const { return pending_start_; }

 private:
  RotatingLog(FileSystem& fs, LogUse use, std::string path);

  template <class Record>
  static Result<OpenedLog<Record>, RotatingLogError> open_impl(
      FileSystem& fs, const std::string& path, LogUse use, bool id_space_u64,
      const std::function<void(uint64_t)>* expect = nullptr,
      const std::function<void(const Record&)>* visit = nullptr);
  // Creates the live file at 1 MiB with a fresh header, by way of the
  // temporary path and a rename, so that a crash never leaves a live file
  // without a valid header.
  LogStatus create_live_file();

  // Adds 1 to the process-wide flush counter.
  static void count_process_flush();
  // Drops the process's hold on the synced whole pages below the write
  // position's page that it did not drop before (they stay in the page
  // cache), so that a long log does not stay resident.
  void release_synced_pages();
  // Syncs [offset, offset + length) of the mapping; counts 1 when it works.
  LogStatus flush_range(uint64_t offset, uint64_t length);
  LogStatus flush_header() { return flush_range(0, kLogHeaderSize); }
  // kIo when the file is shorter than the mapping (cut by someone else
  // while open), before any byte of the mapping is touched.
  LogStatus check_not_cut();
  // Room for a frame of `length` bytes at the write position: overflow
  // check, the file's length against the mapping's (for a single append, a
  // batch's first frame unless a batch checked it since the last sync, and
  // a growth), and growth. Returns the frame's end.
  Result<uint64_t, RotatingLogError> reserve(uint64_t length);
  LogStatus grow(uint64_t end);
  // Publishes the `records` frames written at the write position up to
  // `end`, `sequence` the largest of theirs: next offset, sync.
  LogStatus commit_append(uint64_t end, uint64_t sequence, uint64_t records);
  // Syncs the frames written before `end` and the header page in one sync
  // of [0, end), which every range-and-header flush of the log makes (the
  // pages before the frames are clean then). Counts `flushes` when it works;
  // a failure is returned as kIo and counts nothing.
  LogStatus sync_with_header(uint64_t end, uint64_t flushes);
  // The bytes from the mapping's start that sync_with_header(end) syncs:
  // the frames and the zeroed length field after them, within the file.
  uint64_t header_sync_length(uint64_t end) const {
    return std::min(capacity_, end + kLengthFieldBytes);
  }
  // Adds `n` to this log's and the process-wide flush counts.
  void count_flushes(uint64_t n);
  // Undoes the appends in [start, end): zeroed and synced (counted 1 when
  // the sync works; the header never counted them).
  void take_back(uint64_t start, uint64_t end);
  // The header's next offset becomes `end`. Called only once the frames
  // before `end` are synced: the header never counts a frame the disk may
  // lack, so open can tell damage below it from a torn end.
  void publish_next_offset(uint64_t end);
  // Zeroes the length field after a frame ending at `end` (when the file
  // has room for it): an open scanning past the header's count stops
  // there, never at an older frame further on.
  void end_frames_at(uint64_t end);
  // The end of the frames an open took, given the header's next offset:
  // the header made to count exactly them (the frames found past it synced
  // first) and the length field after them zeroed.
  LogStatus settle_opened_end(uint64_t next_offset, uint64_t end);

  static constexpr uint64_t kLengthFieldBytes = 4;
  // The smallest run of frames that append_fixed_records writes with a
  // positional write rather than through the mapping.
  static constexpr uint64_t kWrittenRunBytes = 4096;

  FileSystem* fs_;
  LogUse use_;
  std::string path_;
  ArchiveList archives_;
  LogOpenReport report_;
  std::unique_ptr<File> file_;
  std::unique_ptr<MappedRegion> map_;  // whole file, read-write
  uint64_t committed_ = 0;
  uint64_t write_pos_ = kLogHeaderSize;
  uint64_t capacity_ = 0;
  uint64_t high_water_ = 0;
  uint64_t flush_count_ = 0;
  std::optional<uint64_t> batch_start_;
  uint64_t batch_records_ = 0;  // appended since batch_start_ was set
  std::optional<uint64_t> pending_start_;
  // At least the largest sequence of the frames below the write position,
  // once known (a commit walk learns it; appends keep it up).
  std::optional<uint64_t> max_sequence_;
  std::vector<std::byte> run_;  // append_fixed_records' frames
  uint64_t released_to_ = 0;  // release_synced_pages() dropped the pages below
  // A batch checked the file's length since the last sync: the batches of
  // a deferred log between two syncs check it once.
  bool cut_checked_ = false;
  bool id_space_u64_ = false;
  bool deferred_sync_ = false;
  LogDurability durability_ = LogDurability::kAtAck;
};

template <class Record>
struct OpenedLog {
  RotatingLog log;
  std::vector<Record> records;  // ascending sequence, stable
};

}  // namespace tavrin::durable
