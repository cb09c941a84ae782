// Scheduling, the scheduler's passes, the end of runs and abort, driven on a
// runtime state without threads: the test plays the worker and the clock.
#include "job_runtime/job_schedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "job_runtime/job_runs.h"
#include "job_runtime/job_runtime.h"
#include "job_runtime/marker_files.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_schedule_test {

using testing::body;
using testing::ManualClock;
using testing::spec;

// The test thread takes every part: scheduler_pass stands in for the scheduler, take_run and
// finish_run for a worker, try_claim_host_job and host_finish for the host. Steps therefore happen
// in exactly the order written, and time passes only through clock_.
class JobScheduleTest : public ::testing::Test {
 protected:
  JobScheduleTest()
      : clock_(std::make_shared<ManualClock>()),
        state_(dir_.path() + "/_qel_open/jobs", durable::posix_file_system(),
               clock_) {}

  // Returns a reference into the state, so tests can also force a job into a state directly. No
  // lock is taken, since no other thread exists here.
  Job& job(const std::string& name) { return state_.jobs.at(name); }
  uint64_t now() const { return clock_->wall_ms(); }
  // Plays a worker: takes the oldest queued native run.
  std::optional<QueuedRun> take_run() {
    std::lock_guard lock(state_.queues_mu);
    if (state_.run_queue.empty()) return std::nullopt;
    QueuedRun run = state_.run_queue.front();
    state_.run_queue.pop_front();
    return run;
  }
  // Draining removes the events, so each call returns only those recorded since the last one. Many
  // tests drain just before the step they check; kinds() drains as well.
  std::vector<JobEvent> drain() { return state_.events.drain(); }
  std::vector<JobEventKind> kinds() {
    std::vector<JobEventKind> out;
    for (const JobEvent& e : drain()) out.push_back(e.kind);
    return out;
  }
  // The body only makes the job native, so that a pass puts it in run_queue instead of
  // claim_queue. It is never called here: tests hand the outcome to finish_run themselves.
  void register_native(const std::string& name, bool marker_backed = false,
                       std::optional<uint64_t> interval = std::nullopt) {
    register_job(state_, spec(name, marker_backed, interval),
                 body([](const NativeJobContext&) { return RunOutcome::success(); }));
  }

  // state_ is built from dir_ and clock_ and has to be declared after both.
  tavrin::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  JobRuntimeState state_;
};

// The new due time is the earlier of the one already set and now plus the delay. With a retry due
// in 2000 ms, a request for 10000 keeps 2000 but still turns failed into scheduled; with an
// interval due in 90000 ms, a request for 0 wins. A running job accepts the call and is left as it
// is.
TEST_F(JobScheduleTest, EarliestDueTimeWins) {
  const std::optional<uint64_t> none;
  const struct {
    const char* name;
    JobState from;
    std::optional<uint64_t> pending;  // ms from now
    uint64_t delay;
    JobState to;
    std::optional<uint64_t> next;  // ms from now
  } table[] = {
      {"idle", JobState::kIdle, none, 5000, JobState::kScheduled, 5000},
      {"scheduled, longer delay", JobState::kScheduled, 1000, 5000,
       JobState::kScheduled, 1000},
      {"scheduled, shorter delay", JobState::kScheduled, 5000, 1000,
       JobState::kScheduled, 1000},
      {"failed with a retry armed", JobState::kFailed, 2000, 10000,
       JobState::kScheduled, 2000},
      {"done with a later interval", JobState::kDone, 90000, 0,
       JobState::kScheduled, 0},
      {"cancelled", JobState::kCancelled, none, 7, JobState::kScheduled, 7},
      {"running", JobState::kRunning, none, 0, JobState::kRunning, none},
  };
  for (const auto& c : table) {
    register_native(c.name);
    job(c.name).state = c.from;
    if (c.pending) job(c.name).next_run_at = now() + *c.pending;
    ASSERT_OK(schedule(state_, c.name, c.delay));
    EXPECT_EQ(job(c.name).state, c.to) << c.name;
    // Turns the absolute due time back into ms from now, keeping "none" apart from "due now",
    // which is 0.
    std::optional<uint64_t> next;
    if (job(c.name).next_run_at) next = *job(c.name).next_run_at - now();
    EXPECT_EQ(next, c.next) << c.name;
  }
  EXPECT_TRUE(drain().empty());  // scheduling records nothing
}

