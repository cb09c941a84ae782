// The marker files of a runtime's jobs: "<job>.json.gz" in the marker
// directory (docs/formats/job_progress_marker.md), replaced atomically, read
// back with the legacy "<job>.json" as the fallback.
//
// Thread safety: the functions keep no state; writes of one job's marker
// must not overlap (the runtime orders them by run), reads may run at any
// time and see the old or the new file, never a part.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"
#include "job_runtime/job_event_queue.h"
#include "job_runtime/job_marker.h"

namespace tavrin::job_runtime {

// Whether `job` may be used inside a marker file name: not empty, "." or
// "..", without "/" or NUL, and well-formed UTF-8 (the document's "job"
// string must read back as the same name). Other names never touch the disk.
bool marker_name_usable(std::string_view job);

// Writes `marker` as "<dir>/<job>.json.gz": creates the directory (and its
// parents), encodes and compresses the document, writes it to
// "<job>.json.gz.tmp.<pid>", syncs it, renames it over the marker and syncs
// the directory (a failure of that last sync is ignored). Returns the text of
// the first failing step ("cannot create <dir>: <error>", "cannot open
// <temp>: ...", "cannot write <temp>: ...", "cannot fsync <temp>: ...",
// "cannot commit <final>: ...", or the refusal of an unusable name). On
// failure the previous marker file is untouched.
Status store_marker(durable::FileSystem& fs, const std::string& dir,
                    const JobMarker& marker);

// Removes the temporary files that writers which have ended left in `dir`
// (killed between creating and renaming them): those whose process id is
// not this process's and names no running process. Ignores every error.
void remove_ended_writers_temporaries(durable::FileSystem& fs,
                                      const std::string& dir);

// store_marker(); a failure becomes one marker-write-failed event on
// `events` (processed 0, no total, elapsed 0, attempt 0) and nothing else.
void write_marker(durable::FileSystem& fs, const std::string& dir,
                  JobEventQueue& events, const JobMarker& marker);

// The marker of `job`: the compressed file, else the legacy one, decoded and
// checked (decode_marker_document). A file that cannot be opened (a symbolic
// link included), read, inflated within the size cap, or an unusable name
// give kNoMarker. Never fails otherwise.
Result<JobMarker, MarkerReadError> read_marker(durable::FileSystem& fs,
                                               const std::string& dir,
                                               std::string_view job);

// Removes "<job>.json.gz" and "<job>.json", ignoring every error. Does
// nothing for an unusable name.
void remove_marker_files(durable::FileSystem& fs, const std::string& dir,
                         std::string_view job);

}  // namespace tavrin::job_runtime
