#include "durable/rotating_log.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/coding.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/saturating.h"
#include "common/text.h"
#include "common/thread_pool.h"

namespace tavrin::durable {
namespace {

std::atomic<uint64_t> g_flushes{0};

template <class Record>
bool by_sequence(const Record& a, const Record& b) {
  return a.sequence < b.sequence;
}

// The frames of a form of one frame length lie at known offsets, so they
// are verified in chunks on the shared pool; the scan ends at the first
// frame that fails, as a frame-by-frame scan would.
constexpr size_t kFrameGrain = 16384;

struct FixedFrameScan {
  uint32_t frame_length = 0;
  uint64_t whole = 0;  // whole frame lengths between header and limit
  uint64_t end = kLogHeaderSize;  // the first frame that fails, or the limit
  uint64_t frames = 0;            // verified frames before `end`
  uint64_t taken = 0;             // of which above the threshold
  std::vector<uint64_t> first_taken;  // per chunk: index of its first record
  bool ascending = true;  // the taken records' sequences never go down
  // Index of the first verified frame at or below the threshold, if any.
  std::optional<uint64_t> first_covered;
};

FixedFrameScan scan_fixed_frames(const std::byte* base, uint64_t limit,
                                 PayloadForm form, uint64_t threshold) {
  FixedFrameScan scan;
  scan.frame_length =
      form == PayloadForm::kFixed ? kFixedFrameSize : kTombstoneFrameSize;
  const uint64_t length = scan.frame_length;
  const uint64_t whole =
      limit > kLogHeaderSize ? (limit - kLogHeaderSize) / length : 0;
  scan.whole = whole;
  struct Chunk {
    uint64_t good = 0;   // frames verified from the chunk's start
    uint64_t taken = 0;  // of which above the threshold
    bool broken = false;
    bool ascending = true;  // among the taken ones
    uint64_t first = 0;     // sequence of the first taken one
    uint64_t last = 0;      // and of the last
    std::optional<uint64_t> covered;  // first frame at or below threshold
  };
  std::vector<Chunk> chunks(chunk_count(whole, kFrameGrain));
  parallel_chunks(whole, kFrameGrain, [&](size_t k, size_t lo, size_t hi) {
    Chunk& c = chunks[k];
    for (size_t i = lo; i < hi; ++i) {
      auto frame = read_frame(base, kLogHeaderSize + i * length, limit, form);
      if (!frame) {
        c.broken = true;
        return;
      }
      ++c.good;
      if (frame->sequence <= threshold) {
        if (!c.covered) c.covered = i;
        continue;
      }
      if (c.taken == 0)
        c.first = frame->sequence;
      else if (frame->sequence < c.last)
        c.ascending = false;
      c.last = frame->sequence;
      ++c.taken;
    }
  });
  uint64_t last = 0;
  for (const Chunk& c : chunks) {
    scan.first_taken.push_back(scan.taken);
    if (c.covered && !scan.first_covered) scan.first_covered = c.covered;
    scan.frames += c.good;
    if (c.taken != 0) {
      if (!c.ascending || (scan.taken != 0 && c.first < last))
        scan.ascending = false;
      last = c.last;
    }
    scan.taken += c.taken;
    if (c.broken) break;
  }
  scan.end = kLogHeaderSize + scan.frames * length;
  return scan;
}

// Decodes the records above the threshold of the frames `scan` verified
// into out[0, scan.taken), in file order, in the chunks they were verified
// in (the same count and grain make the same chunks).
template <class Record>
void copy_fixed_records(const std::byte* base, const FixedFrameScan& scan,
                        uint64_t threshold, Record* out) {
  const uint64_t length = scan.frame_length;
  parallel_chunks(scan.whole, kFrameGrain, [&](size_t k, size_t lo, size_t hi) {
    if (k >= scan.first_taken.size()) return;  // after the first failure
    Record* to = out + scan.first_taken[k];
    for (size_t i = lo; i < hi && i < scan.frames; ++i) {
      const FrameView frame =
          verified_frame_at(base, kLogHeaderSize + i * length);
      if (frame.sequence > threshold) decode_frame(frame, to++);
    }
  });
}

// Whether the fresh file a rotation or a create left at `tmp` holds a whole
// header of the use: one that was synced before any rename.
bool fresh_file_is_whole(FileSystem& fs, const std::string& tmp, LogUse use,
                         bool id_space_u64) {
  auto file = fs.open(tmp, OpenMode::kReadOnlyNoFollow);
  if (!file) return false;
  auto size = (*file)->size();
  if (!size || *size < kLogHeaderSize) return false;
  auto map = (*file)->map(0, *size, /*writable=*/false);
  if (!map) return false;
  return check_log_header(use, std::span((*map)->data(), *size), id_space_u64)
      .is_ok();
}

// A rotation stopped between its two renames leaves no live file, the old
// one under its archive name and the fresh one (synced before the first
// rename) beside them: the rotation is finished, so that its committed-through
// sequence stands. Any other fresh file left behind is an unfinished one.
LogStatus finish_or_drop_rotation(FileSystem& fs, const std::string& path,
                                  LogUse use, bool id_space_u64) {
  const std::string tmp = rotate_tmp_path(path);
  auto live = fs.stat(path);
  if (!live) return RotatingLogError::io(live.error());
  if (!live->exists && fresh_file_is_whole(fs, tmp, use, id_space_u64)) {
    Status s = fs.rename(tmp, path);
    if (s.is_ok()) s = fs.sync_dir(parent_dir(path));
    if (!s.is_ok()) return RotatingLogError::io(s);
    return log_ok();
  }
  (void)fs.remove(tmp);
  return log_ok();
}

}  // namespace

std::string_view log_durability_name(LogDurability mode) {
  return mode == LogDurability::kAtAck ? "at-ack" : "deferred";
}

std::optional<LogDurability> parse_log_durability(std::string_view text) {
  if (text == "at-ack") return LogDurability::kAtAck;
  if (text == "deferred") return LogDurability::kDeferred;
  return std::nullopt;
}

uint64_t rotating_log_flushes() {
  return g_flushes.load(std::memory_order_relaxed);
}

void RotatingLog::count_process_flush() {
  g_flushes.fetch_add(1, std::memory_order_relaxed);
}

void RotatingLog::count_flushes(uint64_t n) {
  flush_count_ += n;
  g_flushes.fetch_add(n, std::memory_order_relaxed);
}

uint64_t log_growth_target(uint64_t capacity, uint64_t end) {
  const uint64_t doubled =
      capacity > UINT64_MAX / 2 ? UINT64_MAX : capacity * 2;
  const uint64_t plus_step = saturating_add(capacity, kLogGrowthQuantum);
  const uint64_t rounded = end > UINT64_MAX - (kLogGrowthQuantum - 1)
                               ? UINT64_MAX
                               : (end + kLogGrowthQuantum - 1) /
                                     kLogGrowthQuantum * kLogGrowthQuantum;
  return std::max({doubled, plus_step, rounded});
}

RotatingLog::RotatingLog(FileSystem& fs, LogUse use, std::string path)
    : fs_(&fs), use_(use), path_(std::move(path)) {}

RotatingLog::RotatingLog(RotatingLog&&) noexcept = default;
RotatingLog& RotatingLog::operator=(RotatingLog&&) noexcept = default;
RotatingLog::~RotatingLog() = default;

// ---- Opening ----------------------------------------------------------

LogStatus RotatingLog::create_live_file() {
  const std::string tmp = rotate_tmp_path(path_);
  auto file = fs_->open(tmp, OpenMode::kCreateExclusive);
  if (!file) return RotatingLogError::io(file.error());
  auto fail = [&](const Status& s) {
    (void)fs_->remove(tmp);
    return RotatingLogError::io(s);
  };
  Status s = (*file)->allocate(kLogMinFileSize);
  if (!s.is_ok()) return fail(s);
  auto map = (*file)->map(0, kLogMinFileSize, /*writable=*/true);
  if (!map) return fail(map.error());
  write_log_header(use_, id_space_u64_,
                   std::span((*map)->data(), kLogHeaderSize), 0,
                   kLogHeaderSize);
  s = (*map)->sync(0, kLogHeaderSize);
  if (!s.is_ok()) return fail(s);
  count_process_flush();
  s = fs_->rename(tmp, path_);
  if (!s.is_ok()) return fail(s);
  // Appends acknowledged later must not vanish with an undurable name.
  s = fs_->sync_dir(parent_dir(path_));
  if (!s.is_ok()) return RotatingLogError::io(s);
  file_ = std::move(*file);
  map_ = std::move(*map);
  capacity_ = kLogMinFileSize;
  write_pos_ = kLogHeaderSize;
  committed_ = 0;
  max_sequence_ = 0;
  return log_ok();
}

template <class Record>
Result<OpenedLog<Record>, RotatingLogError> RotatingLog::open_impl(
    FileSystem& fs, const std::string& path, LogUse use, bool id_space_u64,
    const std::function<void(uint64_t)>* expect,
    const std::function<void(const Record&)>* visit) {
  const LogUseInfo& info = log_use_info(use);
  constexpr PayloadForm kForm = payload_form_of<Record>();
  TAVRIN_CHECK(info.form == kForm,
               "RotatingLog: record type does not fit the log");

  RotatingLog log(fs, use, path);
  log.id_space_u64_ = kForm == PayloadForm::kKeyValue && id_space_u64;

  TAVRIN_RETURN_IF_LOG_ERROR(
      finish_or_drop_rotation(fs, path, use, log.id_space_u64_));
  auto archives = list_archives(fs, path);
  if (!archives) return RotatingLogError::io(archives.error());
  log.archives_ = std::move(*archives);
  sweep_archives(fs, &log.archives_, info.archives_kept);

  // A failed status query is an error: taking an existing file for a missing
  // one would replace it with an empty log.
  auto status = fs.stat(path);
  if (!status) return RotatingLogError::io(status.error());

  std::vector<Record> records;
  SeenSet seen;
  uint64_t threshold = 0;
  if (status->exists) {
    auto file = fs.open(path, OpenMode::kReadWrite);
    if (!file) return RotatingLogError::io(file.error());
    auto size = (*file)->size();
    if (!size) return RotatingLogError::io(size.error());
    const uint64_t found_length = *size;
    if (found_length < kLogHeaderSize)
      return RotatingLogError::header(
          file_shorter_than_header_message(found_length));
    auto map = (*file)->map(0, found_length, /*writable=*/true);
    if (!map) return RotatingLogError::io(map.error());
    // The header is checked against the length found: a next offset past
    // it means the file was cut and records the header counts are gone,
    // which extending it with zeros would hide. Such a file is left as it
    // is; any other refused header still sees a short file extended first.
    auto header = check_log_header(
        use, std::span((*map)->data(), found_length), id_space_u64);
    if (!header) {
      const bool cut =
          found_length < kLogMinFileSize &&
          check_log_header(use, std::span((*map)->data(), kLogHeaderSize),
                           kLogMinFileSize, id_space_u64)
              .is_ok();
      if (found_length < kLogMinFileSize && !cut)
        (void)(*file)->allocate(kLogMinFileSize);
      return RotatingLogError::header(header.error().message());
    }
    // The file is read as found; it is extended only once the open is sure
    // to succeed, so that a refused file stays as it was.
    const uint64_t length = found_length;
    std::byte* base = (*map)->data();

    threshold = header->committed_through;
    const uint64_t limit = header->next_offset;  // <= length, checked
    // First the frames are verified and counted, then the records above the
    // threshold are copied out into a list of exactly the right size.
    uint64_t offset = kLogHeaderSize;
    uint64_t taken = 0;
    std::optional<uint64_t> covered;  // a frame at or below the threshold
    std::optional<FixedFrameScan> chunked;
    if constexpr (kForm != PayloadForm::kKeyValue) {
      chunked = scan_fixed_frames(base, limit, kForm, threshold);
      offset = chunked->end;
      taken = chunked->taken;
      if (chunked->first_covered)
        covered = kLogHeaderSize +
                  *chunked->first_covered * chunked->frame_length;
    }
    while (!chunked && offset < limit) {
      auto frame = read_frame(base, offset, limit, kForm);
      if (!frame) break;
      if (frame->sequence > threshold)
        ++taken;
      else if (!covered)
        covered = offset;
      offset += frame->length;
    }
    // Below the next offset every frame was synced before the header
    // counted it (see publish_next_offset), so a frame that fails there is
    // either the torn end of the append in flight (nothing intact after it)
    // or damage: records written and acknowledged after it would be lost in
    // silence, so the open refuses. A zeroed page reads as a failed frame
    // like any other.
    if (offset < limit) {
      if (auto intact = find_intact_frame(base, offset, limit, kForm))
        return RotatingLogError::damaged_frame(
            path + " at offset " + std::to_string(offset) + ": " +
            frame_refusal(base, offset, limit, kForm) +
            ", yet an intact frame follows at offset " +
            std::to_string(*intact) + " below the header's next offset " +
            std::to_string(limit) +
            " — not a torn tail; refusing to drop the records after it");
    }
    // A commit moves the frames it covers out of the live file, so a live
    // frame at or below the committed-through sequence means that the
    // header's sequence is damaged, not that the record was committed.
    if (covered)
      return RotatingLogError::header(
          "committed-through sequence " + std::to_string(threshold) +
          " covers the live frame at offset " + std::to_string(*covered) +
          ", which a commit would have moved out of the live file — the "
          "header is damaged; refusing to skip the records it covers");
    // Past the next offset lie frames appended after the header last
    // counted any: unsynced ones a process crash left in the page cache, or
    // synced ones whose header update the power took. The run of intact
    // frames that starts there is taken; the first frame that fails ends it
    // (appends zero the length field after each frame, so nothing older is
    // read past the newest one).
    const uint64_t counted_end = offset;
    if (offset == limit) {
      while (offset < length) {
        auto frame = read_frame(base, offset, length, kForm);
        if (!frame || frame->sequence <= threshold) break;
        offset += frame->length;
        ++taken;
      }
      if (chunked && offset > limit) {
        chunked = scan_fixed_frames(base, offset, kForm, threshold);
        TAVRIN_CHECK(chunked->end == offset && chunked->taken == taken,
                     "RotatingLog: frames past the next offset rescanned "
                     "differently");
      }
    }
    log.report_.torn_tail_bytes = limit - std::min(limit, counted_end);
    if (length < kLogMinFileSize) {
      Status s = (*file)->allocate(kLogMinFileSize);
      if (!s.is_ok()) return RotatingLogError::io(s);
      map = (*file)->map(0, kLogMinFileSize, /*writable=*/true);
      if (!map) return RotatingLogError::io(map.error());
    }
    log.file_ = std::move(*file);
    log.map_ = std::move(*map);
    log.capacity_ = std::max(length, kLogMinFileSize);
    log.committed_ = threshold;
    TAVRIN_RETURN_IF_LOG_ERROR(log.settle_opened_end(limit, offset));
    base = log.map_->data();
    const bool track_seen = !log.archives_.empty();
    const bool streamed =
        visit != nullptr && chunked && !track_seen && chunked->ascending;
    const bool copied = chunked && !track_seen && !streamed;
    if (streamed) {
      (*expect)(taken);
      Record record;
      for (uint64_t i = 0; i < chunked->frames; ++i) {
        const FrameView frame =
            verified_frame_at(base, kLogHeaderSize + i * chunked->frame_length);
        if (frame.sequence <= threshold) continue;
        decode_frame(frame, &record);
        (*visit)(record);
      }
    } else if (copied) {
      records.resize(taken);
      copy_fixed_records(base, *chunked, threshold, records.data());
    } else {
      records.reserve(taken);
    }
    for (uint64_t at = kLogHeaderSize; at < offset && !copied && !streamed;) {
      const FrameView frame = verified_frame_at(base, at);
      at += frame.length;
      if (frame.sequence <= threshold) continue;
      if (track_seen) mark_record_seen(&seen, frame.sequence, frame.crc);
      decode_frame(frame, &records.emplace_back());
    }
    log.report_.live_records = streamed ? taken : records.size();
  } else {
    TAVRIN_RETURN_IF_LOG_ERROR(log.create_live_file());
    log.report_.recreated = !log.archives_.empty();
  }

  if (!log.archives_.empty()) {
    auto exiled = recover_exiled_records<Record>(fs, use, log.archives_,
                                                 threshold, &seen);
    log.report_.archive_records = exiled.recovered;
    log.report_.unreadable_archives = exiled.unreadable;
    if (records.empty()) {
      records = std::move(exiled.records);
    } else {
      records.insert(records.end(),
                     std::make_move_iterator(exiled.records.begin()),
                     std::make_move_iterator(exiled.records.end()));
    }
  }
  if (!std::is_sorted(records.begin(), records.end(), by_sequence<Record>))
    std::stable_sort(records.begin(), records.end(), by_sequence<Record>);

  log.high_water_ = log.capacity_;
  if (visit != nullptr && !records.empty()) {
    (*expect)(records.size());
    for (const Record& record : records) (*visit)(record);
    records.clear();
  }
  return OpenedLog<Record>{std::move(log), std::move(records)};
}

Result<OpenedLog<KvRecord>, RotatingLogError> RotatingLog::open_memtable_log(
    FileSystem& fs, const std::string& path, bool id_space_u64,
    std::optional<uint64_t> replay_bound) {
  auto opened = open_impl<KvRecord>(fs, path, LogUse::kMemtable, id_space_u64);
  if (opened && replay_bound) {
    std::erase_if(opened->records, [bound = *replay_bound](const KvRecord& r) {
      return r.second > bound;
    });
  }
  return opened;
}

Result<OpenedLog<FixedRecord>, RotatingLogError>
RotatingLog::open_verb_endpoints_log(FileSystem& fs, const std::string& path) {
  return open_impl<FixedRecord>(fs, path, LogUse::kVerbEndpoints, false);
}

Result<OpenedLog<FixedRecord>, RotatingLogError> RotatingLog::open_fixed_log(
    FileSystem& fs, const std::string& path, LogUse use) {
  return open_impl<FixedRecord>(fs, path, use, false);
}

Result<OpenedLog<FixedRecord>, RotatingLogError>
RotatingLog::open_fixed_log_visiting(
    FileSystem& fs, const std::string& path, LogUse use,
    const std::function<void(uint64_t)>& expect,
    const std::function<void(const FixedRecord&)>& visit) {
  return open_impl<FixedRecord>(fs, path, use, false, &expect, &visit);
}

Result<OpenedLog<TombstoneRecord>, RotatingLogError>
RotatingLog::open_tombstone_log(FileSystem& fs, const std::string& path) {
  return open_impl<TombstoneRecord>(fs, path, LogUse::kTombstone, false);
}

// ---- Appending ----------------------------------------------------------

void RotatingLog::release_read_pages() {
  // Whole pages strictly between the header's and the write position's.
  constexpr uint64_t kPage = 4096;
  const uint64_t from = kPage;
  const uint64_t to = write_pos_ & ~(kPage - 1);
  if (map_ && to > from) map_->release_pages(from, to - from);
}

void RotatingLog::release_synced_pages() {
  // Appends touch only the write position's page; the whole pages before
  // it, synced, are only read again by a commit walk or a trim.
  constexpr uint64_t kPage = 4096;
  const uint64_t from = std::clamp<uint64_t>(released_to_, kPage, write_pos_);
  const uint64_t to = write_pos_ & ~(kPage - 1);
  if (map_ && to > from) map_->release_pages(from, to - from);
  released_to_ = std::max(from, to);
}

LogStatus RotatingLog::flush_range(uint64_t offset, uint64_t length) {
  Status s = map_->sync(offset, length);
  if (!s.is_ok()) return RotatingLogError::io(s);
  ++flush_count_;
  count_process_flush();
  return log_ok();
}

LogStatus RotatingLog::sync_with_header(uint64_t end, uint64_t flushes) {
  // One sync from the mapping's start: the header page (holding the count
  // of an earlier sync, if it changed since), the clean pages between (only
  // their dirty tags are walked), the frames and the zeroed length field
  // after them. The header counts the new frames only once this returns
  // (publish_next_offset), so whichever pages a power cut keeps, the header
  // never counts a frame the disk lacks; frames that made it without the
  // count are found past it by the next open.
  Status s = map_->sync(0, header_sync_length(end));
  cut_checked_ = false;
  if (!s.is_ok()) return RotatingLogError::io(s);
  count_flushes(flushes);
  publish_next_offset(end);
  return log_ok();
}

void RotatingLog::publish_next_offset(uint64_t end) {
  // A positional write, not a store through the mapping: a page dirtied
  // through a mapping costs every later sync more (write protection,
  // faults), the more so the more of the file the page cache holds. A
  // failed write leaves an older count, past which the next open finds the
  // synced frames all the same.
  std::array<std::byte, 8> field;
  store_u64(field.data(), end);
  (void)file_->write_at(kHeaderNextOffsetAt, field);
}

void RotatingLog::end_frames_at(uint64_t end) {
  if (end + kLengthFieldBytes <= capacity_)
    store_u32(map_->data() + end, 0);
}

LogStatus RotatingLog::settle_opened_end(uint64_t next_offset, uint64_t end) {
  write_pos_ = end;
  std::byte* base = map_->data();
  auto sync = [&](uint64_t offset, uint64_t length) {
    Status s = map_->sync(offset, length);
    return s.is_ok() ? log_ok() : RotatingLogError::io(s);
  };
  if (end != next_offset) {
    // Frames found past the count reach the disk before the header counts
    // them; a torn end below it is dropped from the count, so that frames
    // appended over it are never mistaken for damage.
    if (end > next_offset)
      TAVRIN_RETURN_IF_LOG_ERROR(sync(next_offset, end - next_offset));
    publish_next_offset(end);
    TAVRIN_RETURN_IF_LOG_ERROR(sync(0, kLogHeaderSize));
  }
  if (end + kLengthFieldBytes <= capacity_ && load_u32(base + end) != 0) {
    end_frames_at(end);
    TAVRIN_RETURN_IF_LOG_ERROR(sync(end, kLengthFieldBytes));
  }
  return log_ok();
}

LogStatus RotatingLog::grow(uint64_t end) {
  const uint64_t target = log_growth_target(capacity_, end);
  // Reserved, not sparse: appends write through the map, where a full disk
  // would fault instead of failing.
  Status s = file_->allocate(target);
  if (!s.is_ok()) return RotatingLogError::io(s);
  auto map = file_->map(0, target, /*writable=*/true);
  if (!map) return RotatingLogError::io(map.error());  // the old mapping stays
  map_ = std::move(*map);
  const uint64_t old = capacity_;
  capacity_ = target;
  if (target > high_water_) {
    high_water_ = target;
    log_line("rotating log " + path_ + " GROWS " + std::to_string(old) +
             " -> " + std::to_string(target) + " bytes");
  }
  return log_ok();
}

LogStatus RotatingLog::check_not_cut() {
  // A store of a mapped page past the file's end raises SIGBUS, and growing
  // a cut file would refill the lost records' range with zeros in silence.
  auto size = file_->size();
  if (!size) return RotatingLogError::io(size.error());
  if (*size >= capacity_) return log_ok();
  return RotatingLogError::io(
      path_ + ": cut to " + std::to_string(*size) +
      " bytes under the open store (expected at least " +
      std::to_string(capacity_) + ")");
}

Result<uint64_t, RotatingLogError> RotatingLog::reserve(uint64_t length) {
  if (write_pos_ > UINT64_MAX - length)
    return RotatingLogError::io("offset overflow");
  const uint64_t end = write_pos_ + length;
  // The length query is a system call: a single append makes it every
  // time, batches before a growth and before the first frame of the first
  // batch after a sync.
  if (!batch_start_ || (batch_records_ == 0 && !cut_checked_) ||
      end > capacity_) {
    TAVRIN_RETURN_IF_LOG_ERROR(check_not_cut());
    cut_checked_ = batch_start_.has_value();
  }
  if (end > capacity_) TAVRIN_RETURN_IF_LOG_ERROR(grow(end));
  return end;
}

LogStatus RotatingLog::commit_append(uint64_t end, uint64_t sequence,
                                     uint64_t records) {
  const uint64_t start = write_pos_;
  // An upper bound stays one when a failed sync takes the frame back.
  if (max_sequence_) max_sequence_ = std::max(*max_sequence_, sequence);
  if (deferred_sync_ || batch_start_) {
    if (batch_start_) batch_records_ += records;
    write_pos_ = end;
    return log_ok();
  }
  if (durability_ == LogDurability::kDeferred) {
    pending_start_ = std::min(pending_start_.value_or(start), start);
    write_pos_ = end;
    return log_ok();
  }
  if (LogStatus st = sync_with_header(end, 2 * records); !st.is_ok()) {
    take_back(start, end);
    return st;
  }
  write_pos_ = end;
  return log_ok();
}

void RotatingLog::take_back(uint64_t start, uint64_t end) {
  // The caller is told the records failed, so a restart must not replay
  // them: the header never counted them, and their bytes are zeroed and,
  // as far as the disk lets, synced, so that no open finds them past it.
  std::memset(map_->data() + start, 0, end - start);
  (void)flush_range(start, end - start);
}

LogStatus RotatingLog::append_kv_record(uint64_t sequence, uint8_t kind,
                                        std::string_view key,
                                        std::string_view value, uint64_t first,
                                        uint64_t second) {
  TAVRIN_CHECK(log_use_info(use_).form == PayloadForm::kKeyValue,
               "append_kv_record: not a key/value log");
  const uint64_t payload = kv_payload_size(key.size(), value.size());
  if (payload > kMaxPayloadSize)
    return RotatingLogError::payload_too_large(payload);
  if (kind > 1)
    return RotatingLogError::invalid_record(
        "record kind " + std::to_string(kind) + " is neither 0 nor 1");
  if (!is_valid_utf8(key))
    return RotatingLogError::invalid_record("record key is not valid UTF-8");
  if (!is_valid_utf8(value))
    return RotatingLogError::invalid_record("record value is not valid UTF-8");
  auto end = reserve(payload + kFrameOverhead);
  if (!end) return end.error();
  encode_kv_frame(map_->data() + write_pos_, sequence, kind, key, value, first,
                  second);
  end_frames_at(*end);
  return commit_append(*end, sequence, 1);
}

LogStatus RotatingLog::append_tombstone_record(uint64_t sequence, uint8_t kind,
                                               uint64_t first,
                                               uint64_t second) {
  TAVRIN_CHECK(log_use_info(use_).form == PayloadForm::kTombstone,
               "append_tombstone_record: not a tombstone log");
  if (kind > 1)
    return RotatingLogError::invalid_record(
        "record kind " + std::to_string(kind) + " is neither 0 nor 1");
  auto end = reserve(kTombstoneFrameSize);
  if (!end) return end.error();
  encode_tombstone_frame(map_->data() + write_pos_, sequence, kind, first,
                         second);
  end_frames_at(*end);
  return commit_append(*end, sequence, 1);
}

LogStatus RotatingLog::append_fixed_record(const FixedRecord& record) {
  return append_fixed_records({&record, 1});
}

LogStatus RotatingLog::append_fixed_records(
    std::span<const FixedRecord> records) {
  TAVRIN_CHECK(log_use_info(use_).form == PayloadForm::kFixed,
               "append_fixed_records: not a fixed-record log");
  for (const FixedRecord& record : records)
    if (record.kind > 1)
      return RotatingLogError::invalid_record(
          "record kind " + std::to_string(record.kind) +
          " is neither 0 nor 1");
  if (records.empty()) return log_ok();
  if (records.size() > UINT64_MAX / kFixedFrameSize)
    return RotatingLogError::io("offset overflow");
  const uint64_t length = records.size() * kFixedFrameSize;
  auto end = reserve(length);
  if (!end) return end.error();
  uint64_t top = 0;
  for (const FixedRecord& record : records)
    top = std::max(top, record.sequence);
  if (length < kWrittenRunBytes) {
    // A short run is stored through the mapping: a system call costs more
    // than the stores it replaces.
    for (size_t i = 0; i < records.size(); ++i)
      encode_fixed_frame(map_->data() + write_pos_ + i * kFixedFrameSize,
                         records[i]);
    end_frames_at(*end);
    return commit_append(*end, top, records.size());
  }
  // The frames and the zeroed length field after them (when the file has
  // room for it) in one write.
  const bool field = *end + kLengthFieldBytes <= capacity_;
  run_.assign(length + (field ? kLengthFieldBytes : 0), std::byte{0});
  for (size_t i = 0; i < records.size(); ++i)
    encode_fixed_frame(run_.data() + i * kFixedFrameSize, records[i]);
  if (Status s = file_->write_at(write_pos_, run_); !s.is_ok()) {
    // Part of the write may have landed.
    take_back(write_pos_, *end);
    return RotatingLogError::io(s);
  }
  return commit_append(*end, top, records.size());
}

// ---- Durability controls ------------------------------------------------

void RotatingLog::begin_batch() {
  if (batch_start_) return;
  batch_start_ = write_pos_;
  batch_records_ = 0;
}

LogStatus RotatingLog::sync_batch_as_appends() {
  if (!batch_syncs()) return sync_dirty_range();
  const uint64_t start = *batch_start_;
  const uint64_t records = batch_records_;
  batch_start_.reset();
  // The one sync of an at-ack append, covering every frame of the batch.
  LogStatus st = sync_with_header(write_pos_, 2 * records);
  if (!st.is_ok()) {
    take_back(start, write_pos_);
    write_pos_ = start;
  }
  return st;
}

LogStatus RotatingLog::sync_dirty_range() {
  const std::optional<uint64_t> start = batch_start_;
  batch_start_.reset();
  if (!start || deferred_sync_ || *start >= write_pos_) return log_ok();
  if (durability_ == LogDurability::kAtAck)
    return sync_with_header(write_pos_, 2);
  pending_start_ = std::min(pending_start_.value_or(*start), *start);
  return log_ok();
}

LogStatus RotatingLog::set_durability(LogDurability mode) {
  if (durability_ == LogDurability::kDeferred &&
      mode == LogDurability::kAtAck && !deferred_sync_ && pending_start_) {
    if (*pending_start_ < write_pos_)
      TAVRIN_RETURN_IF_LOG_ERROR(sync_with_header(write_pos_, 2));
    pending_start_.reset();
  }
  durability_ = mode;
  return log_ok();
}

void RotatingLog::start_pending_writeback() {
  if (deferred_sync_ || !pending_start_ || *pending_start_ >= write_pos_)
    return;
  release_synced_pages();
  file_->start_writeback(0, header_sync_length(write_pos_));
}

Result<uint32_t, RotatingLogError> RotatingLog::flush_pending() {
  if (deferred_sync_ || !pending_start_) return 0u;
  uint32_t flushes = 0;
  if (*pending_start_ < write_pos_) {
    // The whole written pages leave the mapping before the sync: unmapping
    // hands their dirty state to the page cache with one TLB flush, where
    // syncing them mapped write-protects them page by page (an
    // inter-processor interrupt each) and faults on the next touch.
    release_synced_pages();
    TAVRIN_RETURN_IF_LOG_ERROR(sync_with_header(write_pos_, 2));
    flushes = 2;
  }
  pending_start_.reset();
  return flushes;
}

LogStatus RotatingLog::set_deferred_sync(bool on) {
  if (!on && deferred_sync_) {
    TAVRIN_RETURN_IF_LOG_ERROR(flush_range(0, capacity_));
    publish_next_offset(write_pos_);
    if (batch_start_) {
      batch_start_ = write_pos_;
      batch_records_ = 0;
    }
    pending_start_.reset();
  }
  deferred_sync_ = on;
  return log_ok();
}

}  // namespace tavrin::durable
