// Giving back file space: shrinking a closed log file (an archive) to its
// used length and a slot arena to a capacity, plus the labels and reasons of
// the ArenaTrimReport rows that the trim methods of the stores return.
// RotatingLog::trim_to_used (the open log) is declared in rotating_log.h.
//
// These act on files by path: the caller guarantees that nothing writes or
// maps the file meanwhile. Errors are the system's, unchanged; no failure
// leaves a file that the next open cannot read (a log keeps every frame up
// to its next offset; an arena's header is rewritten before the cut).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result_objects.h"
#include "durable/file_system.h"
#include "durable/log_archive.h"
#include "durable/rotating_log.h"

namespace tavrin::durable {

// Cuts a rotating-log file to max(next offset at byte 24, 4096) when that is
// below its length, then syncs it. A file of at most 4096 bytes is left
// alone without being opened. Magic and version are not read. Errors: kIo.
Result<TrimSizes, RotatingLogError> trim_log_file(FileSystem& fs,
                                                  const std::string& path);

// Shrinks an arena of `header_bytes` + `slot_bytes` x slots to
// `new_capacity` slots when that is shorter than the file: writes the
// capacity (u64) at `capacity_offset` and syncs it before the cut, then
// cuts and syncs. The target saturates at 2^64 - 1 (no change).
// REQUIRES: capacity_offset + 8 <= header_bytes (else invalid_argument).
Result<TrimSizes> shrink_arena_file(FileSystem& fs, const std::string& path,
                                    uint64_t header_bytes, uint64_t slot_bytes,
                                    uint64_t capacity_offset,
                                    uint64_t new_capacity);

// "the {subject} could not be trimmed ({cause}) — it is unchanged"; subjects:
// "shard log", "tombstone log", "delta log", "base", "archive".
std::string trim_refusal_reason(std::string_view subject,
                                std::string_view cause);
// "{log label} archive @{sequence}".
std::string archive_trim_label(std::string_view log_label, uint64_t sequence);
// The path as row text (ill-formed UTF-8 replaced by U+FFFD).
std::string trim_row_path(const std::string& path);
// The file's size, or 0 when it cannot be read (for refused rows).
uint64_t current_file_size(FileSystem& fs, const std::string& path);

// Trims every archive of `archives` in list order with trim_log_file and
// appends one row each: trimmed, or refused with the archive reason (the
// error's display text inside) and the current size. A failure does not stop
// the next archive.
void trim_archive_rows(FileSystem& fs, const ArchiveList& archives,
                       std::string_view log_label,
                       std::vector<ArenaTrimReport>* rows);

}  // namespace tavrin::durable
