/*
 * Compares the job runtime's number conversions and report sentences with literal results, then
 * checks the queue that carries its events. The conversions are tested through tables that include
 * edge inputs such as NaN, infinity and the largest integers. Detail sentences are matched whole,
 * so a changed dash or full stop fails a test. The queue test is the one that depends on call
 * order: which events survive and how often the notifier runs follow from the sequence of pushes.
 */
#include "job_runtime/job_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "job_runtime/job_event_queue.h"
#include "job_runtime/job_runs.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_vocabulary_test {

// Unit counts print in plain decimal without an exponent, even for 1e21 and 1e-7, and with enough
// digits to tell 0.1 + 0.2 from 0.3.
TEST(JobVocabulary, NumbersInTexts) {
  const struct {
    double units;
    const char* text;
  } units[] = {{500, "500"},         {2.5, "2.5"},
               {0, "0"},             {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"},  {0.1 + 0.2, "0.30000000000000004"},
               {std::nan(""), "NaN"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : units) EXPECT_EQ(units_text(c.units), c.text);

  // Milliseconds round half up to one decimal: 49 gives 0.0, 50 gives 0.1 and 1250 gives 1.3. For
  // UINT64_MAX, adding 50 before dividing would wrap to 49 and print 0.0, so the last row guards
  // against that shortcut.
  const struct {
    uint64_t ms;
    const char* text;
  } seconds[] = {{0, "0.0"},     {49, "0.0"},    {50, "0.1"},
                 {1234, "1.2"},  {1250, "1.3"},  {1999, "2.0"},
                 {60000, "60.0"}, {UINT64_MAX, "18446744073709551.6"}};
  for (const auto& c : seconds) EXPECT_EQ(seconds_text(c.ms), c.text) << c.ms;
}

TEST(JobVocabulary, DetailTexts) {
  EXPECT_EQ(complete_detail(1234, 500, 500.0, 1),
            "COMPLETE in 1.2s — 500/500 unit(s) over 1 attempt(s); the doors "
            "were never held");
  // Without a known total the text shows the count alone, "7" rather than "7/total".
  EXPECT_EQ(complete_detail(0, 7, std::nullopt, 2),
            "COMPLETE in 0.0s — 7 unit(s) over 2 attempt(s); the doors were "
            "never held");
  EXPECT_EQ(failed_detail(2500, 3.5, "disk gone"),
            "FAILED after 2.5s at 3.5 unit(s): disk gone. Its progress marker "
            "STANDS, so the next open resumes from where it stopped rather "
            "than redoing the work");
  EXPECT_EQ(resumed_detail(3, 12, 40.0),
            "RESUMED behind the doors (attempt 3) at 12/40 unit(s) — reads and "
            "writes are served throughout");
  EXPECT_EQ(started_detail(1),
            "started behind the doors (attempt 1) — reads and writes are "
            "served throughout");
  EXPECT_EQ(interval_armed_detail(60000), "next tick in 60000 ms");
  EXPECT_EQ(resume_found_detail(2, "2023-11-14T22:13:20.123Z", 500, 1000.0,
                                std::string("k42"), std::nullopt),
            "a durable progress marker from attempt 2 "
            "(2023-11-14T22:13:20.123Z) covers 500/1000 unit(s) at cursor k42 "
            "— the applied prefix is not redone");
  // The outer optional says whether the marker records a failure, the inner one whether a reason
  // came with it. Here the outer is set and the inner empty, hence "no reason recorded"; the plain
  // std::nullopt in the previous case leaves the failure clause out.
  EXPECT_EQ(resume_found_detail(2, "T", 5, std::nullopt, std::nullopt,
                                std::optional<std::optional<std::string>>(
                                    std::optional<std::string>())),
            "a durable progress marker from attempt 2 (T) covers 5 unit(s) "
            "after failing with: no reason recorded — the applied prefix is "
            "not redone");
  EXPECT_EQ(marker_discarded_detail("marker _fmt=2, this build reads 1"),
            "marker _fmt=2, this build reads 1 — DISCARDED; the job starts "
            "from the beginning instead of resuming");
  EXPECT_TRUE(is_fault(JobEventKind::kFailed));
  EXPECT_TRUE(is_fault(JobEventKind::kMarkerWriteFailed));
  // A cancelled job is not a fault, whereas a marker that could not be written is one.
  EXPECT_FALSE(is_fault(JobEventKind::kCancelled));
  EXPECT_EQ(job_event_kind_text(JobEventKind::kMarkerDiscarded),
            "marker-discarded");
  EXPECT_EQ(job_state_text(JobState::kCancelled), "cancelled");
}

// The delay starts at 2000 ms and doubles with each further failure up to 300000: the eighth gives
// 256000, and the ninth would give 512000 but is capped. The latch appears from the third failure
// on and does not stop the delay from growing. UINT32_MAX checks that a huge count still lands on
// the cap, where a plain shift by failures - 1 would exceed the integer's width.
TEST(JobVocabulary, RetryDelaysAndLatch) {
  const struct {
    uint32_t failures;
    uint64_t delay;
    bool latched;
  } table[] = {{1, 2000, false},     {2, 4000, false},   {3, 8000, true},
               {4, 16000, true},     {5, 32000, true},   {6, 64000, true},
               {7, 128000, true},    {8, 256000, true},  {9, 300000, true},
               {30, 300000, true},   {UINT32_MAX, 300000, true}};
  for (const auto& c : table) {
    EXPECT_EQ(retry_delay_ms(c.failures), c.delay) << c.failures;
    const std::string text = retry_armed_detail(c.delay, c.failures);
    EXPECT_EQ(text, "retry armed in " + std::to_string(c.delay) + " ms after " +
                        std::to_string(c.failures) + " consecutive failure(s)" +
                        (c.latched ? " — LATCHED" : ""));
  }
}

// Fractions are cut off, negative and NaN input becomes 0, and values from 2^64 up stop at
// UINT64_MAX. The limits matter because C++ leaves converting an out-of-range double to an integer
// undefined.
TEST(JobVocabulary, RunTokensFromNumbers) {
  const struct {
    double in;
    uint64_t out;
  } table[] = {{0, 0},
               {7.9, 7},
               {-1, 0},
               {std::nan(""), 0},
               {9007199254740991.0, 9007199254740991ull},
               {18446744073709551616.0, UINT64_MAX},
               {std::numeric_limits<double>::infinity(), UINT64_MAX}};
  for (const auto& c : table) EXPECT_EQ(run_token_from_f64(c.in), c.out) << c.in;
}

TEST(JobEventQueue, KeepsTheNewest4096AndNotifiesEachPush) {
  // The clock stands at 5 s, and the test never sets at_ms itself, so the 5000 checked below is
  // the queue's own stamp.
  auto clock = std::make_shared<ManualClock>(WallTime{5, 0});
  JobEventQueue queue(clock);
  JobEvent e;
  e.job = "j";
  queue.push(e);  // no notifier installed: queued, nothing called
  int calls = 0;
  // The notifier captures calls by reference, so that counter has to outlive the pushes that
  // follow.
  queue.set_notifier(std::make_shared<const JobNotifier>([&] { ++calls; }));
  for (int i = 1; i <= 4096; ++i) {
    e.attempt = static_cast<uint32_t>(i);
    queue.push(e);
  }
  EXPECT_EQ(calls, 4096);
  // A quiet push is queued but does not call the notifier. It makes 1 + 4096 + 1 = 4098 events,
  // two over the limit, which is why the oldest one left has attempt 2 and not 1.
  queue.push_quiet(e);
  EXPECT_EQ(calls, 4096);
  auto drained = queue.drain();
  ASSERT_EQ(drained.size(), 4096u);
  EXPECT_EQ(drained.front().attempt, 2u);  // event 0 and 1 were dropped
  EXPECT_EQ(drained.back().attempt, 4096u);
  EXPECT_EQ(drained.front().at_ms, 5000u);
  EXPECT_TRUE(queue.drain().empty());
}

}  // namespace job_vocabulary_test
}  // namespace
}  // namespace tavrin::job_runtime
