/*
 * System time comes from the standard clocks, manual time from a start instant plus atomic
 * offsets. Both wall readings pass through one split of signed nanoseconds into seconds and a
 * remainder.
 */
#include "common/clock.h"

namespace tavrin {
namespace {

WallTime wall_from_ns(int64_t ns) {
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so -1 ns first gives 0 and -1, then becomes second -1 with
  // 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {seconds, static_cast<uint32_t>(rest)};
}

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  WallTime wall() const override {
    return wall_from_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  }
  void wait_for(CondVar& cv, std::chrono::nanoseconds timeout) const override {
    cv.wait_for(timeout);
  }
};

// Manual time moves only when told to: a short real wait, then the caller
// reads the clock again.
constexpr std::chrono::milliseconds kManualWaitSlice{1};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
  static const std::shared_ptr<const Clock> clock =
      std::make_shared<SystemClock>();
  return clock;
}

WallTime ManualClock::wall() const {
  return wall_from_ns(wall_start_.seconds * 1000000000 +
                      wall_start_.nanoseconds + monotonic_ns_.load() +
                      wall_shift_ns_.load());
}

// The timeout is ignored because it counts manual time, which a real wait does not move.
void ManualClock::wait_for(CondVar& cv, std::chrono::nanoseconds) const {
  cv.wait_for(kManualWaitSlice);
}

}  // namespace tavrin
