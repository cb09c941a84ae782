// The runtime's own threads: worker counts and names, native runs end to end,
// and the release of the last handle.
#include "job_runtime/job_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "job_runtime/job_runs.h"
#include "job_runtime/job_schedule.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_runtime_test {

using testing::body;
using testing::EventLog;
using testing::Gate;
using testing::ManualClock;
using testing::spec;

// Reads the names from Linux's /proc, where comm holds at most 15 characters, exactly the length
// of "tavrin-job-sche". A multiset keeps duplicates, so two threads with the same name would fail
// the comparison.
std::multiset<std::string> runtime_thread_names() {
  std::multiset<std::string> names;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    // A thread may end between being listed and being read. The read then leaves the name empty
    // and the prefix test drops it.
    std::getline(in, name);
    if (name.starts_with("tavrin-job")) names.insert(name);
  }
  return names;
}

// The count is held between 1 and 4. A requested number wins over the processor count, so 16 on
// one processor gives 4 and 2 on eight gives 2. Without a request the processors decide: 3 gives
// 3, 64 gives 4, and 0, which std::thread::hardware_concurrency may report, gives 1.
TEST(JobRuntimeThreads, WorkerCounts) {
  const struct {
    std::optional<uint32_t> requested;
    unsigned processors;
    uint32_t workers;
  } table[] = {{0, 8, 1}, {9, 8, 4}, {16, 1, 4}, {2, 8, 2},
               {std::nullopt, 0, 1}, {std::nullopt, 3, 3}, {std::nullopt, 64, 4}};
  for (const auto& c : table)
    EXPECT_EQ(resolve_worker_count(c.requested, c.processors), c.workers);

  tavrin::testing::TempDir dir;
  for (uint32_t requested : {0u, 9u}) {
    JobRuntimeOptions options;
    options.workers = requested;
    auto runtime = JobRuntime::start(dir.path(), options);
    const size_t expected = requested == 0 ? 1 : 4;
    EXPECT_EQ(runtime->worker_count(), expected);
    std::multiset<std::string> names = {"tavrin-job-sche", "tavrin-job-0"};
    if (expected == 4)
      names.insert({"tavrin-job-1", "tavrin-job-2", "tavrin-job-3"});
    // Polled, because a thread just created may not carry its name yet. The check after reset() is
    // not polled: releasing the last handle from outside has to end the threads before it returns.
    EXPECT_TRUE(testing::eventually([&] { return runtime_thread_names() == names; }));
    runtime.reset();
    EXPECT_TRUE(runtime_thread_names().empty());
  }
  // Starting and stopping a runtime without any job must leave no directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_qel_open"));
}

class JobRuntimeTest : public ::testing::Test {
 protected:
  // Real threads run on a clock that moves only when a test advances it, so retries and intervals
  // do not come due on their own.
  std::shared_ptr<JobRuntime> start(uint32_t workers) {
    JobRuntimeOptions options;
    options.workers = workers;
    options.clock = clock_;
    return JobRuntime::start(dir_.path(), options);
  }

