/*
 * Stores each job's progress marker as one gzip file in a directory, and reads it back. A write
 * encodes, compresses and then replaces the file through a temporary named after the process, so a
 * reader finds either the old marker or the new one. A read tries the compressed file first and
 * then an uncompressed legacy file. Every path is built from the job's name, so marker_name_usable
 * has to pass before a path is made.
 */
#include "job_runtime/marker_files.h"

#include <charconv>

#include "codecs/gzip.h"
#include "common/process.h"
#include "common/text.h"
#include "job_runtime/job_marker_format.h"

namespace tavrin::job_runtime {

namespace {

using durable::FileSystem;

// Reads at most `cap` bytes of `path` (not following a final symbolic link);
// a longer file fails.
Result<std::string> read_capped(FileSystem& fs, const std::string& path,
                                size_t cap) {
  auto file = fs.open(path, durable::OpenMode::kReadOnlyNoFollow);
  if (!file) return file.error();
  // One byte more than the cap is requested, which reveals a longer file without asking for its
  // size: with a cap of 10, a file of 10 bytes passes and one of 11 fails.
  std::string bytes(cap + 1, '\0');
  size_t used = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full or a read
  // of 0 marks the end.
  while (used < bytes.size()) {
    auto got = (*file)->read_at(
        used, std::as_writable_bytes(
                  std::span<char>(bytes.data() + used, bytes.size() - used)));
    if (!got) return got.error();
    if (*got == 0) break;
    used += *got;
  }
  if (used > cap) return Status::corruption("marker file too large");
  bytes.resize(used);
  return bytes;
}

// Inserts the job name unchanged; callers must have checked it with marker_name_usable.
std::string marker_file(const std::string& dir, std::string_view job,
                        std::string_view suffix) {
  std::string name(job);
  name.append(suffix);
  return durable::path_join(dir, name);
}

}  // namespace

// The name becomes a single path component. A slash would point into another directory, a NUL
// would end the path early at the system call, and an empty name would leave only the suffix.
bool marker_name_usable(std::string_view job) {
  if (job.empty() || job == "." || job == "..") return false;
  if (job.find('/') != std::string_view::npos) return false;
  if (job.find('\0') != std::string_view::npos) return false;
  return is_valid_utf8(job);
}

Status store_marker(FileSystem& fs, const std::string& dir,
                    const JobMarker& marker) {
  if (!marker_name_usable(marker.job))
    return Status::invalid_argument("the job name " +
                                    message_quote(marker.job) +
                                    " cannot name a marker file");
  Status s = fs.create_dir(dir, /*parents=*/true);
  if (!s.is_ok())
    return s.with_prefix("cannot create " + dir + ": ");
  auto compressed =
      codecs::gzip_compress(encode_marker_document(marker), kMarkerGzipLevel);
  if (!compressed)
    return compressed.error().with_prefix("cannot compress the '" + marker.job +
                                          "' marker: ");
  const std::string final_path = marker_file(dir, marker.job, kMarkerSuffix);
  // The process id keeps two processes from writing the same temporary, and lets
  // remove_ended_writers_temporaries tell whose leftover it is. For process 4242 the suffix is
  // ".tmp.4242".
  const std::string temp_suffix =
      ".tmp." + std::to_string(this_process_id());
  durable::ReplaceStep step = durable::ReplaceStep::kOpen;
  s = durable::replace_file_atomically(
      fs, final_path, std::as_bytes(std::span(*compressed)), temp_suffix,
      &step);
  if (s.is_ok()) return s;
  const std::string temp = final_path + temp_suffix;
  // The step reached before the failure selects the wording. A failed rename names the final path;
  // the earlier steps name the temporary.
  switch (step) {
    case durable::ReplaceStep::kOpen:
      return s.with_prefix("cannot open " + temp + ": ");
    case durable::ReplaceStep::kWrite:
      return s.with_prefix("cannot write " + temp + ": ");
    case durable::ReplaceStep::kSync:
      return s.with_prefix("cannot fsync " + temp + ": ");
    case durable::ReplaceStep::kRename:
      return s.with_prefix("cannot commit " + final_path + ": ");
    case durable::ReplaceStep::kSyncDir:
      return Status::ok();  // the marker is in place; only its durability waits
  }
  return s;
}

// Clears temporaries left by processes that ended in the middle of a write. It is best effort: a
// directory that cannot be listed or a file that cannot be removed is passed over silently.
void remove_ended_writers_temporaries(FileSystem& fs, const std::string& dir) {
  auto entries = fs.list_dir(dir);
  if (!entries) return;
  for (const std::string& entry : *entries) {
    // Searches from the end because a job name may itself contain the infix.
    const size_t at = entry.rfind(kMarkerTempInfix);
    if (at == std::string::npos) continue;
    const std::string_view digits =
        std::string_view(entry).substr(at + kMarkerTempInfix.size());
    int64_t pid = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The number must fill the whole rest of the name, so "12x" is skipped, as is a value too
    // large for 64 bits.
    if (digits.empty() || ec != std::errc() ||
        end != digits.data() + digits.size())
      continue;
    // Temporaries of this process and of running ones stay, since a write may still be using them.
    if (pid != this_process_id() && process_has_ended(pid))
      (void)fs.remove(durable::path_join(dir, entry));
  }
}

// A failed store becomes an event rather than an error for the caller, so the job goes on without
// this checkpoint.
void write_marker(FileSystem& fs, const std::string& dir, JobEventQueue& events,
                  const JobMarker& marker) {
  Status s = store_marker(fs, dir, marker);
  if (s.is_ok()) return;
  JobEvent event;
  event.kind = JobEventKind::kMarkerWriteFailed;
  event.job = marker.job;
  event.detail = marker_write_failed_detail(s.message());
  events.push(std::move(event));
}

Result<JobMarker, MarkerReadError> read_marker(FileSystem& fs,
                                               const std::string& dir,
                                               std::string_view job) {
  // store_marker refuses such names, so there is no marker of its making to look for.
  if (!marker_name_usable(job))
    return MarkerReadError(MarkerReadError::Kind::kNoMarker);
  // Deflate expands at most about 1032:1, so a compressed file this large
  // cannot hold a document within the cap.
  constexpr size_t kCompressedCap = kMaxMarkerDocumentBytes + (64 << 10);
  std::optional<std::string> document;
  // Any failure here, whether a missing, oversized or damaged file, leads to the legacy file. Once
  // decompression succeeds the choice is made: a document that then fails to decode is reported,
  // and the legacy file is not tried.
  if (auto gz = read_capped(fs, marker_file(dir, job, kMarkerSuffix),
                            kCompressedCap)) {
    if (auto text = codecs::gzip_decompress(*gz, kMaxMarkerDocumentBytes))
      document = std::move(*text);
  }
  if (!document) {
    auto legacy = read_capped(fs, marker_file(dir, job, kLegacyMarkerSuffix),
                              kMaxMarkerDocumentBytes);
    if (!legacy) return MarkerReadError(MarkerReadError::Kind::kNoMarker);
    document = std::move(*legacy);
  }
  return decode_marker_document(*document, job);
}

// Both forms are removed together; if the legacy file stayed, read_marker would fall back to it
// and bring old progress back. Failures to remove are ignored.
void remove_marker_files(FileSystem& fs, const std::string& dir,
                         std::string_view job) {
  if (!marker_name_usable(job)) return;
  (void)fs.remove(marker_file(dir, job, kMarkerSuffix));
  (void)fs.remove(marker_file(dir, job, kLegacyMarkerSuffix));
}

}  // namespace tavrin::job_runtime