// Covers what schedule and request_rerun do with an unknown name, an idle job, a running job and a
// closed runtime. The refusal texts are compared whole, so changing a message means changing it
// here.
TEST_F(JobScheduleTest, RefusalsAndReruns) {
  Status s = schedule(state_, "ghost", 0);
  EXPECT_EQ(s.message(),
            "cannot schedule 'ghost' — no body is registered for it. A "
            "scheduled job with no body would silently never run; register it "
            "first.");
  EXPECT_EQ(request_rerun(state_, "ghost").message(),
            "cannot request a rerun of 'ghost' — no body is registered for it");

  register_native("idle");
  ASSERT_OK(request_rerun(state_, "idle"));  // not running: scheduled now
  EXPECT_EQ(job("idle").state, JobState::kScheduled);
  EXPECT_EQ(job("idle").next_run_at, now());

  register_native("busy");
  // Set by hand, with no run behind it, to get straight to the running case.
  job("busy").state = JobState::kRunning;
  ASSERT_OK(request_rerun(state_, "busy"));
  // The request is a flag, not a count, so a second one adds nothing. No due time is set either;
  // the end of the run takes care of that.
  ASSERT_OK(request_rerun(state_, "busy"));
  EXPECT_TRUE(job("busy").rerun_requested);
  EXPECT_FALSE(job("busy").next_run_at.has_value());

  // A second registration replaces spec and body and keeps everything else.
  job("idle").consecutive_failures = 2;
  // The null body turns a native job into a host job while its schedule and failure count survive.
  register_job(state_, spec("idle", true, 60000), nullptr);
  EXPECT_EQ(job("idle").spec.interval_ms, 60000u);
  EXPECT_EQ(job("idle").body, nullptr);
  EXPECT_EQ(job("idle").state, JobState::kScheduled);
  EXPECT_EQ(job("idle").consecutive_failures, 2u);
  // A repeated registration neither adds the name again nor moves it. The order matters because
  // passes start due jobs in it.
  EXPECT_EQ(state_.names, (std::vector<std::string>{"idle", "busy"}));

  abort(state_);
  EXPECT_EQ(schedule(state_, "busy", 0).message(),
            "cannot schedule 'busy' — the job runtime has been aborted; the "
            "engine is closing");
  EXPECT_EQ(request_rerun(state_, "busy").message(),
            "cannot request a rerun of 'busy' — the job runtime has been "
            "aborted; the engine is closing");
  // The name test comes first, also while closing.
  EXPECT_NE(schedule(state_, "ghost", 0).message().find("no body is registered"),
            std::string::npos);
  register_native("late");  // accepted, but can never be scheduled
  EXPECT_TRUE(is_registered(state_, "late"));
  EXPECT_EQ(job("late").state, JobState::kIdle);
  EXPECT_FALSE(schedule(state_, "late", 0).is_ok());
}

