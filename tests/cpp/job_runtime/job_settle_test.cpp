// Settling and shutting a runtime down, doors and yield checks of host jobs.
#include "job_runtime/job_settle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "job_runtime/job_runs.h"
#include "job_runtime/job_runtime.h"
#include "job_runtime/job_schedule.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_settle_test {

using testing::spec;

// A bare JobRuntimeState stands in for a started JobRuntime, so each test runs the scheduler pass
// itself and a job changes state only when the test makes it. Deadlines and installments are
// counted on clock_, which stands still until advance() is called.
class JobSettleTest : public ::testing::Test {
 protected:
  JobSettleTest()
      : clock_(std::make_shared<ManualClock>()),
        state_(dir_.path() + "/_qel_open/jobs", durable::posix_file_system(),
               clock_) {}

  // Starts a host run of `name` and returns its token.
  uint64_t start_host_run(const std::string& name) {
    // The job must be registered beforehand. Delay 0 makes it due at once, the scheduler pass then
    // handles it, and only after that does the test claim it.
    EXPECT_TRUE(schedule(state_, name, 0).is_ok());
    scheduler_pass(state_);
    auto claim = try_claim_host_job(state_);
    // ASSERT_TRUE needs a function returning void, so a missing claim is recorded here and the
    // helper carries on, returning token 0.
    EXPECT_TRUE(claim);
    return claim ? claim->run_token : 0;
  }

  // Members are built in this order: the directory and the clock must exist before state_ takes
  // them, and state_ is destroyed before its directory goes away.
  tavrin::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  JobRuntimeState state_;
};

// Running jobs are busy whatever their next_run_at, and scheduled ones when their time has come or
// is absent: t - 5 counts, t + 1 does not. The other states are not busy even with a due time.
TEST_F(JobSettleTest, WhichJobsAreBusy) {
  const uint64_t t = clock_->wall_ms();
  const std::optional<uint64_t> none;
  const struct {
    const char* name;
    JobState state;
    std::optional<uint64_t> next_run_at;
    bool busy;
  } table[] = {
      {"idle", JobState::kIdle, none, false},
      {"idle-due", JobState::kIdle, t, false},
      {"scheduled-now", JobState::kScheduled, t, true},
      {"scheduled-past", JobState::kScheduled, t - 5, true},
      {"scheduled-no-time", JobState::kScheduled, none, true},
      {"scheduled-later", JobState::kScheduled, t + 1, false},
      {"running", JobState::kRunning, none, true},
      {"running-rearmed", JobState::kRunning, t + 100, true},
      {"done-interval-due", JobState::kDone, t, false},
      {"failed-retry-due", JobState::kFailed, t - 1, false},
      {"cancelled", JobState::kCancelled, none, false},
  };
  // Whole vectors are compared, so order matters too: names come back in registration order, with
  // "scheduled-now" ahead of "running".
  std::vector<std::string> expected;
  for (const auto& c : table) {
    register_job(state_, spec(c.name), nullptr);
    state_.jobs.at(c.name).state = c.state;
    state_.jobs.at(c.name).next_run_at = c.next_run_at;
    if (c.busy) expected.push_back(c.name);
  }
  EXPECT_EQ(busy_jobs(state_, t), expected);
  EXPECT_EQ(settle(state_, 0), expected);  // one look, no wait
}

