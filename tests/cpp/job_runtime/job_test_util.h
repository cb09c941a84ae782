// Helpers of the job runtime tests: a clock moved by hand, a bare runtime
// state without threads, and waits on events that never sleep for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job_runtime/job_runtime.h"
#include "job_runtime/job_runtime_state.h"
#include "job_runtime/job_schedule.h"
#include "test_util.h"

namespace tavrin::testing {}

namespace tavrin::job_runtime::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

using tavrin::ManualClock;

// Collects a runtime's events as they are recorded.
class EventLog {
 public:
  explicit EventLog(JobRuntimeState& state) : state_(state) {
    state.events.set_notifier(std::make_shared<const JobNotifier>([this] {
      std::lock_guard lock(mu_);
      ++notified_;
      cv_.notify_all();
    }));
  }
  ~EventLog() { state_.events.set_notifier(nullptr); }

  // Every event recorded so far (drained from the runtime into the log).
  const std::vector<JobEvent>& events() {
    for (JobEvent& e : state_.events.drain()) events_.push_back(std::move(e));
    return events_;
  }
  std::vector<JobEventKind> kinds() {
    std::vector<JobEventKind> out;
    for (const JobEvent& e : events()) out.push_back(e.kind);
    return out;
  }
  // Waits (10 s at most, then fails the test) until `count` events of
  // `kind` were recorded; returns the last of them.
  JobEvent wait_for(JobEventKind kind, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t seen = 0;
      const JobEvent* last = nullptr;
      for (const JobEvent& e : events()) {
        if (e.kind == kind) {
          ++seen;
          last = &e;
        }
      }
      if (seen >= count) return *last;
      std::unique_lock lock(mu_);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << count << " event(s) of kind "
                      << job_event_kind_text(kind);
        return {};
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  JobRuntimeState& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notified_ = 0;
  std::vector<JobEvent> events_;
};

// A one-shot gate a native body can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline JobStatusSnapshot status_of(JobRuntimeState& state,
                                   const std::string& name) {
  for (auto& s : status(state, state.now()))
    if (s.job == name) return s;
  ADD_FAILURE() << "no job " << name;
  return {};
}

// Waits (10 s at most) until `pred` holds, checking every millisecond.
inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline JobSpec spec(std::string name, bool marker_backed = false,
                    std::optional<uint64_t> interval = std::nullopt) {
  JobSpec s;
  s.name = std::move(name);
  s.marker_backed = marker_backed;
  s.interval_ms = interval;
  return s;
}

inline std::shared_ptr<const NativeJobBody> body(NativeJobBody fn) {
  return std::make_shared<const NativeJobBody>(std::move(fn));
}

}  // namespace tavrin::job_runtime::testing
