/*
 * Cuts preallocated space off log and arena files and builds the text rows that report it. Each
 * cut follows one pattern: work out a target length, return equal before and after sizes if the
 * file is no longer than that, otherwise shorten it and sync. An open log takes its target from
 * its own write position, a closed log from the next offset in its header, and an arena from the
 * capacity the caller passes in. Archive rows run the closed-log cut file by file and turn each
 * failure into a refused row.
 */
#include "durable/log_trim.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/coding.h"
#include "common/text.h"

namespace tavrin::durable {
namespace {

// The file's length; a missing file is ENOENT like any other I/O failure.
Result<uint64_t> file_length(FileSystem& fs, const std::string& path) {
  // stat() reports a missing file through `exists` rather than as an error, so without this check
  // an absent file would pass for one with a length.
  auto info = fs.stat(path);
  if (!info) return info.error();
  if (!info->exists) return Status::from_errno(ENOENT);
  return info->size;
}

}  // namespace

// Works on the live mapping, so it changes the file and the members together: flush, publish, map
// the shorter range, cut, then switch map_ and capacity_.
Result<TrimSizes, RotatingLogError> RotatingLog::trim_to_used() {
  const uint64_t target = std::max(write_pos_, kLogHeaderSize);
  if (target >= capacity_) return TrimSizes{capacity_, capacity_};
  // Frames go to disk before the header's next offset is published, so that offset covers only
  // frames already flushed.
  Status s = map_->sync(0, capacity_);
  if (!s.is_ok()) return RotatingLogError::io(s);
  count_process_flush();
  publish_next_offset(write_pos_);  // every frame is synced now
  // Map what stays before cutting, so that the log never holds a mapping
  // that reaches past the end of its file.
  auto map = file_->map(0, target, /*writable=*/true);
  if (!map) return RotatingLogError::io(map.error());
  s = file_->set_length(target);
  if (!s.is_ok()) return RotatingLogError::io(s);  // nothing cut: unchanged
  const uint64_t before = capacity_;
  // Both members switch before the last sync, so they match the shortened file even if that sync
  // fails.
  map_ = std::move(*map);
  capacity_ = target;
  s = file_->sync();
  if (!s.is_ok()) return RotatingLogError::io(s);
  return TrimSizes{before, target};
}

Result<TrimSizes, RotatingLogError> trim_log_file(FileSystem& fs,
                                                  const std::string& path) {
  auto length = file_length(fs, path);
  if (!length) return RotatingLogError::io(length.error());
  const uint64_t before = *length;
  if (before <= kLogHeaderSize) return TrimSizes{before, before};
  auto file = fs.open(path, OpenMode::kReadWrite);
  if (!file) return RotatingLogError::io(file.error());
  std::array<std::byte, 8> field;
  auto got = (*file)->read_at(kHeaderNextOffsetAt, field);
  if (!got) return RotatingLogError::io(got.error());
  // A partial read would leave some bytes of `field` unset, and the cut must not depend on them.
  if (*got != field.size())
    return RotatingLogError::io("short read of the next offset (" +
                                std::to_string(*got) + " of 8 bytes)");
  // The lower bound keeps the header page whole: a stored offset of 0 gives 4096, while 5000 in a
  // 1 MiB file gives 5000. An offset at or past the file's end leaves the file as it is, since the
  // cut only ever shortens.
  const uint64_t target = std::max(load_u64(field.data()), kLogHeaderSize);
  if (target >= before) return TrimSizes{before, before};
  Status s = (*file)->set_length(target);
  if (s.is_ok()) s = (*file)->sync();
  if (!s.is_ok()) return RotatingLogError::io(s);
  return TrimSizes{before, target};
}

Result<TrimSizes> shrink_arena_file(FileSystem& fs, const std::string& path,
                                    uint64_t header_bytes, uint64_t slot_bytes,
                                    uint64_t capacity_offset,
                                    uint64_t new_capacity) {
  // Written as a subtraction because capacity_offset + 8 could wrap for a huge offset; the first
  // test keeps the subtraction itself from wrapping.
  if (capacity_offset > header_bytes || header_bytes - capacity_offset < 8)
    return Status::invalid_argument("shrink_arena_file: capacity field at " +
                                    std::to_string(capacity_offset) +
                                    " lies outside a header of " +
                                    std::to_string(header_bytes) + " bytes");
  auto length = file_length(fs, path);
  if (!length) return length.error();
  const uint64_t before = *length;
  // The target stays at the maximum if the product or sum would overflow, which then counts as
  // nothing to cut. The zero test guards the division. With a 4096-byte header and 64-byte slots,
  // 100 slots give 4096 + 6400 = 10496.
  uint64_t target = UINT64_MAX;
  if (slot_bytes == 0 ||
      new_capacity <= (UINT64_MAX - header_bytes) / slot_bytes)
    target = header_bytes + slot_bytes * new_capacity;
  // Returning here also leaves the capacity field unwritten, so a request that would not shorten
  // the file does not alter its header.
  if (target >= before) return TrimSizes{before, before};
  auto file = fs.open(path, OpenMode::kReadWrite);
  if (!file) return file.error();
  std::array<std::byte, 8> field;
  store_u64(field.data(), new_capacity);
  // The header's capacity is durable before the cut: a crash in between
  // leaves a file at least as long as its header declares.
  TAVRIN_RETURN_IF_ERROR((*file)->write_at(capacity_offset, field));
  TAVRIN_RETURN_IF_ERROR((*file)->sync());
  TAVRIN_RETURN_IF_ERROR((*file)->set_length(target));
  TAVRIN_RETURN_IF_ERROR((*file)->sync());
  return TrimSizes{before, target};
}

std::string trim_refusal_reason(std::string_view subject,
                                std::string_view cause) {
  std::string out = "the ";
  out.append(subject);
  out += " could not be trimmed (";
  out.append(cause);
  out += ") \u2014 it is unchanged";
  return out;
}

std::string archive_trim_label(std::string_view log_label, uint64_t sequence) {
  std::string out(log_label);
  out += " archive @";
  out += std::to_string(sequence);
  return out;
}

std::string trim_row_path(const std::string& path) { return utf8_lossy(path); }

uint64_t current_file_size(FileSystem& fs, const std::string& path) {
  auto length = file_length(fs, path);
  return length ? *length : 0;
}

void trim_archive_rows(FileSystem& fs, const ArchiveList& archives,
                       std::string_view log_label,
                       std::vector<ArenaTrimReport>* rows) {
  for (const ArchiveEntry& archive : archives) {
    std::string label = archive_trim_label(log_label, archive.sequence);
    auto sizes = trim_log_file(fs, archive.path);
    if (sizes) {
      rows->push_back(ArenaTrimReport::trimmed(std::move(label),
                                               trim_row_path(archive.path),
                                               sizes->before, sizes->after));
    } else {
      // A failed trim yields no sizes, so the length is read again; a missing archive shows as 0.
      rows->push_back(ArenaTrimReport::refused(
          std::move(label), trim_row_path(archive.path),
          trim_refusal_reason("archive", sizes.error().message()),
          current_file_size(fs, archive.path)));
    }
  }
}

}  // namespace tavrin::durable
