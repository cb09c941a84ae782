/*
 * Provides the real and the hand-moved clock behind LsmClock. The real one reads the steady and
 * system clocks; the manual one adds atomic offsets to a fixed start. Either wait may return
 * early, so a waiter reads monotonic() again after each one.
 */
#include "metadata_index/lsm/lsm_clock.h"

#include <algorithm>

namespace tavrin::metadata_index::lsm {
namespace {

class SystemLsmClock final : public LsmClock {
 public:
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  WallTime wall() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    int64_t seconds = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    // Division truncates toward zero, so an instant before the epoch leaves a negative remainder:
    // -1 ns splits into 0 and -1, and borrowing a second makes it {-1, 999999999}.
    if (rest < 0) {
      rest += 1000000000;
      --seconds;
    }
    return {seconds, static_cast<uint32_t>(rest)};
  }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds timeout) const override {
    cv.wait_for(lock, timeout);
  }
};

}  // namespace

std::shared_ptr<const LsmClock> LsmClock::system() {
  static const std::shared_ptr<const LsmClock> clock =
      std::make_shared<SystemLsmClock>();
  return clock;
}

WallTime ManualLsmClock::wall() const {
  // The sum must fit int64_t nanoseconds, about 292 years either side of the epoch. The two
  // atomics are loaded separately.
  const int64_t ns = wall_start_.seconds * 1000000000 +
                     wall_start_.nanoseconds + monotonic_ns_.load() +
                     wall_shift_ns_.load();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {seconds, static_cast<uint32_t>(rest)};
}

void ManualLsmClock::wait_for(std::condition_variable& cv,
                              std::unique_lock<std::mutex>& lock,
                              std::chrono::nanoseconds) const {
  // Manual time moves only when told to: a short real wait, then the
  // caller reads the clock again.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualLsmClock::advance(std::chrono::nanoseconds by) {
  monotonic_ns_ += by.count();
}

}  // namespace tavrin::metadata_index::lsm
