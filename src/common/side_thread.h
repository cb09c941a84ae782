// SideThread: one helper thread that runs a task beside its caller, for
// blocking calls that gain from being in flight together (two files synced
// at once). The thread starts on the first use and is joined by the
// destructor.
//
// Thread safety: run_beside may be called from any thread; calls are
// served one at a time. Never throws: the tasks must not throw.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

  std::mutex call_mu_;  // one run_beside at a time
  std::mutex mu_;       // guards the fields below
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;  // set until done
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace tavrin