// Registration order is c, a, b, d while scheduling order is b, d, a, c. The starts come out as a,
// b, d, which shows that registration decides among due jobs.
TEST_F(JobScheduleTest, PassesStartDueJobsInRegistrationOrder) {
  register_native("c");
  register_job(state_, spec("a"), nullptr);  // host job
  register_native("b");
  register_job(state_, spec("d"), nullptr);
  ASSERT_OK(schedule(state_, "b", 0));
  ASSERT_OK(schedule(state_, "d", 0));
  ASSERT_OK(schedule(state_, "a", 0));
  ASSERT_OK(schedule(state_, "c", 1));
  // The pass returns how many ms the scheduler may wait before the next job is due, here 1 for
  // "c".
  EXPECT_EQ(scheduler_pass(state_), 1u);  // c is due 1 ms later
  EXPECT_EQ(job("c").state, JobState::kScheduled);

  auto started = drain();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].job, "a");
  EXPECT_EQ(started[1].job, "b");
  EXPECT_EQ(started[2].job, "d");
  EXPECT_EQ(started[0].detail, started_detail(1));
  // Tokens come from one counter shared by all jobs and are handed out in start order, so "c",
  // started last, gets 4 further down.
  EXPECT_EQ(job("a").run_token, 1u);
  EXPECT_EQ(job("b").run_token, 2u);
  EXPECT_EQ(job("d").run_token, 3u);
  // Host jobs wait in a queue of their own and are claimed in start order. The native "b" is not
  // among them and is taken from the run queue instead.
  auto first = try_claim_host_job(state_);
  auto second = try_claim_host_job(state_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->job, "a");
  EXPECT_EQ(second->job, "d");
  EXPECT_FALSE(first->resumed);
  EXPECT_EQ(first->resume_processed, 0);
  EXPECT_FALSE(first->resume_cursor || first->resume_total);
  EXPECT_FALSE(try_claim_host_job(state_));
  EXPECT_EQ(take_run()->job, "b");

  // Scheduling a running job changes nothing; a pass never starts it again.
  ASSERT_OK(schedule(state_, "b", 0));
  // Still 1, because "c" alone is waiting; the request for the running "b" has added no due time.
  EXPECT_EQ(scheduler_pass(state_), 1u);
  EXPECT_EQ(job("b").run_token, 2u);

  clock_->advance(std::chrono::milliseconds(1));
  // With nothing left to wait for, the pass returns its upper limit.
  EXPECT_EQ(scheduler_pass(state_), kSchedulerMaxWaitMs);
  EXPECT_EQ(job("c").run_token, 4u);
  EXPECT_EQ(job("c").state, JobState::kRunning);
}

// The n-th failure in a row waits 2000 * 2^(n-1) ms, at most 300000. The eighth gives 256000; the
// ninth would give 512000 and is held at 300000. From the third failure on the job is latched,
// which marks it but does not stop the retries.
TEST_F(JobScheduleTest, RetriesBackOffAndLatch) {
  register_job(state_, spec("flaky"), body([](const NativeJobContext&) {
                 return RunOutcome::failed("boom");
               }));
  ASSERT_OK(schedule(state_, "flaky", 0));
  const uint64_t delays[] = {2000,   4000,   8000,   16000, 32000,
                             64000, 128000, 256000, 300000, 300000};
  uint32_t failures = 0;
  for (uint64_t delay : delays) {
    scheduler_pass(state_);
    auto run = take_run();
    ASSERT_TRUE(run);
    // The outcome is passed in directly; the registered body is not called.
    finish_run(state_, "flaky", run->run_token, RunOutcome::failed("boom"));
    ++failures;
    auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, JobEventKind::kStarted);
    EXPECT_EQ(events[1].kind, JobEventKind::kFailed);
    EXPECT_EQ(events[2].detail, retry_armed_detail(delay, failures));
    EXPECT_EQ(events[2].detail.ends_with(" — LATCHED"), failures >= 3);
    auto status = testing::status_of(state_, "flaky");
    EXPECT_EQ(status.state, JobState::kFailed);
    EXPECT_EQ(status.next_run_in_ms, delay);
    EXPECT_EQ(status.latched, failures >= 3);
    EXPECT_EQ(status.error, "boom");
    // Tests both sides of the due time: a pass 1 ms early must start nothing, and the pass at the
    // top of the next round, 1 ms later, must find the run.
    clock_->advance(std::chrono::milliseconds(delay - 1));
    scheduler_pass(state_);
    EXPECT_FALSE(take_run()) << "started before its retry delay";
    clock_->advance(std::chrono::milliseconds(1));
  }
  // A success resets the count; the next failure waits 2000 ms again.
  scheduler_pass(state_);
  finish_run(state_, "flaky", take_run()->run_token, RunOutcome::success());
  EXPECT_EQ(job("flaky").consecutive_failures, 0u);
  EXPECT_FALSE(job("flaky").error);
  // The job has no interval, so after a success it would not run again without being scheduled.
  ASSERT_OK(schedule(state_, "flaky", 0));
  scheduler_pass(state_);
  finish_run(state_, "flaky", take_run()->run_token, RunOutcome::failed("x"));
  EXPECT_EQ(*job("flaky").next_run_at - now(), 2000u);
}

