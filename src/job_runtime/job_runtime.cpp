/*
 * Starts and ends the threads of a job runtime. Starting builds one shared state, gives every
 * thread its own reference to it and keeps the thread handles in the runtime object. Stopping sets
 * the flags before it wakes anyone, so that a woken thread finds them set, then joins the
 * scheduler and after it the workers. The threads hold the state but not the runtime object, so
 * releasing the last handle can run the destructor while they still work.
 */
#include "job_runtime/job_runtime.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/fatal.h"
#include "job_runtime/job_marker_format.h"
#include "job_runtime/job_schedule.h"

namespace tavrin::job_runtime {

namespace {

// Lives on the heap because pthread_create passes a single pointer and spawn() may return before
// the new thread has read it.
struct ThreadStart {
  std::shared_ptr<JobRuntimeState> state;
  void (*loop)(const std::shared_ptr<JobRuntimeState>&);
  std::string name;
};

void* thread_main(void* arg) {
  // The new thread owns the argument from here on. Its state reference lasts until the loop has
  // returned, which a detached thread relies on once the runtime object is gone.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux keeps 15 bytes of a thread's name; a longer one is cut, not refused.
  const std::string name = start->name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
  start->loop(start->state);
  return nullptr;
}

pthread_t spawn(const std::shared_ptr<JobRuntimeState>& state,
                void (*loop)(const std::shared_ptr<JobRuntimeState>&),
                std::string name, const char* failure) {
  auto* start = new ThreadStart{state, loop, std::move(name)};
  pthread_t thread;
  // Ownership passes to the thread only when creation succeeds, so the failure path still has to
  // delete the argument.
  if (pthread_create(&thread, nullptr, &thread_main, start) != 0) {
    delete start;
    fatal(failure);
  }
  return thread;
}

// Joins `thread`, or detaches it when it is the calling thread (a runtime
// released from inside one of its own bodies or notifier calls).
void join_or_detach(pthread_t thread) {
  // A thread cannot wait for its own end, so joining itself would fail or deadlock.
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
  } else {
    pthread_join(thread, nullptr);
  }
}

}  // namespace

uint32_t resolve_worker_count(std::optional<uint32_t> requested,
                              unsigned processors) {
  // A request for 0 gives 1 worker and a request for 9 gives 4; without a request, 2 processors
  // give 2 workers.
  const uint32_t n = requested ? *requested : processors;
  return std::clamp<uint32_t>(n, 1, kMaxWorkers);
}

unsigned available_processors() {
  cpu_set_t set;
  // The affinity mask counts the processors this thread may run on: pinned to 2 of 16, it yields
  // 2. The fallback counts the machine's and may itself return 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

std::shared_ptr<JobRuntime> JobRuntime::start(const std::string& root,
                                              JobRuntimeOptions options) {
  auto state = std::make_shared<JobRuntimeState>(
      durable::path_join(root, std::string(kMarkerDirectory)),
      options.fs ? *options.fs : durable::posix_file_system(),
      options.clock ? options.clock : Clock::system());
  std::shared_ptr<JobRuntime> runtime(new JobRuntime(state));
  const uint32_t workers = resolve_worker_count(
      options.workers,
      options.workers ? 0 : available_processors());
  {
    MutexLock lock(&runtime->workers_mu_);
    for (uint32_t i = 0; i < workers; ++i) {
      runtime->workers_.push_back(
          spawn(state, &worker_loop, "tavrin-job-" + std::to_string(i),
                "the job runtime could not start a worker thread"));
    }
  }
  MutexLock lock(&runtime->scheduler_mu_);
  runtime->scheduler_ =
      spawn(state, &scheduler_loop, "tavrin-job-sched",
            "the job runtime could not start its scheduler thread");
  return runtime;
}

JobRuntime::~JobRuntime() { stop(); }

size_t JobRuntime::worker_count() const {
  MutexLock lock(&workers_mu_);
  return workers_.size();
}

void JobRuntime::stop() {
  JobRuntimeState& state = *state_;
  state.closing.store(true);
  state.stop.store(true);
  wake_scheduler(state);
  {
    // Every idle worker, so that the joins below wait for no poll.
    MutexLock lock(&state.worker_signal.mu);
    ++state.worker_signal.counter;
    state.worker_signal.cv.signal_all();
  }
  notify_host(state);
  notify_host(state);
  std::optional<pthread_t> scheduler;
  {
    MutexLock lock(&scheduler_mu_);
    // The handle is taken out under the lock and joined after it is released, so concurrent calls
    // never join the same thread twice.
    scheduler = std::exchange(scheduler_, std::nullopt);
  }
  if (scheduler) join_or_detach(*scheduler);
  std::vector<pthread_t> workers;
  {
    MutexLock lock(&workers_mu_);
    // Swapped out for the same reason; worker_count() reads 0 from here on, even while workers are
    // still finishing.
    workers.swap(workers_);
  }
  for (pthread_t worker : workers) join_or_detach(worker);
}

void JobRuntime::shutdown() {
  job_runtime::abort(*state_);
  stop();
}

}  // namespace tavrin::job_runtime
