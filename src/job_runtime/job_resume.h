// After an open: scheduling the jobs whose marker on disk shows unfinished
// work, and listing the marker files no registered job owns.
//
// Thread safety: both may be called from any thread. Markers are read with
// no lock held; a marker being replaced meanwhile is read whole, old or new.
#pragma once

#include <string>
#include <vector>

#include "job_runtime/job_runtime_state.h"

namespace tavrin::job_runtime {

// For every registered job in registration order, reads its marker (whether
// or not the job is marker-backed):
// - none, or one that says done: nothing;
// - unusable (unparseable, another _fmt, another job's name): one
//   marker-discarded event; the job is not scheduled, the file not touched;
// - running or failed: one resumed event describing the marker, then the job
//   is scheduled now.
// First it removes the temporary marker files of writers that have ended
// (remove_ended_writers_temporaries): it is called once after an open.
// Returns the jobs scheduled, in registration order. A closing runtime
// records the events and schedules nothing. Never fails.
std::vector<std::string> resume_incomplete(JobRuntimeState& state);

// The names of the marker files ("<job>.json.gz", "<job>.json") in the
// marker directory that belong to no registered job: sorted bytewise, each
// once. Non-UTF-8 file names are read with U+FFFD for the damaged bytes;
// writers' temporary files and other names are skipped. A directory that
// cannot be listed gives none. Nothing is removed.
std::vector<std::string> orphan_markers(JobRuntimeState& state);

}  // namespace tavrin::job_runtime
