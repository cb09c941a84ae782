/*
 * Brings jobs back after an open by comparing the registered names with the marker files on disk.
 * One pass goes from the registered jobs to their markers and schedules unfinished work; the other
 * goes from the files to the jobs and reports names nobody registered. Neither changes a marker.
 */
#include "job_runtime/job_resume.h"

#include <algorithm>

#include "common/mutex.h"
#include "common/text.h"
#include "job_runtime/job_marker_format.h"
#include "job_runtime/job_schedule.h"
#include "job_runtime/marker_files.h"

namespace tavrin::job_runtime {

std::vector<std::string> resume_incomplete(JobRuntimeState& state) {
  // Called once after an open: what killed writers left goes first.
  remove_ended_writers_temporaries(state.fs, state.marker_dir);
  std::vector<std::string> names;
  {
    // Copying the names lets the loop read files and call schedule() without holding this lock.
    MutexLock lock(&state.names_mu);
    names = state.names;
  }
  std::vector<std::string> scheduled;
  for (const std::string& name : names) {
    auto read = read_marker(state.fs, state.marker_dir, name);
    if (!read) {
      const MarkerReadError& e = read.error();
      if (e.kind() == MarkerReadError::Kind::kNoMarker) continue;
      record_event(state, name, JobEventKind::kMarkerDiscarded,
                   marker_discarded_detail(e.message()), nullptr);
      continue;
    }
    const JobMarker& m = *read;
    if (m.state == MarkerState::kDone) continue;
    // The outer optional says whether the last run failed, the inner one whether the marker holds
    // an error text.
    std::optional<std::optional<std::string>> failed_with;
    if (m.state == MarkerState::kFailed) failed_with = m.last_error;
    record_event(state, name, JobEventKind::kResumed,
                 resume_found_detail(m.attempt, m.updated_at, m.processed,
                                     m.total, m.cursor, failed_with),
                 nullptr);
    // The resumed event is already recorded when schedule() refuses; such a job is merely left out
    // of the result.
    if (schedule(state, name, 0).is_ok()) scheduled.push_back(name);
  }
  return scheduled;
}

std::vector<std::string> orphan_markers(JobRuntimeState& state) {
  // Held across the listing, so that a job registered meanwhile is judged
  // wholly before or wholly after it.
  MutexLock lock(&state.jobs_mu);
  auto entries = state.fs.list_dir(state.marker_dir);
  if (!entries) return {};
  std::vector<std::string> names;
  for (const std::string& entry : *entries) {
    std::string name = utf8_lossy(entry);
    if (name.ends_with(kMarkerSuffix)) {
      name.resize(name.size() - kMarkerSuffix.size());
    } else if (name.ends_with(kLegacyMarkerSuffix)) {
      name.resize(name.size() - kLegacyMarkerSuffix.size());
    } else {
      continue;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  // A job with both "a.json" and "a.json.gz" yields "a" twice; sorting puts the two side by side
  // for unique().
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> orphans;
  for (std::string& name : names)
    if (state.jobs.count(name) == 0) orphans.push_back(std::move(name));
  return orphans;
}

}  // namespace tavrin::job_runtime
