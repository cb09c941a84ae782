// The runtime's events on their way to the host: a bounded first-in
// first-out queue and the notifier that tells the host to drain it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "job_runtime/job_vocabulary.h"

namespace tavrin::job_runtime {

struct JobEvent {
  JobEventKind kind = JobEventKind::kStarted;
  std::string job;
  std::string detail;
  uint64_t at_ms = 0;  // when it was recorded
  double processed = 0;
  std::optional<double> total;
  uint64_t elapsed_ms = 0;
  uint32_t attempt = 0;
};

// Called with no arguments after events were queued; must not block (the
// binding makes it a queued call into JavaScript).
using JobNotifier = std::function<void()>;

// Thread-safe. The events lock and the notifier lock are each held only to
// change the queue or copy the notifier; the notifier runs with no lock held.
class JobEventQueue {
 public:
  static constexpr size_t kCapacity = 4096;

  explicit JobEventQueue(std::shared_ptr<const Clock> clock)
      : clock_(std::move(clock)) {}
  JobEventQueue(const JobEventQueue&) = delete;
  JobEventQueue& operator=(const JobEventQueue&) = delete;

  // Stamps at_ms with the clock, appends the event (dropping the oldest when
  // kCapacity are queued), then calls notify().
  void push(JobEvent event);
  // push() without the notify(): for callers that hold a lock of their own
  // and notify once they released it.
  void push_quiet(JobEvent event);
  // Calls the installed notifier, if any, with no lock held.
  void notify();
  // Every queued event, oldest first; the queue is left empty.
  std::vector<JobEvent> drain();
  // Installs `notifier` (or none), releasing the previous one.
  void set_notifier(std::shared_ptr<const JobNotifier> notifier);

 private:
  const std::shared_ptr<const Clock> clock_;
  Mutex events_mu_;
  std::deque<JobEvent> events_ TAVRIN_GUARDED_BY(events_mu_);
  Mutex notifier_mu_;
  std::shared_ptr<const JobNotifier> notifier_ TAVRIN_GUARDED_BY(notifier_mu_);
};

}  // namespace tavrin::job_runtime
