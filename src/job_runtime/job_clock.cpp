/*
 * Supplies the system wall clock as Unix milliseconds through one shared instance, built on first
 * use; a time before the epoch reads 0 instead of wrapping to a huge unsigned value.
 */
#include "job_runtime/job_clock.h"

#include <chrono>

namespace tavrin::job_runtime {

namespace {

class SystemJobClock final : public JobClock {
 public:
  uint64_t now_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
};

}  // namespace

std::shared_ptr<const JobClock> system_job_clock() {
  static const auto clock = std::make_shared<const SystemJobClock>();
  return clock;
}

}  // namespace tavrin::job_runtime
