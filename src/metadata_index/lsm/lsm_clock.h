// The clocks of an LSM engine: the monotonic clock of admission's 30-second
// stall limit and the wall clock of snapshot expiry. Injected so that tests
// move time by hand instead of sleeping.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrin::metadata_index::lsm {

// A wall-clock instant: seconds and nanoseconds since the Unix epoch.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1e9
  auto operator<=>(const WallTime&) const = default;
};

class LsmClock {
 public:
  virtual ~LsmClock() = default;
  // Monotonic time since an arbitrary start.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  virtual WallTime wall() const = 0;
  // Waits on `cv` (with `lock` held, released while waiting) until it is
  // notified or `timeout` of this clock's monotonic time has passed; may
  // return early (callers test their condition again).
  virtual void wait_for(std::condition_variable& cv,
                        std::unique_lock<std::mutex>& lock,
                        std::chrono::nanoseconds timeout) const = 0;

  // The process's clocks (steady_clock and system_clock). Shared, never null.
  static std::shared_ptr<const LsmClock> system();
};

// A clock that moves only when told to. A wait returns after a millisecond
// of real time (or a notification), so a waiter sees an advance promptly.
class ManualLsmClock final : public LsmClock {
 public:
  explicit ManualLsmClock(WallTime wall_start = {1700000000, 0})
      : wall_start_(wall_start) {}

  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::nanoseconds(monotonic_ns_.load());
  }
  WallTime wall() const override;
  void wait_for(std::condition_variable& cv,
                std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds timeout) const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock alone (back when negative), as a clock change does.
  void shift_wall(std::chrono::nanoseconds by) { wall_shift_ns_ += by.count(); }

 private:
  WallTime wall_start_;
  std::atomic<int64_t> monotonic_ns_{0};
  std::atomic<int64_t> wall_shift_ns_{0};
};

}  // namespace tavrin::metadata_index::lsm
