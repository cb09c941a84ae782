/*
 * Checks how LsmEngine holds writers back once memtable bytes plus reserved bytes pass a set share
 * of the allowed budget. The tests build a Rig, an in-memory engine on a manual clock, and write
 * any setup postings before setting the budget. An admit() that may block runs on a PendingAdmit
 * thread, while the test thread watches the waiter count and then makes room by dropping a permit,
 * flushing or advancing the clock. The expected figures rest on a reservation of 64 bytes per
 * entry, given back when the permit is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "metadata_index/lsm/lsm_engine.h"
#include "test_util.h"

namespace tavrin::metadata_index::lsm {
namespace {
namespace lsm_admission_test {

using namespace std::chrono_literals;

// Polls `done` for up to 5 s of real time.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, since the condition may have turned true during the final sleep.
  return done();
}

// admit(n) on its own thread; the permit is held until release().
class PendingAdmit {
 public:
  PendingAdmit(LsmEngine& engine, uint64_t entries)
      : thread_([this, &engine, entries] {
          LsmEngine::Permit permit = engine.admit(entries);
          // The size is stored before the flag, so a test that has seen admitted() return true
          // reads the final bytes().
          bytes_ = permit.bytes();
          admitted_ = true;
          while (!release_) std::this_thread::sleep_for(100us);
        }) {}
  // Joining waits for admit() itself to return, so a test must make room first or it hangs here.
  // Afterwards the permit is gone, and its reservation with it.
  ~PendingAdmit() {
    release_ = true;
    thread_.join();
  }
  bool admitted() const { return admitted_; }
  uint64_t bytes() const { return bytes_; }
  void release() { release_ = true; }

 private:
  std::atomic<bool> admitted_{false}, release_{false};
  std::atomic<uint64_t> bytes_{0};
  // Declared last because members are initialised in order and the new thread uses the atomics
  // above at once.
  std::thread thread_;
};

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<LsmEngine> engine;
  explicit Rig(double ratio) {
    LsmEngineConfig config;
    config.admission_threshold_ratio = ratio;
    // The engine shares this clock, so advance() moves the time its stall limit is measured by.
    engine = LsmEngine::create(config, {nullptr, clock});
  }
};

// True when admit(entries) returned at once, false when it began to wait.
bool admitted_at_once(LsmEngine& engine, PendingAdmit& pending) {
  // Waits for either outcome, because a false admitted() alone could mean the thread has not
  // reached admit() yet. The engine must have no other waiter, or the count would mislead.
  EXPECT_TRUE(eventually(
      [&] { return pending.admitted() || engine.admission_waiters() > 0; }));
  return pending.admitted();
}

// The threshold is the allowed bytes times the ratio. With 1000 and 0.85 it is 850, so a held
// permit of 100 entries (6400 bytes) keeps the next writer out. With 100000 it is 85000, and 6400
// + 640 = 7040 fits. With no memtable bytes and no reservations a batch enters even past the
// threshold, as 6400 against 850 shows.
TEST(LsmAdmission, WhoWaits) {
  const uint64_t none = LsmEngine::kNoLimit;
  const struct {
    const char* name;
    uint64_t allowed;
    double ratio;
    uint64_t memtable_postings;  // written before the budget is set
    uint64_t in_flight;          // entries of a permit held meanwhile
    uint64_t entries;
    bool at_once;
    uint64_t reserved_after;  // reserved bytes once admitted
  } cases[] = {
      {"no budget", none, 0.85, 3, 1000, 100, true, 0},
      {"alone fits whatever its size", 1000, 0.85, 0, 0, 100, true, 6400},
      {"over the threshold behind a writer", 1000, 0.85, 0, 100, 10, false, 0},
      {"under the threshold beside a writer", 100000, 0.85, 0, 100, 10, true,
       7040},
      {"ratio 0 with an empty memtable", 1000, 0.0, 0, 0, 1, true, 64},
      {"ratio 0 with postings waits", 1000, 0.0, 1, 0, 1, false, 0},
  };
  for (const auto& c : cases) {
    Rig s(c.ratio);
    for (uint64_t i = 0; i < c.memtable_postings; ++i)
      ASSERT_OK(s.engine->insert_one("f", "v", i));
    s.engine->set_allowed_bytes(c.allowed);
    std::optional<LsmEngine::Permit> held;
    // Taken on the test thread, so it must not block: the cases that hold a permit have either no
    // budget or an empty memtable.
    if (c.in_flight) held.emplace(s.engine->admit(c.in_flight));
    {
      PendingAdmit pending(*s.engine, c.entries);
      const bool at_once = admitted_at_once(*s.engine, pending);
      EXPECT_EQ(at_once, c.at_once) << c.name;
      if (at_once) {
        EXPECT_EQ(s.engine->reserved_bytes(), c.reserved_after) << c.name;
      }
      if (!at_once) {
        // A release (or a flush) lets it in.
        held.reset();
        // The ratio 0 case holds no permit to drop, so it is this flush, emptying the memtable,
        // that lets its writer in.
        ASSERT_OK(s.engine->flush());
        EXPECT_TRUE(eventually([&] { return pending.admitted(); })) << c.name;
      }
    }
    held.reset();
    EXPECT_EQ(s.engine->reserved_bytes(), 0u) << c.name;
  }
}

// The 36 memtable bytes exceed the threshold of 1 and nothing flushes, so only the stall limit can
// let the writer in.
TEST(LsmAdmission, StalledWriterProceedsAfterThirtySeconds) {
  Rig s(1.0);
  ASSERT_OK(s.engine->insert_one("f", "v", 1));  // 36 bytes
  s.engine->set_allowed_bytes(1);                 // threshold 1
  EXPECT_TRUE(s.engine->is_over_admission_threshold());
  ::testing::internal::CaptureStderr();
  {
    PendingAdmit pending(*s.engine, 2);
    ASSERT_FALSE(admitted_at_once(*s.engine, pending));
    s.clock->advance(30s);  // not more than 30 s yet
    // Real time, not engine time: it gives the waiting thread a chance to wake and be admitted too
    // early.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pending.admitted());
    s.clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pending.admitted(); }));
    EXPECT_EQ(pending.bytes(), 128u);
    EXPECT_EQ(s.engine->reserved_bytes(), 128u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[tavrin] LsmEngine admission stalled 30s with no flush progress "
            "(memtable=36B, reserved=0B, threshold=1B) — force-admitting one "
            "batch (128B) over budget to preserve liveness; if this recurs, no "
            "flusher is running (open-path replay state?)\n");
  EXPECT_EQ(s.engine->reserved_bytes(), 0u);
}

TEST(LsmAdmission, WakeupsCountedOnReleaseBudgetAndFlush) {
  Rig s(0.85);
  const uint64_t start = s.engine->admission_wakeups();
  { LsmEngine::Permit free = s.engine->admit(5); }  // no budget: no release
  EXPECT_EQ(s.engine->admission_wakeups(), start);
  // Setting a budget wakes once, and dropping the 320-byte permit (5 entries) below wakes once
  // more.
  s.engine->set_allowed_bytes(1 << 20);
  EXPECT_EQ(s.engine->admission_wakeups(), start + 1);
  { LsmEngine::Permit p = s.engine->admit(5); EXPECT_EQ(p.bytes(), 320u); }
  EXPECT_EQ(s.engine->admission_wakeups(), start + 2);
  ASSERT_OK(s.engine->flush());  // nothing to flush still wakes
  EXPECT_EQ(s.engine->admission_wakeups(), start + 3);
}

TEST(LsmAdmission, RefusedWriteReservesNothing) {
  Rig s(0.85);
  s.engine->set_allowed_bytes(1 << 20);
  // The id 2^33 does not fit in 32 bits and the batch is refused. A reservation left behind would
  // take room from later writers.
  const PostingRecord bad[] = {{"f", "v", 1ull << 33}};
  EXPECT_FALSE(s.engine->delete_batch(bad).is_ok());
  EXPECT_EQ(s.engine->reserved_bytes(), 0u);
  EXPECT_FALSE(s.engine->is_over_admission_threshold());
  // A budget of 0 makes the threshold 0, and zero bytes in use do not count as over it.
  s.engine->set_allowed_bytes(0);
  EXPECT_FALSE(s.engine->is_over_admission_threshold());  // empty engine
}

TEST(LsmAdmission, ManyWritersUnderABudgetAllLand) {
  Rig s(0.85);
  s.engine->set_allowed_bytes(64 * 1024);
  std::atomic<bool> stop{false};
  // A flusher that keeps the memtable under the budget.
  std::thread flusher([&] {
    while (!stop) {
      EXPECT_TRUE(s.engine->flush().is_ok());
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < 200; ++i) {
        const std::string field = "f" + std::to_string(w);
        const PostingRecord batch[] = {{field, "a", i}, {field, "b", i}};
        EXPECT_TRUE(s.engine->insert_batch(batch).is_ok());
      }
    });
  for (auto& t : writers) t.join();
  // The flusher stops only after the writers have joined: one waiting for room may need another
  // flush, and the manual clock never moves here to reach the stall limit.
  stop = true;
  flusher.join();
  EXPECT_EQ(s.engine->reserved_bytes(), 0u);
  // A batch takes one epoch however many rows it has: 4 writers with 200 batches each use 1 to
  // 800, so the next is 801.
  EXPECT_EQ(s.engine->next_epoch(), 801u);
}

}  // namespace lsm_admission_test
}  // namespace
}  // namespace tavrin::metadata_index::lsm