TEST_F(JobSettleTest, SettleReturnsWhenTheLastRunEnds) {
  EXPECT_TRUE(settle(state_, 60000).empty());  // an empty runtime is settled
  register_job(state_, spec("scan"), nullptr);
  const uint64_t token = start_host_run("scan");
  const auto begin = std::chrono::steady_clock::now();
  // The finisher ends the run from a second thread while settle blocks this one; the token tells
  // finish_run which run is meant.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finish_run(state_, "scan", token, RunOutcome::success());
  });
  // The clock never moves: only the end of the run can end the wait.
  EXPECT_TRUE(settle(state_, 60000).empty());
  // Joining comes before the thread object is destroyed, since destroying a joinable std::thread
  // terminates the process.
  finisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(JobSettleTest, SettleGivesUpAtItsDeadline) {
  register_job(state_, spec("stuck"), nullptr);
  start_host_run("stuck");
  // Four steps of 500 ms move the clock 2000 ms against a limit of 1000. If one step lands before
  // settle reads its start time, 1500 ms still remain to pass the deadline.
  std::thread ticker([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock_->advance(std::chrono::milliseconds(500));
    }
  });
  // Wakes at least every 250 ms of real time to look at the clock again.
  EXPECT_EQ(settle(state_, 1000), std::vector<std::string>{"stuck"});
  ticker.join();
}

TEST_F(JobSettleTest, DoorsAndInstallmentsDecideWhenAHostJobYields) {
  const struct {
    double in;
    uint64_t added;
  } doors[] = {{2.9, 2}, {-1, 0}, {0.5, 0}, {std::nan(""), 0}, {1, 1}};
  // Running total of the whole doors each input adds: 2, 2, 2, 2, then 3. Fractions are cut off,
  // and negative or NaN input adds nothing.
  uint64_t count = 0;
  for (const auto& c : doors) {
    note_doors(state_, count_from_f64(c.in));
    count += c.added;
    EXPECT_EQ(state_.door_count.load(), count) << c.in;
  }
  state_.door_count = UINT64_MAX;
  note_doors(state_, 2);
  EXPECT_EQ(state_.door_count.load(), 1u);  // wraps

  JobSpec s = spec("scan");
  s.installment_ms = 50;
  register_job(state_, s, nullptr);
  start_host_run("scan");
  // door_count is already 1 here, yet the answer is no: doors noted before the run began do not
  // make it yield.
  EXPECT_FALSE(host_yield_check(state_, "scan"));
  // 49 ms is still inside the 50 ms installment; one more millisecond reaches the limit, which
  // already counts as over.
  clock_->advance(std::chrono::milliseconds(49));
  EXPECT_FALSE(host_yield_check(state_, "scan"));
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(host_yield_check(state_, "scan"));   // the installment is over
  EXPECT_FALSE(host_yield_check(state_, "scan"));  // and a new one began
  note_doors(state_, 1);
  EXPECT_TRUE(host_yield_check(state_, "scan"));  // a door asks at once
  EXPECT_FALSE(host_yield_check(state_, "scan"));
  EXPECT_FALSE(host_yield_check(state_, "unknown"));
}

TEST(JobRuntimeShutdown, CancelsQueuedWorkAndCanRepeat) {
  tavrin::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  JobRuntimeOptions options;
  options.workers = 1;
  options.clock = clock;
  auto runtime = JobRuntime::start(dir.path(), options);
  JobRuntimeState& state = *runtime->state();
  register_job(state, spec("later"), nullptr);
  // The runtime's clock never moves, so the 10000 ms delay cannot elapse and the job is still
  // queued when shutdown cancels it.
  ASSERT_OK(schedule(state, "later", 10000));
  runtime->shutdown();
  EXPECT_TRUE(state.closing.load());
  EXPECT_TRUE(state.stop.load());
  EXPECT_EQ(testing::status_of(state, "later").state, JobState::kCancelled);
  runtime->shutdown();  // nothing left to join
  // Scheduling after shutdown returns an error status instead of queueing. Only the end of the
  // message is compared, which leaves room for a prefix.
  const Status refused = schedule(state, "later", 0);
  EXPECT_FALSE(refused.is_ok());
  EXPECT_TRUE(refused.message().ends_with(
      "the job runtime has been aborted; the engine is closing"));
  EXPECT_TRUE(settle(state, 0).empty());
}

}  // namespace job_settle_test
}  // namespace
}  // namespace tavrin::job_runtime
