// The verb-endpoints store's maintenance pass: the fold into a new base,
// writes made during the build, pin deferral at each point, backoff and
// latch, single flight, and the arena trim of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "durable/fault_file_system.h"
#include "durable/shadow_store/store_head.h"
#include "graph/verb_endpoints/verb_endpoints_compaction.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "graph/verb_endpoints/verb_endpoints_test_util.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_maintenance_test {

using durable::FaultFileSystem;
using durable::FaultOp;
using durable::MaintenanceOutcome;
using durable::shadow_store::MaintenanceHooks;
using durable::shadow_store::MaintenanceStep;
using ::tavrin::testing::TempDir;
using O = MaintenanceOutcome;
using Store = std::shared_ptr<VerbEndpointsShadowPage>;
using PassResult = Result<MaintenanceOutcome, ShadowPageError>;
// verb -> endpoints; absent: none.
using Model = std::map<uint64_t, VerbEndpoints>;

// Null both for a failed pass and for a different outcome, which is why callers print the error
// text along with the null check. The pointer aims into `r`, so a result whose fields are read
// must be kept in a variable.
template <class T>
const T* outcome_as(const PassResult& r) {
  return r.is_ok() ? std::get_if<T>(&r->value) : nullptr;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The hooks share this clock by pointer, so shifting it after they are installed also moves the
// time the store sees.
struct Clocks {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MaintenanceHooks hooks() {
    MaintenanceHooks h;
    h.clock = clock;
    return h;
  }
};

// Keeps a store and a model of its current values in step. Tests write through `put` and `remove`
// here, so that `expect_model` can compare the two after a pass or a reopen; a write made directly
// on `store_` would be missing from the model.
class VerbEndpointsMaintenance : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // Lets go of the old instance first, so that two stores are not open on the same directory.
    store_.reset();
    auto opened = VerbEndpointsShadowPage::open(fs_, dir_.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    store_ = std::move(*opened);
  }
  void put(uint64_t verb, VerbEndpoints e, uint64_t generation) {
    auto r = store_->put(verb, e.source_int, e.target_int, e.verb_type,
                         generation);
    ASSERT_TRUE(r.is_ok()) << ::tavrin::testing::error_text(r);
    // Reached only when the store took the write, since the assertion above returns from this
    // helper. It does not end the calling test, which goes on with the model unchanged.
    model_[verb] = e;
  }
  void remove(uint64_t verb, uint64_t generation) {
    auto r = store_->remove(verb, generation);
    ASSERT_TRUE(r.is_ok()) << ::tavrin::testing::error_text(r);
    model_.erase(verb);
  }
  // Every verb below `end` answers as the model says.
  void expect_model(uint64_t end = 64) {
    // Verbs missing from the model are read as well, so a removed verb that comes back or a stray
    // slot is noticed.
    for (uint64_t v = 0; v < end; ++v) {
      auto it = model_.find(v);
      const std::optional<VerbEndpoints> want =
          it == model_.end() ? std::nullopt
                             : std::optional<VerbEndpoints>(it->second);
      EXPECT_EQ(store_->get(v), want) << "verb " << v;
    }
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  durable::shadow_store::HeadDocument head() {
    // Reads through the plain file system, so faults set on `fs_` cannot disturb the check. The
    // function returns a value, which rules out ASSERT macros, hence the empty document on
    // failure.
    auto h = durable::shadow_store::read_head(durable::posix_file_system(),
                                              dir_.path());
    EXPECT_TRUE(h.is_ok() && h->has_value());
    return h && h->has_value() ? **h : durable::shadow_store::HeadDocument{};
  }

  // Members are destroyed in reverse order: the store goes before the file system it was opened
  // with and the directory that holds its files.
  TempDir dir_;
  FaultFileSystem fs_;
  Store store_;
  Model model_;
};

TEST_F(VerbEndpointsMaintenance, ForcedPassFoldsTheDeltaIntoANewBase) {
  for (uint64_t v = 0; v < 20; ++v) put(v, {v + 100, v + 200, uint8_t(v % 7)}, 3);
  // Verbs 4 and 7 are written twice, so 22 writes leave 20 delta entries. The removal of 7 still
  // counts as an entry, as the START line checked below shows.
  put(4, {9, 9, 9}, 5);  // overwritten at a later generation
  remove(7, 6);          // removed before the pass
  ::testing::internal::CaptureStderr();
  const PassResult r = store_->maintain(/*force=*/true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->tail_replayed, 0u);
  EXPECT_EQ(done->delta_bytes_after, 4096u);
  EXPECT_NE(err.find("[tavrin] verb-endpoints compaction START (off-lock) "
                     "\u2014 delta " +
                     std::to_string(done->delta_bytes_before) +
                     " bytes, delta snapshot 20 entries, base 0 entries, new "
                     "base 8388608 bytes (store " + dir_.path() + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[tavrin] verb-endpoints compaction COMPLETE \u2014 "
                     "generation 1 in "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("GROWS"), std::string::npos) << err;
  EXPECT_EQ(store_->current_generation(), 1u);
  EXPECT_EQ(store_->delta_entry_count(), 0u);
  expect_model();

  // The pass moves a fresh store from `base-0.vep` and `delta-1.log` to the next pair. The store's
  // own generation counts passes and is 1 here, while the folded-through value is the highest
  // write generation, 6, from the removal of verb 7.
  const auto h = head();
  EXPECT_EQ(h.at("base"), "base-1.vep");
  EXPECT_EQ(h.at("delta"), "delta-2.log");
  EXPECT_EQ(h.at("current_generation"), "1");
  EXPECT_EQ(h.at("folded_through_generation"), "6");
  EXPECT_FALSE(exists(file("base-0.vep")));
  EXPECT_FALSE(exists(file("delta-1.log")));

  // The removed verb's slot is empty in the new base; the others are there.
  auto base = VerbEndpointsStore::open(durable::posix_file_system(),
                                       file("base-1.vep"));
  ASSERT_TRUE(base.is_ok());
  EXPECT_EQ((*base)->read_slot(7), std::nullopt);
  EXPECT_EQ((*base)->read_slot(4), (VerbEndpoints{9, 9, 9}));
  // Twenty verbs less the removed one. The high-water mark is one past the largest verb, 19, and
  // is not lowered by the empty slot.
  EXPECT_EQ((*base)->entry_count(), 19u);
  EXPECT_EQ((*base)->high_water(), 20u);

  // As of a generation below the floor without a later history entry:
  // refused; the current state is served.
  EXPECT_FALSE(store_->get_at_generation(4, 5).is_ok());
  auto now = store_->get_at_generation(4, UINT64_MAX);
  ASSERT_TRUE(now.is_ok());
  EXPECT_EQ(*now, (VerbEndpoints{9, 9, 9}));

  reopen();
  EXPECT_EQ(store_->current_generation(), 1u);
  // The floor has to outlive the process, otherwise a reopened store could answer old generations
  // from a base that has already lost them.
  EXPECT_EQ(store_->retention_floor(), 6u);
  expect_model();
}

TEST_F(VerbEndpointsMaintenance, UnforcedWaitsForTheThresholdForcedFoldsEvenNothing) {
  put(1, {1, 2, 3}, 1);
  const PassResult below = store_->maintain(/*force=*/false);
  const auto* waiting = outcome_as<O::BelowThreshold>(below);
  ASSERT_NE(waiting, nullptr) << ::tavrin::testing::error_text(below);
  // One record is far below the threshold, so the pass reports the size it saw and leaves the
  // generation alone.
  EXPECT_EQ(waiting->delta_bytes, store_->delta_bytes());
  EXPECT_EQ(store_->current_generation(), 0u);

  // Two forced passes: the second over an empty delta still compacts.
  for (uint64_t g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    const PassResult r = store_->maintain(/*force=*/true);
    ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
        << ::tavrin::testing::error_text(r);
    EXPECT_EQ(store_->current_generation(), g);
    expect_model();
  }
  // The second pass had no writes to fold, so the store is at generation 2 while the
  // folded-through value stays at 1. The two numbers must not be mixed up.
  EXPECT_EQ(head().at("folded_through_generation"), "1");
  reopen();
  expect_model();
}

TEST_F(VerbEndpointsMaintenance, WritesDuringTheBuildSurviveTheSwap) {
  for (uint64_t v = 0; v < 10; ++v) put(v, {v, v + 1, 1}, 2);
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    // This step comes after the snapshot and before the swap. Writes made here are therefore not
    // in the new base and reach the new state only by being replayed from the tail of the old log.
    if (step != MaintenanceStep::kSnapshotTaken) return;
    put(3, {30, 31, 2}, 7);   // overwrite of a folded verb
    put(40, {40, 41, 4}, 7);  // a new verb
    remove(5, 8);             // removal of a folded verb
  };
  store_->set_maintenance_hooks_for_testing(hooks);
  ::testing::internal::CaptureStderr();
  const PassResult r = store_->maintain(/*force=*/true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->tail_replayed, 3u);
  EXPECT_NE(err.find(", 3 concurrent write(s) replayed at swap (store " +
                     dir_.path() + ")"),
            std::string::npos)
      << err;
  store_->set_maintenance_hooks_for_testing({});
  // Two puts and one removal. The removal has to stay as an entry, because the new base still
  // holds verb 5.
  EXPECT_EQ(store_->delta_entry_count(), 3u);
  expect_model();
  // The floor is what was folded (generation 2); the replayed writes keep
  // their history above it.
  EXPECT_EQ(store_->retention_floor(), 2u);
  struct AsOf {
    uint64_t verb, generation;
    std::optional<VerbEndpoints> want;
  };
  // Each verb is read on both sides of its replayed write. Verb 3 was rewritten at 7, so 6 gives
  // the folded {3, 4, 1} and 7 gives {30, 31, 2}. Verb 40 has nothing in the base, so 6 finds
  // none. All the generations lie above the floor of 2, so none may be refused.
  const AsOf cases[] = {
      {3, 6, VerbEndpoints{3, 4, 1}},  {3, 7, VerbEndpoints{30, 31, 2}},
      {40, 6, std::nullopt},           {40, 9, VerbEndpoints{40, 41, 4}},
      {5, 7, VerbEndpoints{5, 6, 1}},  {5, 8, std::nullopt},
  };
  // The first round reads the history left in memory by the swap, the second the history rebuilt
  // from the files.
  for (int pass = 0; pass < 2; ++pass) {
    for (const AsOf& c : cases) {
      auto got = store_->get_at_generation(c.verb, c.generation);
      ASSERT_TRUE(got.is_ok()) << c.verb << "@" << c.generation;
      EXPECT_EQ(*got, c.want) << c.verb << "@" << c.generation;
    }
    reopen();  // the replayed writes are in the new delta log
    expect_model();
  }
}

// Where a pin is taken, and the line the deferral writes.
struct DeferCase {
  const char* name;
  // The two later steps fall on either side of the base being built, so they cover an aborted
  // build and a finished base that is thrown away.
  std::optional<MaintenanceStep> pin_at;  // nullopt: held before the pass
  // Ends just before the text that changes from run to run, such as the delta size or the store
  // path.
  std::string line;
};

TEST_F(VerbEndpointsMaintenance, PinsDeferAtStartMidBuildAndSwap) {
  const DeferCase cases[] = {
      {"start", std::nullopt,
       "[tavrin] verb-endpoints maintenance DEFERRED by pin (min_pinned=0 "
       "\u2264 generation=0, 1 pinned generation(s)); delta at "},
      {"mid-build", MaintenanceStep::kMidBuildPinCheck,
       "[tavrin] verb-endpoints maintenance DEFERRED mid-build \u2014 a pin at "
       "generation 0 arrived during the off-lock build; build aborted, debt "
       "retained (deferred pass 1 of this episode; store "},
      {"swap", MaintenanceStep::kBaseBuilt,
       "[tavrin] verb-endpoints maintenance DEFERRED at swap \u2014 a pin at "
       "generation 0 arrived during the off-lock build; built base "
       "discarded, debt retained (deferred pass 1 of this episode; store "},
  };
  for (const DeferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, since the checks on file names and on generation 0 would
    // fail after an earlier case had compacted.
    TempDir dir;
    auto opened = VerbEndpointsShadowPage::open(fs_, dir.path());
    ASSERT_TRUE(opened.is_ok());
    Store store = std::move(*opened);
    ASSERT_TRUE(store->put(1, 10, 11, 1, 1).is_ok());
    // Declared after `store`, so on an early return the guard is released before the store goes
    // away.
    std::optional<durable::PinGuard> pin;
    bool wrote = false;  // a write made during the build
    if (!c.pin_at) pin = store->pin_current_generation();
    MaintenanceHooks hooks;
    hooks.on_step = [&](MaintenanceStep step) {
      // The test on `pin` keeps a step that is reported again from taking a second pin.
      if (c.pin_at && step == *c.pin_at && !pin)
        pin = store->pin_current_generation();
      if (step == MaintenanceStep::kSnapshotTaken) {
        // A failed assertion only leaves this lambda. `wrote` then stays false, and the comparison
        // with `pin_at` below makes the test fail.
        ASSERT_TRUE(store->put(2, 20, 21, 2, 2).is_ok());
        wrote = true;
      }
    };
    store->set_maintenance_hooks_for_testing(hooks);
    ::testing::internal::CaptureStderr();
    const PassResult r = store->maintain(/*force=*/true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto* deferred = outcome_as<O::DeferredPin>(r);
    ASSERT_NE(deferred, nullptr) << ::tavrin::testing::error_text(r);
    // Pins hold the store's generation, not a write's: it is 0 here although the writes carry 1
    // and 2.
    EXPECT_EQ(deferred->min_pinned_generation, 0u);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(store->current_generation(), 0u);
    EXPECT_FALSE(exists(dir.file("base-1.vep")));
    EXPECT_FALSE(exists(dir.file("delta-2.log")));
    EXPECT_EQ(store->debt().last_outcome.load(), 3u);
    // A deferral is not a failure, so it must not count towards backoff or the latch.
    EXPECT_EQ(store->debt().consecutive_failures.load(), 0u);
    // A pin held from the start ends the pass before the snapshot step, so the write in the hook
    // happens only in the two later cases.
    EXPECT_EQ(wrote, c.pin_at.has_value());
    const std::optional<VerbEndpoints> second =
        wrote ? std::optional<VerbEndpoints>(VerbEndpoints{20, 21, 2})
              : std::nullopt;
    EXPECT_EQ(store->get(1), (VerbEndpoints{10, 11, 1}));
    EXPECT_EQ(store->get(2), second);

    // Once the pin is gone the next pass folds what was written.
    pin.reset();
    // Left in place, the hook would write verb 2 during the next pass and, in the two later cases,
    // take the pin again, so that pass would be deferred too.
    store->set_maintenance_hooks_for_testing({});
    ASSERT_NE(outcome_as<O::Compacted>(store->maintain(true)), nullptr);
    EXPECT_EQ(store->get(1), (VerbEndpoints{10, 11, 1}));
    EXPECT_EQ(store->get(2), second);
    // A completed pass ends the episode, so the next deferral counts from 1 again.
    EXPECT_EQ(store->debt().deferred_passes.load(), 0u);
  }
}

TEST_F(VerbEndpointsMaintenance, DeferralLinesThinToPowersOfTwo) {
  put(1, {1, 1, 1}, 1);
  // Held through the whole loop, so all nine passes belong to one episode.
  auto pin = store_->pin_current_generation();
  for (int n = 1; n <= 9; ++n) {
    ::testing::internal::CaptureStderr();
    ASSERT_NE(outcome_as<O::DeferredPin>(store_->maintain(true)), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line carries the running count, so the search finds it only if this very pass logged.
    // Passes 3, 5, 6, 7 and 9 are silent but still counted, as the total of 9 at the end confirms.
    const bool logged = err.find("(deferred pass " + std::to_string(n) +
                                 " of this episode") != std::string::npos;
    EXPECT_EQ(logged, n == 1 || n == 2 || n == 4 || n == 8) << n << err;
  }
  EXPECT_EQ(store_->debt().deferred_passes.load(), 9u);
}

TEST_F(VerbEndpointsMaintenance, FailuresBackOffAndLatchUntilAPassCompletes) {
  put(1, {1, 2, 3}, 1);
  Clocks clocks;
  store_->set_maintenance_hooks_for_testing(clocks.hooks());
  // Stops each attempt at creating the new base. The old base and log stay in use, so the store
  // remains at generation 0.
  fs_.fail_always(FaultOp::kOpen, "base-1.vep");
  // Doubles from 2 seconds: the eighth failure gives 256, and the ninth would give 512 but is
  // capped at 300.
  const uint64_t backoff_s[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    ::testing::internal::CaptureStderr();
    // A forced pass runs despite the backoff, which lets ten failures follow each other while the
    // clock stands still.
    const MaintenanceReport row = store_->maintenance_report(/*force=*/true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row.outcome, "failed");
    EXPECT_NE(row.detail.find("shadow_page base store: i/o: "),
              std::string::npos)
        << row.detail;
    EXPECT_EQ(store_->debt().backoff_until_ms.load(),
              clocks.clock->wall_ms() + backoff_s[i] * 1000);
    EXPECT_NE(err.find("[tavrin] verb-endpoints maintenance FAILED (" +
                       row.detail + ") \u2014 consecutive failure " +
                       std::to_string(i + 1) + ", next attempt after " +
                       std::to_string(backoff_s[i]) + "s backoff"),
              std::string::npos)
        << err;
    // The latch text appears from the third failure on and must agree with the latched flag in the
    // status row.
    EXPECT_EQ(err.find("; LATCHED \u2014 the write brake engages at the debt "
                       "ceiling (store ") != std::string::npos,
              i + 1 >= 3)
        << err;
    const MaintenanceStatus status = store_->maintenance_status();
    EXPECT_EQ(status.maintenance_latched, i + 1 >= 3);
    EXPECT_EQ(status.last_pass_outcome, MaintenancePassOutcome::kFailed);
    EXPECT_EQ(store_->current_generation(), 0u);
    EXPECT_FALSE(exists(file("base-1.vep")));
    EXPECT_FALSE(exists(file("delta-2.log")));
  }
  // The last failure set a wait of 300000 ms, so 1500 ms later 298500 remain.
  clocks.clock->shift_wall(std::chrono::milliseconds(1500));
  // One record is below the size threshold, yet the report says backing off: the backoff is looked
  // at before the threshold.
  const MaintenanceReport waiting = store_->maintenance_report(false);
  EXPECT_EQ(waiting.outcome, "backing-off");
  EXPECT_EQ(waiting.detail, "10 consecutive failure(s); retry in 298500 ms");

  fs_.clear();
  // Has to be forced, since most of the backoff is still to run. Success clears the failure count,
  // the wait and the latch together.
  EXPECT_EQ(store_->maintenance_report(true).outcome, "compacted");
  const MaintenanceStatus status = store_->maintenance_status();
  EXPECT_FALSE(status.maintenance_latched);
  EXPECT_EQ(status.consecutive_failures, 0u);
  EXPECT_EQ(status.backoff_remaining_ms, 0u);
  expect_model();
}

TEST_F(VerbEndpointsMaintenance, ASecondPassWhileOneRunsIsAlreadyRunning) {
  put(1, {1, 2, 3}, 1);
  std::optional<PassResult> second;
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    // Starts a second pass from inside the first. It has to return at once, because waiting for
    // the first to finish would never end; the test on `second` limits this to one attempt.
    if (step == MaintenanceStep::kSnapshotTaken && !second)
      second = store_->maintain(true);
  };
  store_->set_maintenance_hooks_for_testing(hooks);
  ASSERT_NE(outcome_as<O::Compacted>(store_->maintain(true)), nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(outcome_as<O::AlreadyRunning>(*second), nullptr);
  store_->set_maintenance_hooks_for_testing({});
  // Shows that the claim on the single running pass is given up once a pass ends.
  ASSERT_NE(outcome_as<O::Compacted>(store_->maintain(true)), nullptr);
}

TEST_F(VerbEndpointsMaintenance, StatusRowCarriesTheArenaFigures) {
  put(9, {1, 2, 3}, 1);
  const MaintenanceStatus row = store_->maintenance_status();
  EXPECT_EQ(row.store, "verb-endpoints");
  EXPECT_EQ(row.threshold_bytes, 4194304u);
  EXPECT_EQ(row.delta_bytes, store_->delta_bytes());
  EXPECT_EQ(row.arena_reserved_bytes, 8388608u);
  // Space is needed up to the largest verb, not per entry: verb 9 alone takes slots 0 to 9, so 256
  // + 36 * 10 = 616 bytes.
  EXPECT_EQ(row.arena_needed_bytes, 256u + 36u * 10u);
  EXPECT_FALSE(row.over_threshold);
}

TEST(VerbEndpointsBuild, CopyEndFollowsTheHighWaterMark) {
  struct Case {
    uint64_t high_water, entries, capacity, want;
  };
  // A mark of 0 is believed only when there are no entries. With 3 entries it says nothing about
  // where they are, so the copy runs over the whole capacity of 100. A mark of 500 is cut to 100
  // so that the copy stays inside the base.
  const Case cases[] = {
      {0, 0, 100, 0}, {0, 3, 100, 100}, {10, 3, 100, 10}, {500, 3, 100, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verb_copy_end(c.high_water, c.entries, c.capacity), c.want)
        << c.high_water << "/" << c.entries;
}

}  // namespace verb_endpoints_maintenance_test
}  // namespace
}  // namespace tavrin::graph