// Each job is finished while a rerun is pending, one with a failure and one with a success. Both
// arm their usual next run first and the rerun after it.
TEST_F(JobScheduleTest, RerunRequestedDuringARun) {
  register_native("flaky");
  register_native("ticker", false, 60000);
  for (const char* name : {"flaky", "ticker"}) {
    ASSERT_OK(schedule(state_, name, 0));
    scheduler_pass(state_);
    auto run = take_run();
    ASSERT_OK(request_rerun(state_, name));
    ASSERT_OK(request_rerun(state_, name));  // several requests, one rerun
    // Becomes the run time reported in the completion detail, and makes "now" at the finish differ
    // from the start time.
    clock_->advance(std::chrono::milliseconds(1234));
    const bool fail = std::string(name) == "flaky";
    // Drops the start event so that the three events below all come from the finish.
    drain();
    finish_run(state_, name, run->run_token,
               fail ? RunOutcome::failed("moved") : RunOutcome::success());
    // A stale second finish changes nothing.
    finish_run(state_, name, run->run_token, RunOutcome::success());
    auto events = drain();
    ASSERT_EQ(events.size(), 3u) << name;
    EXPECT_EQ(events[0].kind,
              fail ? JobEventKind::kFailed : JobEventKind::kComplete);
    EXPECT_EQ(events[1].kind, fail ? JobEventKind::kRetryArmed
                                   : JobEventKind::kIntervalArmed);
    EXPECT_EQ(events[2].kind, JobEventKind::kRerunArmed);
    EXPECT_EQ(events[2].detail, kRerunArmedDetail);
    if (!fail) {
      EXPECT_EQ(events[0].detail, complete_detail(1234, 0, std::nullopt, 1));
    }
    // The rerun overrides what was just armed: now instead of now + 2000 for "flaky" and now +
    // 60000 for "ticker".
    EXPECT_EQ(job(name).next_run_at, now());  // not the retry or interval
    scheduler_pass(state_);
    auto again = take_run();
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(job(name).attempt, 2u);
    finish_run(state_, name, again->run_token, RunOutcome::success());
    // The request is used up by the one rerun; a flag left set would make the job run again after
    // every finish.
    EXPECT_FALSE(job(name).rerun_requested);
  }
}

