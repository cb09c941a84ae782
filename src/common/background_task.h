// BackgroundTask: a body run on a thread of its own while its caller goes
// on, for work whose result is needed later (a page's statistics counted
// while the next page is prepared). The body may use the shared pool.
//
// Thread safety: wait() and the destructor belong to the thread that made
// the task. Never throws: the body must not throw.
#pragma once

#include <functional>
#include <thread>

namespace tavrin {

class BackgroundTask {
 public:
  // Starts `body` on a new thread.
  explicit BackgroundTask(std::function<void()> body);
  // Waits for the body.
  ~BackgroundTask() { wait(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  // Returns once the body has returned (at once after the first time).
  void wait();

 private:
  std::thread thread_;
};

}  // namespace tavrin
