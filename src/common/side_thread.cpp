/*
 * Passes one task pointer at a time to a helper thread; a null task_ means idle, and both sides
 * wait on one condition variable.
 */
#include "common/side_thread.h"

namespace tavrin {

SideThread::~SideThread() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.signal_all();
  if (thread_.joinable()) thread_.join();
}

void SideThread::loop() {
  MutexLock lock(&mu_);
  for (;;) {
    while (!stop_ && task_ == nullptr) cv_.wait();
    if (task_ == nullptr) return;  // stopping, nothing left to run
    const std::function<void()>* task = task_;
    lock.unlock();
    (*task)();
    lock.lock();
    // Cleared only after the task has returned, since this is what run_beside() waits for before
    // its caller's function may go away.
    task_ = nullptr;
    cv_.signal_all();
  }
}

void SideThread::run_beside(const std::function<void()>& beside,
                            const std::function<void()>& here) {
  // Held until the return, so a second caller cannot overwrite task_.
  MutexLock call(&call_mu_);
  {
    MutexLock lock(&mu_);
    if (!started_) {
      thread_ = std::thread([this] { loop(); });
      started_ = true;
    }
    task_ = &beside;
  }
  cv_.signal_all();
  here();
  MutexLock lock(&mu_);
  while (task_ != nullptr) cv_.wait();
}

}  // namespace tavrin