// Sets up one job for each stage a job can be in when abort arrives: waiting in either queue,
// already taken by a worker or a host, scheduled for later, idle, or failed with a retry armed.
TEST_F(JobScheduleTest, AbortCancelsWhatIsQueuedOrScheduled) {
  register_native("queued");
  register_job(state_, spec("claim"), nullptr);
  register_native("taken");
  register_native("later");
  register_native("idle");
  register_native("retrying");
  register_job(state_, spec("claimed"), nullptr);
  // These two are started and then removed from their queues below, so that abort finds them
  // running. "queued" and "claim" are started afterwards and left where they are.
  for (const char* name : {"taken", "claimed"}) ASSERT_OK(schedule(state_, name, 0));
  scheduler_pass(state_);
  auto taken = take_run();
  auto claimed = try_claim_host_job(state_);
  ASSERT_TRUE(taken && claimed);
  for (const char* name : {"queued", "claim"}) ASSERT_OK(schedule(state_, name, 0));
  scheduler_pass(state_);
  // Kept for a late finish after the abort, when the claim can no longer be obtained from the
  // queue.
  const uint64_t claim_token = job("claim").run_token;
  ASSERT_OK(schedule(state_, "later", 3600000));
  // Put into the state a failed run leaves behind, without going through a run.
  job("retrying").state = JobState::kFailed;
  job("retrying").next_run_at = now() + 2000;
  drain();

  abort(state_);
  abort(state_);  // the second call cancels nothing
  const struct {
    const char* name;
    JobState state;
  } table[] = {{"queued", JobState::kCancelled}, {"claim", JobState::kCancelled},
               {"taken", JobState::kRunning},    {"claimed", JobState::kRunning},
               {"later", JobState::kCancelled},  {"idle", JobState::kIdle},
               {"retrying", JobState::kFailed}};
  for (const auto& c : table) EXPECT_EQ(job(c.name).state, c.state) << c.name;
  auto events = drain();
  // Only runs waiting in a queue get a cancelled event. "later" is cancelled too but had not
  // started, so only its state shows it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].job, "queued");
  EXPECT_EQ(events[1].job, "claim");
  EXPECT_EQ(events[0].kind, JobEventKind::kCancelled);
  EXPECT_EQ(events[0].detail, kCancelledDetail);
  EXPECT_FALSE(job("later").next_run_at);
  EXPECT_FALSE(try_claim_host_job(state_));
  EXPECT_FALSE(take_run());
  // The token was valid until the abort. The job is no longer running, so the finish must not turn
  // cancelled into done.
  host_finish(state_, "claim", static_cast<double>(claim_token),
              RunOutcome::success());
  EXPECT_EQ(job("claim").state, JobState::kCancelled);

  // Runs already taken end normally and arm nothing.
  finish_run(state_, "taken", taken->run_token, RunOutcome::failed("late"));
  host_finish(state_, "claimed", static_cast<double>(claimed->run_token),
              RunOutcome::success());
  EXPECT_EQ(kinds(), (std::vector<JobEventKind>{JobEventKind::kFailed,
                                                JobEventKind::kComplete}));
  // A failure would normally arm a retry 2000 ms ahead; once the runtime is closing it must not.
  EXPECT_FALSE(job("taken").next_run_at);
  EXPECT_FALSE(job("claimed").next_run_at);

  // An armed retry that comes due is cleared, and nothing starts.
  clock_->advance(std::chrono::milliseconds(2000));
  scheduler_pass(state_);
  // Abort left the armed retry alone, so it is the pass that drops it when it comes due. The
  // failed state stays, and the due time is gone, so later passes do not meet it again.
  EXPECT_EQ(job("retrying").state, JobState::kFailed);
  EXPECT_FALSE(job("retrying").next_run_at);
  EXPECT_TRUE(drain().empty());
}

