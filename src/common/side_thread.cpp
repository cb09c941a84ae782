#include "common/side_thread.h"

namespace tavrin {

SideThread::~SideThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SideThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || task_ != nullptr; });
    if (task_ == nullptr) return;  // stopping, nothing left to run
    const std::function<void()>* task = task_;
    lock.unlock();
    (*task)();
    lock.lock();
    task_ = nullptr;
    cv_.notify_all();
  }
}

void SideThread::run_beside(const std::function<void()>& beside,
                            const std::function<void()>& here) {
  std::lock_guard call(call_mu_);
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      thread_ = std::thread([this] { loop(); });
      started_ = true;
    }
    task_ = &beside;
  }
  cv_.notify_all();
  here();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return task_ == nullptr; });
}

}  // namespace tavrin
