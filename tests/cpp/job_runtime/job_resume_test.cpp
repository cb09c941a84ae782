// The resume pass after an open and the listing of orphan markers.
#include "job_runtime/job_resume.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "job_runtime/job_runs.h"
#include "job_runtime/job_schedule.h"
#include "job_runtime/marker_files.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_resume_test {

using testing::spec;

// Compared as the exact ending of every resumed detail in the table, so a change to the runtime's
// wording has to be made here too.
constexpr char kTail[] = " — the applied prefix is not redone";
constexpr char kDiscarded[] =
    " — DISCARDED; the job starts from the beginning instead of resuming";

// Runs the resume pass and the orphan listing on a bare runtime state with no scheduler or worker
// thread. A test puts marker files in place, registers jobs, calls the function and then reads job
// states and drained events, so nothing changes between a call and its checks.
class JobResumeTest : public ::testing::Test {
 protected:
  JobResumeTest()
      : clock_(std::make_shared<ManualClock>()),
        state_(dir_.path() + "/_qel_open/jobs", durable::posix_file_system(),
               clock_) {
    // std::ofstream does not create missing directories, so write_file depends on the directory
    // being here already.
    std::filesystem::create_directories(state_.marker_dir);
  }

  // The values feed the expected details: attempt 2, 500 of 1000 units and cursor k500. The two
  // timestamps differ so that a detail quoting the start time instead of the update time would not
  // match.
  JobMarker marker(const std::string& job, MarkerState s) {
    JobMarker m;
    m.job = job;
    m.started_at = "2026-01-02T03:04:05.006Z";
    m.updated_at = "2026-01-02T03:04:07.008Z";
    m.attempt = 2;
    m.processed = 500;
    m.total = 1000;
    m.cursor = "k500";
    m.state = s;
    return m;
  }
  // Writes through the runtime's own writer, which yields the compressed <job>.json.gz form.
  // write_file puts raw bytes under a name of the test's choosing, for legacy or damaged markers.
  void store(const JobMarker& m) {
    ASSERT_OK(store_marker(state_.fs, state_.marker_dir, m));
  }
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(state_.marker_dir + "/" + name) << text;
  }

  // Members are initialised in declaration order and state_ is built from both dir_ and clock_, so
  // it has to stay last.
  tavrin::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  JobRuntimeState state_;
};