// Follows one marker through a start, checkpoints, a failure, a resumed run and a success,
// comparing the file on disk with the job in memory wherever the two may differ.
TEST_F(JobScheduleTest, HostRunsCheckpointAndResumeFromTheirMarker) {
  register_job(state_, spec("scan", /*marker_backed=*/true), nullptr);
  ASSERT_OK(schedule(state_, "scan", 0));
  scheduler_pass(state_);
  auto claim = try_claim_host_job(state_);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->attempt, 1u);
  // The host functions take the run token as a double, unlike finish_run.
  const double token = static_cast<double>(claim->run_token);
  // Reads the file afresh on every call, so the checks see what was really written and not the
  // job's fields.
  auto on_disk = [&] {
    return read_marker(state_.fs, state_.marker_dir, "scan");
  };
  ASSERT_TRUE(on_disk().is_ok());
  EXPECT_EQ(on_disk()->state, MarkerState::kRunning);
  EXPECT_EQ(on_disk()->started_at, marker_timestamp(now()));

  // Checkpoints are at least 2000 ms apart, counted from the start marker. At 1999 ms the report
  // changes only the fields in memory; 1 ms later the next one is written.
  clock_->advance(std::chrono::milliseconds(1999));
  host_progress(state_, "scan", token, std::string("k12"), 12.0, 40.0, false);
  EXPECT_EQ(on_disk()->processed, 0);  // too soon for a checkpoint
  host_progress(state_, "scan", token, std::nullopt, std::nullopt, std::nullopt,
                false);
  EXPECT_EQ(job("scan").cursor, "k12");  // an absent cursor keeps the old one
  clock_->advance(std::chrono::milliseconds(1));
  // Brings no values of its own, yet triggers the write, which stores what the job already holds:
  // 12 units at k12.
  host_progress(state_, "scan", token, std::nullopt, std::nullopt, std::nullopt,
                false);
  EXPECT_EQ(on_disk()->processed, 12);
  EXPECT_EQ(on_disk()->cursor, "k12");
  EXPECT_EQ(on_disk()->updated_at, marker_timestamp(now()));
  // The clock has not moved since the last checkpoint, so without the final true this report would
  // not be written.
  host_progress(state_, "scan", token, std::nullopt, 13.0, std::nullopt, true);
  EXPECT_EQ(on_disk()->processed, 13);  // forced

  host_finish(state_, "scan", token, RunOutcome::failed("disk gone"));
  EXPECT_EQ(on_disk()->state, MarkerState::kFailed);
  EXPECT_EQ(on_disk()->last_error, "disk gone");

  // A report with the ended run's token still updates, but writes nothing.
  host_progress(state_, "scan", token, std::nullopt, 14.0, std::nullopt, true);
  EXPECT_EQ(job("scan").processed, 14);
  EXPECT_EQ(on_disk()->processed, 13);

  drain();
  // Exactly the retry delay after a first failure, so this pass starts the second attempt without
  // a call to schedule.
  clock_->advance(std::chrono::milliseconds(2000));
  scheduler_pass(state_);
  auto resumed = try_claim_host_job(state_);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->attempt, 2u);
  EXPECT_EQ(resumed->resume_cursor, "k12");
  // 13 is the marker's figure, while the job in memory had reached 14. A resumed run starts from
  // what is on disk, which is also what a restarted process would find.
  EXPECT_EQ(resumed->resume_processed, 13);
  EXPECT_EQ(resumed->resume_total, 40.0);
  auto events = drain();
  // A resumed start records this event in place of the usual started one, not in addition to it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, JobEventKind::kResumed);
  EXPECT_EQ(events[0].detail, resumed_detail(2, 13, 40.0));

  host_finish(state_, "scan", static_cast<double>(resumed->run_token),
              RunOutcome::success());
  EXPECT_EQ(on_disk()->state, MarkerState::kDone);  // a done marker stays
  ASSERT_OK(schedule(state_, "scan", 0));
  scheduler_pass(state_);
  auto fresh = try_claim_host_job(state_);
  // The done marker is still there but is not resumed from, so a later run does not begin at the
  // end of the last one.
  EXPECT_FALSE(fresh->resumed);  // attempt + 1 without resuming
  EXPECT_EQ(fresh->attempt, 3u);
}

// A job that is not marker-backed has no file while all goes well. A failure writes one, and the
// next success clears it away.
TEST_F(JobScheduleTest, MarkersOfJobsThatAreNotMarkerBacked) {
  register_native("sweep");
  ASSERT_OK(schedule(state_, "sweep", 0));
  scheduler_pass(state_);
  const std::string gz = state_.marker_dir + "/sweep.json.gz";
  EXPECT_FALSE(std::filesystem::exists(gz));  // no start marker
  finish_run(state_, "sweep", take_run()->run_token, RunOutcome::failed("x"));
  auto failed = read_marker(state_.fs, state_.marker_dir, "sweep");
  ASSERT_TRUE(failed.is_ok());
  EXPECT_EQ(failed->state, MarkerState::kFailed);
  // Its next success removes the marker and a legacy file beside it.
  std::filesystem::copy_file(gz, state_.marker_dir + "/sweep.json");
  clock_->advance(std::chrono::milliseconds(2000));
  scheduler_pass(state_);
  finish_run(state_, "sweep", take_run()->run_token, RunOutcome::success());
  // Checks the whole directory, so a leftover temporary would fail the test as well.
  EXPECT_TRUE(std::filesystem::is_empty(state_.marker_dir));
}

