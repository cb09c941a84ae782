// SideThread: one helper thread that runs a task beside its caller, for
// blocking calls that gain from being in flight together (two files synced
// at once). The thread starts on the first use and is joined by the
// destructor.
//
// Thread safety: run_beside may be called from any thread; calls are
// served one at a time. Never throws: the tasks must not throw.
#pragma once

#include <functional>
#include <thread>

#include "common/mutex.h"

namespace tavrin {

class SideThread {
 public:
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  ~SideThread();

  // Runs `beside` on the helper thread and `here` on the calling thread;
  // returns once both have returned.
  void run_beside(const std::function<void()>& beside,
                  const std::function<void()>& here);

 private:
  void loop();

  Mutex call_mu_ TAVRIN_ACQUIRED_BEFORE(mu_);  // one run_beside at a time
  Mutex mu_;
  CondVar cv_{&mu_};
  const std::function<void()>* task_ TAVRIN_GUARDED_BY(mu_) = nullptr;
  bool stop_ TAVRIN_GUARDED_BY(mu_) = false;
  bool started_ TAVRIN_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started under mu_, joined by the destructor
};

}  // namespace tavrin
