// Commit-through: rotating a log's surviving records into a fresh live file
// and keeping the old file as a numbered archive.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "durable/rotating_log.h"

namespace tavrin::durable {
namespace {

// A run of adjacent surviving frames, copied with one memcpy.
struct Run {
  uint64_t offset;
  uint64_t length;
};

}  // namespace

Result<uint64_t, RotatingLogError> RotatingLog::commit_through(
    uint64_t q, std::span<const std::byte> carried,
    ArchiveLength archive_length) {
  if (q <= committed_) return uint64_t{0};

  std::byte* base = map_->data();
  // Survivors: frames above q, in file order. Every frame below the write
  // position was checked by the open that found it or written here, so the
  // walk only reads lengths and sequences; when no frame can be above q
  // there is nothing to walk.
  std::vector<Run> runs;
  uint64_t survivors = 0;
  uint64_t survivor_bytes = 0;
  uint64_t top = 0;  // largest survivor sequence
  SeenSet live;
  const bool none_above = max_sequence_ && *max_sequence_ <= q;
  for (uint64_t offset = kLogHeaderSize; !none_above && offset < write_pos_;) {
    const FrameView frame = verified_frame_at(base, offset);
    if (frame.length < kFrameOverhead || frame.length > write_pos_ - offset)
      break;
    offset += frame.length;
    if (frame.sequence <= q) continue;
    ++survivors;
    survivor_bytes += frame.length;
    top = std::max(top, frame.sequence);
    if (!carried.empty()) mark_record_seen(&live, frame.sequence, frame.crc);
    if (!runs.empty() &&
        runs.back().offset + runs.back().length == frame.offset) {
      runs.back().length += frame.length;
    } else {
      runs.push_back({frame.offset, frame.length});
    }
  }
  // Then the carried frames above q that the live file lacks.
  std::vector<Run> extra;
  for (uint64_t offset = 0; offset < carried.size();) {
    const FrameView frame = verified_frame_at(carried.data(), offset);
    offset += frame.length;
    if (frame.sequence <= q ||
        mark_record_seen(&live, frame.sequence, frame.crc))
      continue;
    ++survivors;
    survivor_bytes += frame.length;
    top = std::max(top, frame.sequence);
    extra.push_back({frame.offset, frame.length});
  }

  if (survivors == 0 && write_pos_ == kLogHeaderSize) {
    // No frames: only the header moves (no file is created or renamed).
    // Memory follows only once the header is on disk.
    store_u64(base + kHeaderCommittedAt, q);
    LogStatus flushed = flush_header();
    if (!flushed.is_ok()) {
      store_u64(base + kHeaderCommittedAt, committed_);
      return std::move(flushed).error();
    }
    committed_ = q;
    max_sequence_ = 0;
    pending_start_.reset();
    return uint64_t{0};
  }
  const uint64_t end = kLogHeaderSize + survivor_bytes;
  const uint64_t length = std::max(end, kLogMinFileSize);

  // Build the fresh file beside the live one.
  const std::string tmp = rotate_tmp_path(path_);
  (void)fs_->remove(tmp);
  auto file = fs_->open(tmp, OpenMode::kCreateExclusive);
  if (!file) return RotatingLogError::io(file.error());
  auto fail = [&](const Status& s) {
    (void)fs_->remove(tmp);
    return RotatingLogError::io(s);
  };
  Status s = (*file)->allocate(length);
  if (!s.is_ok()) return fail(s);
  auto map = (*file)->map(0, length, /*writable=*/true);
  if (!map) return fail(map.error());
  std::byte* fresh = (*map)->data();
  write_log_header(use_, id_space_u64_, std::span(fresh, kLogHeaderSize), q,
                   end);
  uint64_t at = kLogHeaderSize;
  for (const Run& run : runs) {
    std::memcpy(fresh + at, base + run.offset, run.length);
    at += run.length;
  }
  for (const Run& run : extra) {
    std::memcpy(fresh + at, carried.data() + run.offset, run.length);
    at += run.length;
  }
  s = (*map)->sync(0, end);
  if (!s.is_ok()) return fail(s);

  // Swap the names: the old file becomes the archive, the fresh one the live.
  const std::string archive = archive_path(path_, q);
  s = fs_->rename(path_, archive);
  if (!s.is_ok()) return fail(s);
  s = fs_->rename(tmp, path_);
  if (!s.is_ok()) {
    // Put the old file back so the log keeps writing under its own name.
    // The fresh file goes either way: the commit failed, and a fresh file
    // beside a missing live one would be taken for a finished rotation.
    (void)fs_->rename(archive, path_);
    (void)fs_->remove(tmp);
    return RotatingLogError::io(s);
  }
  const Status dir_synced = fs_->sync_dir(parent_dir(path_));

  // Switch over: the renames are done, whatever the directory sync said.
  // The archive's header counts every frame it holds, so that its recovery
  // and its trim keep them all (an archive's scan tolerates a torn end).
  publish_next_offset(write_pos_);
  const uint64_t archived_end = write_pos_;
  map_ = std::move(*map);  // unmaps the archive before any cut
  std::unique_ptr<File> archived = std::exchange(file_, std::move(*file));
  if (archive_length == ArchiveLength::kFramesOnly)
    (void)archived->set_length(archived_end);  // refused: stays as grown
  archived.reset();
  committed_ = q;
  write_pos_ = end;
  released_to_ = 0;
  cut_checked_ = false;
  max_sequence_ = top;
  capacity_ = length;
  ++flush_count_;
  count_process_flush();
  pending_start_.reset();
  if (batch_start_) {
    batch_start_ = end;
    batch_records_ = 0;
  }
  // Kept ascending; a recreated live file may rotate below older archives,
  // and a rename over an archive of the same name replaces its entry.
  std::erase_if(archives_,
                [&](const ArchiveEntry& e) { return e.path == archive; });
  auto pos = std::upper_bound(
      archives_.begin(), archives_.end(), q,
      [](uint64_t v, const ArchiveEntry& e) { return v < e.sequence; });
  archives_.insert(pos, {q, archive});
  sweep_archives(*fs_, &archives_, log_use_info(use_).archives_kept);

  if (!dir_synced.is_ok()) return RotatingLogError::io(dir_synced);
  return survivors;
}

}  // namespace tavrin::durable