  tavrin::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(JobRuntimeTest, NativeRunsEndToEnd) {
  auto runtime = start(2);
  JobRuntimeState& state = *runtime->state();
  // Created before the first schedule so that the list of kinds compared at the end starts with
  // the first event.
  EventLog log(state);
  std::atomic<uint32_t> runs{0};
  register_job(state, spec("tick", false, 60000),
               body([&](const NativeJobContext& context) {
                 EXPECT_EQ(context.job, "tick");
                 // runs is raised after this check, so the expected attempts are 1 and then 2: the
                 // number goes on counting after a success.
                 EXPECT_EQ(context.attempt, runs + 1);
                 EXPECT_FALSE(context.resume_marker);
                 ++runs;
                 return RunOutcome::success();
               }));
  ASSERT_OK(schedule(state, "tick", 0));
  // The interval is armed after the completion is recorded, so waiting for this event makes the
  // due time below readable. The wait further down asks for the second such event, because the
  // first is already in the log.
  log.wait_for(JobEventKind::kIntervalArmed);
  EXPECT_EQ(testing::status_of(state, "tick").next_run_in_ms, 60000u);
  // The interval comes due only when the clock says so.
  clock_->advance(std::chrono::milliseconds(60000));
  // Has the scheduler look at the moved clock now instead of sitting out its current wait.
  wake_scheduler(state);
  log.wait_for(JobEventKind::kIntervalArmed, 2);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(log.kinds(),
            (std::vector<JobEventKind>{
                JobEventKind::kStarted, JobEventKind::kComplete,
                JobEventKind::kIntervalArmed, JobEventKind::kStarted,
                JobEventKind::kComplete, JobEventKind::kIntervalArmed}));
}

TEST_F(JobRuntimeTest, RerunDuringAFailingRunRunsAgainAtOnce) {
  auto runtime = start(1);
  JobRuntimeState& state = *runtime->state();
  EventLog log(state);
  // entered tells the test that the body is running, and release holds the body there until the
  // rerun request is in.
  Gate entered, release;
  std::atomic<int> calls{0};
  register_job(state, spec("index"), body([&](const NativeJobContext&) {
                 if (calls++ == 0) {
                   entered.open();
                   release.wait();
                   return RunOutcome::failed("input moved");
                 }
                 return RunOutcome::success();
               }));
  ASSERT_OK(schedule(state, "index", 0));
  entered.wait();
  // The job is running, so the request is only noted. The finish first arms the usual retry and
  // then the rerun, which moves the due time to now; hence both events appear in that order.
  ASSERT_OK(request_rerun(state, "index"));
  release.open();
  log.wait_for(JobEventKind::kComplete);  // no clock move: not the retry
  EXPECT_EQ(log.kinds(),
            (std::vector<JobEventKind>{
                JobEventKind::kStarted, JobEventKind::kFailed,
                JobEventKind::kRetryArmed, JobEventKind::kRerunArmed,
                JobEventKind::kStarted, JobEventKind::kComplete}));
  EXPECT_EQ(testing::status_of(state, "index").attempt, 2u);
}

// A queued run holds no claim on the body it was queued for. When the worker reaches it and the
// job has become a host job, the run ends as failed.
TEST_F(JobRuntimeTest, QueuedNativeRunWhoseBodyBecameAHostBody) {
  auto runtime = start(1);
  JobRuntimeState& state = *runtime->state();
  EventLog log(state);
  Gate entered, release;
  register_job(state, spec("busy"), body([&](const NativeJobContext&) {
                 entered.open();
                 release.wait();
                 return RunOutcome::success();
               }));
  register_job(state, spec("swapped"), body([](const NativeJobContext&) {
                 ADD_FAILURE() << "the replaced body ran";
                 return RunOutcome::success();
               }));
  ASSERT_OK(schedule(state, "busy", 0));
  entered.wait();  // the only worker is taken
  ASSERT_OK(schedule(state, "swapped", 0));
  // The scheduler thread does the queueing, so the body may be replaced only once the run is seen
  // in the queue. Replaced earlier, the job would start as a host job and never reach the worker.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(state.queues_mu);
    return !state.run_queue.empty();
  }));
  register_job(state, spec("swapped"), nullptr);
  release.open();
  // "busy" succeeds, so the first failure can only be that of "swapped".
  JobEvent failed = log.wait_for(JobEventKind::kFailed);
  EXPECT_EQ(failed.job, "swapped");
  EXPECT_EQ(failed.detail, failed_detail(0, 0, kBodyReplacedText));
}

TEST_F(JobRuntimeTest, ReleasingTheLastHandleWaitsForTheRunningBody) {
  auto runtime = start(2);
  // The state is owned separately from the runtime handle, so it can still be read after the
  // release.
  std::shared_ptr<JobRuntimeState> state = runtime->state();
  Gate entered, release;
  register_job(*state, spec("slow"), body([&](const NativeJobContext& context) {
                 entered.open();
                 release.wait();
                 // Reached only after stop was seen set, so this checks that a body still running
                 // during the release can tell that the runtime is closing.
                 EXPECT_TRUE(context.state->closing.load());
                 return RunOutcome::success();
               }));
  ASSERT_OK(schedule(*state, "slow", 0));
  entered.wait();
  // The release blocks until the body returns, and the body waits for this thread to open the
  // gate. Releasing on this thread would deadlock.
  std::thread releaser([&] { runtime.reset(); });
  ASSERT_TRUE(testing::eventually([&] { return state->stop.load(); }));
  release.open();
  releaser.join();
  // The body and its finish completed before the release returned.
  auto events = state->events.drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, JobEventKind::kComplete);
  EXPECT_EQ(testing::status_of(*state, "slow").state, JobState::kDone);
  EXPECT_FALSE(testing::status_of(*state, "slow").next_run_in_ms);
}

TEST_F(JobRuntimeTest, LastHandleReleasedInsideItsOwnBody) {
  // The test and the body share one slot holding the handle, so the body can empty it from the
  // worker thread.
  auto holder = std::make_shared<std::shared_ptr<JobRuntime>>(start(1));
  std::shared_ptr<JobRuntimeState> state = (*holder)->state();
  Gate release;
  register_job(*state, spec("owner"), body([holder, &release](const NativeJobContext&) {
                 // Keeps the body from emptying the slot until the test has finished moving the
                 // handle about.
                 release.wait();
                 // The runtime is torn down on one of its own workers. A thread cannot join
                 // itself, so this release cannot wait for every thread as one from outside does.
                 holder->reset();  // the last handle, on a worker thread
                 return RunOutcome::success();
               }));
  ASSERT_OK(schedule(*state, "owner", 0));
  std::weak_ptr<JobRuntime> weak = *holder;
  {
    // Only the body's holder keeps the runtime from here on.
    std::shared_ptr<JobRuntime> mine = std::move(*holder);
    *holder = mine;
  }
  release.open();
  // The run still has to be finished properly although its runtime is gone; the state outlives it
  // through the test's pointer.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::status_of(*state, "owner").state == JobState::kDone;
  }));
  EXPECT_TRUE(weak.expired());
  // Polled, unlike after an outside release, because the worker ends only after its body has
  // returned.
  ASSERT_TRUE(testing::eventually([&] { return runtime_thread_names().empty(); }));
}

}  // namespace job_runtime_test
}  // namespace
}  // namespace tavrin::job_runtime