TEST_F(JobResumeTest, MarkersDecideWhatIsResumed) {
  const std::string running_detail =
      std::string(
          "a durable progress marker from attempt 2 "
          "(2026-01-02T03:04:07.008Z) covers 500/1000 unit(s) at "
          "cursor k500") +
      kTail;
  // With no total the detail reads "500 unit(s)" instead of "500/1000 unit(s)", and with no cursor
  // the "at cursor" part is dropped. last_error stays unset too, which gives "no reason recorded".
  JobMarker failed_bare = marker("failed-bare", MarkerState::kFailed);
  failed_bare.total.reset();
  failed_bare.cursor.reset();
  JobMarker failed_why = marker("failed-why", MarkerState::kFailed);
  failed_why.last_error = "disk gone";

  const struct {
    const char* job;
    std::optional<JobMarker> marker;  // stored as the compressed marker
    const char* file_text;            // else written as a legacy file
    // An empty value means the pass records nothing for the job, as for a done marker and for no
    // marker at all.
    std::optional<JobEventKind> event;
    std::string detail;
    bool scheduled;
  } table[] = {
      {"running", marker("running", MarkerState::kRunning), nullptr,
       JobEventKind::kResumed, running_detail, true},
      {"failed-bare", failed_bare, nullptr, JobEventKind::kResumed,
       std::string("a durable progress marker from attempt 2 "
                   "(2026-01-02T03:04:07.008Z) covers 500 unit(s) after "
                   "failing with: no reason recorded") +
           kTail,
       true},
      {"failed-why", failed_why, nullptr, JobEventKind::kResumed,
       std::string("a durable progress marker from attempt 2 "
                   "(2026-01-02T03:04:07.008Z) covers 500/1000 unit(s) at "
                   "cursor k500 after failing with: disk gone") +
           kTail,
       true},
      {"done", marker("done", MarkerState::kDone), nullptr, std::nullopt, "",
       false},
      {"absent", std::nullopt, nullptr, std::nullopt, "", false},
      {"garbage", std::nullopt, "not json", JobEventKind::kMarkerDiscarded, "",
       false},
      {"future", std::nullopt,
       R"({"_fmt":2,"job":"future","startedAt":"a","updatedAt":"b","attempt":1,"processed":0,"state":"running"})",
       JobEventKind::kMarkerDiscarded,
       std::string("marker _fmt=2, this build reads 1") + kDiscarded, false},
      {"renamed", std::nullopt,
       R"({"_fmt":1,"job":"other","startedAt":"a","updatedAt":"b","attempt":1,"processed":0,"state":"running"})",
       JobEventKind::kMarkerDiscarded,
       std::string("marker names job 'other'") + kDiscarded, false},
  };
  // Filled in table order, which is also registration order, and the pass has to return the names
  // in that order: running, failed-bare, failed-why.
  std::vector<std::string> expected;
  for (const auto& c : table) {
    // Host jobs and native jobs, marker-backed or not, are all looked at.
    register_job(state_, spec(c.job), nullptr);
    if (c.marker) store(*c.marker);
    if (c.file_text) write_file(std::string(c.job) + ".json", c.file_text);
    if (c.scheduled) expected.push_back(c.job);
  }
  EXPECT_EQ(resume_incomplete(state_), expected);

  std::vector<JobEvent> events = state_.events.drain();
  // Walks the events beside the rows. Rows that expect no event do not advance it, so the
  // "garbage" row is matched with the fourth event although it is the sixth row.
  size_t next = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(c.job);
    // A discarded marker does not get its job scheduled: the job stays idle, just like one without
    // a marker.
    const JobState state = c.scheduled ? JobState::kScheduled : JobState::kIdle;
    EXPECT_EQ(state_.jobs.at(c.job).state, state);
    if (!c.event) continue;
    // Ends the test before the next statement could index past the drained events.
    ASSERT_LT(next, events.size());
    const JobEvent& e = events[next++];
    EXPECT_EQ(e.job, c.job);
    EXPECT_EQ(e.kind, *c.event);
    EXPECT_EQ(e.processed, 0);  // recorded without the job's progress
    EXPECT_EQ(e.attempt, 0u);
    // c.job is a const char*, so one side has to be a std::string for the text to be compared and
    // not the pointers. Only this row checks the two ends alone, because the middle is the
    // parser's own message.
    if (c.job == std::string("garbage")) {
      EXPECT_TRUE(e.detail.starts_with("marker unparseable: ")) << e.detail;
      EXPECT_TRUE(e.detail.ends_with(kDiscarded)) << e.detail;
    } else {
      EXPECT_EQ(e.detail, c.detail);
    }
  }
  // Catches surplus events, which the loop above would not notice.
  EXPECT_EQ(next, events.size());
  // The pass never touches the files.
  EXPECT_TRUE(std::filesystem::exists(state_.marker_dir + "/garbage.json"));
  EXPECT_TRUE(std::filesystem::exists(state_.marker_dir + "/done.json.gz"));
}

// After an abort the marker is still reported as resumable, but the job stays idle and its name is
// missing from the returned list.
TEST_F(JobResumeTest, AClosingRuntimeReportsButSchedulesNothing) {
  register_job(state_, spec("running"), nullptr);
  store(marker("running", MarkerState::kRunning));
  abort(state_);
  // Empties the log so that the single event counted below can only come from the resume pass.
  state_.events.drain();
  EXPECT_TRUE(resume_incomplete(state_).empty());
  auto events = state_.events.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, JobEventKind::kResumed);
  EXPECT_EQ(state_.jobs.at("running").state, JobState::kIdle);
}

