/*
 * Buffers job events between the threads that record them and the host that drains them. Storing
 * an event and calling the notifier use separate locks, taken one after the other, so the notifier
 * may itself call drain() without deadlocking.
 */
#include "job_runtime/job_event_queue.h"

namespace tavrin::job_runtime {

void JobEventQueue::push(JobEvent event) {
  push_quiet(std::move(event));
  notify();
}

void JobEventQueue::push_quiet(JobEvent event) {
  event.at_ms = clock_->wall_ms();
  MutexLock lock(&events_mu_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

void JobEventQueue::notify() {
  std::shared_ptr<const JobNotifier> notifier;
  {
    MutexLock lock(&notifier_mu_);
    notifier = notifier_;
  }
  // The local shared_ptr keeps the callable alive even if set_notifier() replaces it during the
  // call.
  if (notifier && *notifier) (*notifier)();
}

std::vector<JobEvent> JobEventQueue::drain() {
  MutexLock lock(&events_mu_);
  std::vector<JobEvent> out(std::make_move_iterator(events_.begin()),
                            std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void JobEventQueue::set_notifier(std::shared_ptr<const JobNotifier> notifier) {
  std::shared_ptr<const JobNotifier> old;
  {
    MutexLock lock(&notifier_mu_);
    old = std::move(notifier_);
    notifier_ = std::move(notifier);
  }
  // `old` is released here, outside the lock.
}

}  // namespace tavrin::job_runtime
