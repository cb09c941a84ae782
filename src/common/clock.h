// The engine's one clock seam: monotonic time for timeouts and stall limits,
// wall time for stamps and expiries, and the interruptible wait of threads
// that sleep until a deadline or a notification. Components take a
// `std::shared_ptr<const Clock>` (Clock::system() unless a test injects a
// ManualClock) and never read std::chrono clocks themselves, so tests move
// time by hand instead of sleeping.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/mutex.h"

namespace tavrin {

// A wall-clock instant: seconds and nanoseconds since the Unix epoch.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1e9
  auto operator<=>(const WallTime&) const = default;

  // Milliseconds since the Unix epoch, 0 for instants before it.
  uint64_t unix_ms() const {
    if (seconds < 0) return 0;
    return static_cast<uint64_t>(seconds) * 1000 + nanoseconds / 1000000;
  }
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary start.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  virtual WallTime wall() const = 0;
  uint64_t wall_ms() const { return wall().unix_ms(); }

  // Waits on `cv` (its mutex held, released while waiting) until it is
  // signalled or `timeout` of this clock's monotonic time has passed; may
  // return early, so callers test their condition again.
  virtual void wait_for(CondVar& cv,
                        std::chrono::nanoseconds timeout) const = 0;

  // The process's clocks (steady_clock and system_clock). Shared, never null.
  static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told to. A wait returns after a millisecond
// of real time (or a notification), so a waiter sees an advance promptly.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = {1700000000, 0})
      : wall_start_(wall_start) {}

  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::nanoseconds(monotonic_ns_.load());
  }
  WallTime wall() const override;
  void wait_for(CondVar& cv, std::chrono::nanoseconds timeout) const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by) { monotonic_ns_ += by.count(); }
  // Moves the wall clock alone (back when negative), as a clock change does.
  void shift_wall(std::chrono::nanoseconds by) { wall_shift_ns_ += by.count(); }

 private:
  WallTime wall_start_;
  std::atomic<int64_t> monotonic_ns_{0};
  std::atomic<int64_t> wall_shift_ns_{0};
};

}  // namespace tavrin