TEST_F(JobResumeTest, ARunningJobIsReportedAndLeftRunning) {
  register_job(state_, spec("scan", /*marker_backed=*/true), nullptr);
  ASSERT_OK(schedule(state_, "scan", 0));
  scheduler_pass(state_);  // writes the start marker, which says running
  // A new start would issue a new token, so an unchanged token shows that the run in progress was
  // not replaced. The state alone could not tell, since it would be running in both cases.
  const uint64_t token = state_.jobs.at("scan").run_token;
  // The name is returned although nothing is scheduled: the marker on disk says running, and here
  // it belongs to the live run.
  EXPECT_EQ(resume_incomplete(state_), std::vector<std::string>{"scan"});
  EXPECT_EQ(state_.jobs.at("scan").state, JobState::kRunning);
  EXPECT_EQ(state_.jobs.at("scan").run_token, token);
}

TEST_F(JobResumeTest, OrphanMarkers) {
  EXPECT_TRUE(orphan_markers(state_).empty());  // nothing listed yet
  std::filesystem::remove_all(state_.marker_dir);
  EXPECT_TRUE(orphan_markers(state_).empty());  // no directory at all
  std::filesystem::create_directories(state_.marker_dir);

  register_job(state_, spec("mine"), nullptr);
  // Only names ending in .json or .json.gz count. "gone" has both forms and is listed once,
  // ".json" yields the empty name, and "json", notes.txt and the temporary are passed over. Both
  // files of the registered "mine" are left out.
  for (const char* name : {"mine.json.gz", "mine.json", "gone.json.gz",
                           "gone.json", "gone.json.gz.tmp.4242", "notes.txt",
                           "json", ".json", "b.json", "a-b.json.gz", "a.json"})
    write_file(name, "x");
  // The byte 0xff is not valid UTF-8. It comes back as the replacement character U+FFFD, the bytes
  // EF BF BD, so the listed name differs from the one on disk.
  write_file("bad\xff.json.gz", "x");
  // A directory with a marker's name is listed as well; the name decides, not the file type.
  std::filesystem::create_directory(state_.marker_dir + "/dir.json");
  const std::vector<std::string> expected = {
      "", "a", "a-b", "b", "bad\xEF\xBF\xBD", "dir", "gone"};
  EXPECT_EQ(orphan_markers(state_), expected);
  // Nothing was removed.
  EXPECT_TRUE(std::filesystem::exists(state_.marker_dir + "/gone.json.gz"));
  // Registering a job takes its markers off the list at once, so "dir" becomes the last entry.
  register_job(state_, spec("gone"), nullptr);
  EXPECT_EQ(orphan_markers(state_).back(), "dir");
}

// A writer killed between creating its temporary marker and renaming it
// leaves the temporary; the resume pass after the next open removes those of
// ended processes and leaves this process's and running ones' alone.
TEST_F(JobResumeTest, TemporariesOfEndedWritersGoAtResume) {
  // Yields the id of a process that has certainly ended. The child leaves through _exit so that it
  // neither runs the parent's exit handlers nor flushes its copied buffers. The waitpid below
  // matters as well: until it is reaped, an ended child still occupies its process id.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string ended = std::to_string(child);
  const std::string own = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  // The suffix after ".tmp." is the writer's process id. "12x" and the empty suffix are not ids,
  // so those two files have to survive.
  for (const std::string& name :
       {"scan.json.gz.tmp." + ended, "index.json.gz.tmp." + ended,
        "scan.json.gz.tmp." + own, "scan.json.gz.tmp." + running,
        std::string("scan.json.gz.tmp.12x"), std::string("scan.json.gz.tmp.")})
    write_file(name, "partial");
  // No job is registered, so nothing is resumed; the clean-up does not depend on registrations.
  EXPECT_TRUE(resume_incomplete(state_).empty());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(state_.marker_dir))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {
      "scan.json.gz.tmp.", "scan.json.gz.tmp." + own,
      "scan.json.gz.tmp." + running, "scan.json.gz.tmp.12x"};
  // Where the names with process ids sort depends on the ids, so the expectation is sorted at run
  // time as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace job_resume_test
}  // namespace
}  // namespace tavrin::job_runtime