// Each text is unusable for a different reason: another job's name, an unknown format number, no
// JSON at all. The run must start as if no marker existed.
TEST_F(JobScheduleTest, UnusableMarkersStartFromTheBeginning) {
  register_native("mine", /*marker_backed=*/true);
  // Nothing has written a marker yet, and std::ofstream would not create the directory.
  std::filesystem::create_directories(state_.marker_dir);
  // The first two carry attempt 7 and 2 processed units. Had either been used, the checks below
  // would see attempt 8 or progress 2 instead of 1 and 0.
  const std::string bad[] = {
      R"({"_fmt":1,"job":"theirs","startedAt":"a","updatedAt":"b","attempt":7,"processed":2,"state":"running"})",
      R"({"_fmt":2,"job":"mine","startedAt":"a","updatedAt":"b","attempt":7,"processed":2,"state":"running"})",
      "not json",
  };
  for (const std::string& text : bad) {
    // The previous round succeeded and, as the job is marker-backed, left a done marker in the
    // compressed form. It has to go so that the legacy file is the only marker the next start can
    // find.
    std::filesystem::remove(state_.marker_dir + "/mine.json.gz");
    std::ofstream(state_.marker_dir + "/mine.json") << text;
    ASSERT_OK(schedule(state_, "mine", 0));
    scheduler_pass(state_);
    // Stays 1 in all three rounds although the same job has run before: with an unusable marker
    // the count starts again and is not carried on from memory.
    EXPECT_EQ(job("mine").attempt, 1u) << text;
    EXPECT_FALSE(job("mine").resumed);
    EXPECT_EQ(job("mine").processed, 0);
    finish_run(state_, "mine", take_run()->run_token, RunOutcome::success());
  }
}

}  // namespace job_schedule_test
}  // namespace
}  // namespace tavrin::job_runtime

namespace tavrin::job_runtime {
namespace {
namespace job_schedule_test {

// An abort racing the scheduler's pass that starts a run: once abort
// returns, the run is either cancelled or was never started; it is never
// left running with its claim queued behind the abort.
TEST(JobAbortRace, ARunStartedDuringAnAbortIsCancelledByIt) {
  // The outcome depends on thread timing, so a single round proves little. Each round has its own
  // directory and state, because an aborted state cannot schedule again.
  for (int round = 0; round < 200; ++round) {
    tavrin::testing::TempDir dir;
    JobRuntimeState state(dir.path() + "/_qel_open/jobs",
                          durable::posix_file_system(),
                          std::make_shared<ManualClock>());
    // Being marker-backed gives the pass a file to write while it starts the run, which widens the
    // time in which abort can cut in.
    register_job(state, spec("host", true), nullptr);  // writes a marker
    ASSERT_OK(schedule(state, "host", 0));
    std::thread pass([&] { scheduler_pass(state); });
    // Abort as soon as the run shows as started, as a host would.
    while (testing::status_of(state, "host").state != JobState::kRunning) {
    }
    abort(state);
    // Read before the pass is joined, since the rule has to hold as soon as abort returns and not
    // only once the scheduler has settled.
    const JobState after_abort = testing::status_of(state, "host").state;
    bool queued_after_abort;
    {
      // Held in a block of its own and released before the join. The pass may need the same mutex,
      // and joining it with the lock held could then deadlock.
      std::lock_guard lock(state.queues_mu);
      queued_after_abort = !state.claim_queue.empty();
    }
    // Comes before the assertions because a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    pass.join();
    ASSERT_NE(after_abort, JobState::kRunning) << "round " << round;
    ASSERT_FALSE(queued_after_abort) << "round " << round;
    // Looks once more after the pass has ended, to catch a claim it might have queued after the
    // first look.
    std::lock_guard lock(state.queues_mu);
    ASSERT_TRUE(state.claim_queue.empty()) << "round " << round;
  }
}

}  // namespace job_schedule_test
}  // namespace
}  // namespace tavrin::job_runtime
