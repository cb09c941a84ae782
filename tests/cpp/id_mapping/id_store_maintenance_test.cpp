// The maintenance pass behaviour both id stores share: generations and file
// names, the threshold, single flight, the three pin checks and their
// narration, writes made during the build, backoff and latch, and what a
// failed or half-failed swap leaves. Run over both stores as typed tests.
#include <gtest/gtest.h>

#include "durable/fault_file_system.h"
#include "maintenance_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_maintenance_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::maintenance_testing;
using durable::FaultFileSystem;
using durable::FaultOp;
using O = durable::MaintenanceOutcome;

// Runs each case on both stores through an adapter, with a fresh directory and a file system that
// can be told to fail. Helpers write to the store and to an in-memory model together, and tests
// compare the two after a pass, and often again after a reopen, to show that no write was lost.
// Step hooks let a test act in the middle of a pass: write, take a pin, start a second pass or
// switch on a fault. A completed pass moves the store up one generation and starts a new log, so
// generation numbers and log sizes tell which outcome occurred.
template <class Adapter>
class IdStoreMaintenance : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Releases the old store first, so it is closed before the same directory is opened again. The
  // new store starts with a failure count of zero.
  void reopen() {
    a_.store.reset();
    a_ = Adapter::open(fs_, dir_.path());
    ASSERT_NE(a_.store, nullptr);
  }
  void apply(uint64_t n, uint64_t v) {
    a_.put(n, v);
    model_[n] = v;
  }
  void erase(uint64_t n) {
    a_.remove(n);
    model_.erase(n);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string base_name(uint64_t g) const {
    return "base-" + std::to_string(g) + "." + Adapter::kBaseExtension;
  }
  // Log numbers run one ahead of base numbers: generation 7 uses base-7 and delta-8.log, and a new
  // store at generation 0 logs to delta-1.log.
  std::string delta_name(uint64_t g) const {
    return "delta-" + std::to_string(g) + ".log";
  }
  std::string label() const { return Adapter::kLabel; }

  // Members are destroyed in reverse order, so the store in a_ goes before the file system it was
  // opened with and the directory it lives in.
  TempDir dir_;
  FaultFileSystem fs_;
  Adapter a_;
  Model model_;
};

using Adapters = ::testing::Types<UuidToIntAdapter, IntToUuidAdapter>;
TYPED_TEST_SUITE(IdStoreMaintenance, Adapters);

TYPED_TEST(IdStoreMaintenance,
           ForcedEmptyPassAtGenerationSixWritesBase7Delta8) {
  // A forced pass runs even with nothing in the log, so six of them on an empty store lead to
  // generation 6.
  for (int i = 0; i < 6; ++i) {
    auto r = this->a_.maintain(/*force=*/true);
    ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
        << ::tavrin::testing::error_text(r);
  }
  ASSERT_EQ(this->a_.store->current_generation(), 6u);

  auto r = this->a_.maintain(/*force=*/true);
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->tail_replayed, 0u);
  EXPECT_EQ(this->a_.store->current_generation(), 7u);
  const std::string head = testing::read_text(this->path("head"));
  // The newline in the search string ends the value, so a longer name that merely begins the same
  // way would not match.
  EXPECT_NE(head.find("base=" + this->base_name(7) + "\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("delta=delta-8.log\n"), std::string::npos) << head;
  EXPECT_NE(head.find("current_generation=7\n"), std::string::npos) << head;
  // Generation 6 used base-6 and delta-7.log; neither may stay under its name once generation 7 is
  // installed.
  EXPECT_FALSE(file_exists(this->path(this->base_name(6))));
  EXPECT_FALSE(file_exists(this->path(this->delta_name(7))));
  EXPECT_TRUE(file_exists(this->path(this->base_name(7))));
  EXPECT_TRUE(file_exists(this->path(this->delta_name(8))));

  this->reopen();
  EXPECT_EQ(this->a_.store->current_generation(), 7u);
}

TYPED_TEST(IdStoreMaintenance, PassFoldsTheDeltaAndArchivesTheOldLog) {
  for (uint64_t n = 0; n < 40; ++n) this->apply(n, n + 100);
  this->erase(3);
  this->apply(5, 7);
  // The log holds 42 records here (40 puts, a remove and a put), so this is 4096 + 42 x 52 = 6280
  // bytes. Overwrites and removes add a record each instead of replacing one.
  const uint64_t before = this->a_.store->delta_bytes();
  auto r = this->a_.maintain(/*force=*/true);
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->delta_bytes_before, before);
  EXPECT_EQ(done->delta_bytes_after, 4096u);  // the new log holds no record
  EXPECT_EQ(this->a_.store->delta_bytes(), 4096u);
  EXPECT_EQ(this->a_.store->delta_entry_count(), 0u);
  expect_model(this->a_, this->model_, 45);

  // The old log's 42 records went to its archive, named after it.
  const auto archives =
      i2u_testing::names_with_prefix(this->dir_.path(), "delta-1.log.");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0], "delta-1.log.42.archive");

  this->reopen();
  expect_model(this->a_, this->model_, 45);
  this->apply(41, 9);  // writes after the pass go to the new log
  this->reopen();
  expect_model(this->a_, this->model_, 45);
}

TYPED_TEST(IdStoreMaintenance, ThresholdIsAtMostEightMebibytesOfLog) {
  ASSERT_OK(this->a_.store->set_durability(durable::LogDurability::kDeferred));
  // 4096 + 52 x 161240 = 8388576 <= 8388608 < 8388628 = one frame more.
  for (uint64_t n = 0; n < 161240; ++n) this->a_.put(n, n);
  ASSERT_EQ(this->a_.store->delta_bytes(), 8388576u);
  // An unforced pass compacts only above the threshold, and 8388576 is 32 bytes short of it.
  const MaintenanceReport below = this->a_.report(/*force=*/false);
  EXPECT_EQ(below.outcome, "below-threshold");
  EXPECT_EQ(below.detail, "8388576 bytes \u2264 threshold");
  EXPECT_EQ(this->a_.store->current_generation(), 0u);

  this->a_.put(161240, 1);
  ASSERT_EQ(this->a_.store->delta_bytes(), 8388628u);
  const MaintenanceReport done = this->a_.report(/*force=*/false);
  EXPECT_EQ(done.store, this->label());
  EXPECT_EQ(done.outcome, "compacted") << done.detail;
  EXPECT_EQ(done.before_bytes, 8388628u);
  EXPECT_EQ(done.after_bytes, 4096u);
  EXPECT_EQ(this->a_.store->current_generation(), 1u);
  EXPECT_EQ(this->a_.get(161240), 1);
}

// The second pass starts from a hook inside the first, so it has to be refused at once: waiting
// for the first to end would never return.
TYPED_TEST(IdStoreMaintenance, SecondPassWhileOneRunsIsAlreadyRunning) {
  this->apply(1, 2);
  // Starts as an error, so the check below fails if the hook never ran.
  PassResult inner = std::string("not run");
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken)
      inner = this->a_.maintain(/*force=*/true);
  };
  this->a_.store->set_maintenance_hooks_for_testing(hooks);
  auto outer = this->a_.maintain(/*force=*/true);
  EXPECT_NE(outcome_as<O::AlreadyRunning>(inner), nullptr);
  EXPECT_NE(outcome_as<O::Compacted>(outer), nullptr);

  // The first pass cleared the flag, and the refused one did not touch it.
  this->a_.store->set_maintenance_hooks_for_testing({});
  EXPECT_FALSE(this->a_.store->debt().running.load());
  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  EXPECT_EQ(this->a_.store->current_generation(), 2u);
}

// Where a pin arrives: before the pass, during the build (the first
// mid-build check), or after the build (the check at the swap).
struct PinCase {
  const char* name;
  std::optional<MaintenanceStep> pin_at;  // nullopt: pinned before the pass
  const char* line;                       // followed by the generation
};

// A pass looks for pins at three points, and each case lets the pin appear just in time to be
// caught by one of them. Forcing a pass overrides the threshold and the backoff, but not a pin.
TYPED_TEST(IdStoreMaintenance, PinAtOrBelowTheGenerationDefersEvenForced) {
  const PinCase cases[] = {
      {"by pin", std::nullopt, " maintenance DEFERRED by pin (min_pinned="},
      {"mid-build", MaintenanceStep::kSnapshotTaken,
       " maintenance DEFERRED mid-build \u2014 a pin at generation "},
      {"at swap", MaintenanceStep::kBaseBuilt,
       " maintenance DEFERRED at swap \u2014 a pin at generation "},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts an episode of its own at a generation of its own.
    this->a_.store->set_maintenance_hooks_for_testing({});
    // The hooks are cleared before this pass because those of the previous case refer to a pin
    // from an iteration that has ended. These passes give the cases generations 1, 2 and 3.
    ASSERT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
    const uint64_t g = this->a_.store->current_generation();
    this->apply(g, g + 1);

    std::optional<durable::PinGuard> pin;
    if (!c.pin_at) pin.emplace(take_pin(*this->a_.store, g));
    MaintenanceHooks hooks;
    hooks.on_step = [&](MaintenanceStep step) {
      // A step that is reported more than once must not replace the pin already held.
      if (c.pin_at && step == *c.pin_at && !pin)
        pin.emplace(take_pin(*this->a_.store, g));
    };
    this->a_.store->set_maintenance_hooks_for_testing(hooks);
    ::testing::internal::CaptureStderr();
    auto r = this->a_.maintain(/*force=*/true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto* deferred = outcome_as<O::DeferredPin>(r);
    ASSERT_NE(deferred, nullptr) << ::tavrin::testing::error_text(r);
    EXPECT_EQ(deferred->min_pinned_generation, g);
    EXPECT_EQ(deferred->delta_bytes, 4096u + 52);
    EXPECT_NE(
        err.find("[tavrin] " + this->label() + c.line + std::to_string(g)),
        std::string::npos)
        << err;
    EXPECT_EQ(this->a_.store->current_generation(), g);
    // A deferral at the swap comes after the new base was built, so the pass has to remove that
    // file again.
    EXPECT_FALSE(file_exists(this->path(this->base_name(g + 1))));
    EXPECT_EQ(this->a_.store->debt().last_outcome.load(),
              uint8_t(MaintenancePassOutcome::kDeferredPin));
    // Waiting for a pin is not a failure: it must not add to the count that drives backoff and the
    // latch.
    EXPECT_EQ(this->a_.store->debt().consecutive_failures.load(), 0u);
    expect_model(this->a_, this->model_, 4);
    pin.reset();
  }
  // The pins are gone: the pass completes.
  this->a_.store->set_maintenance_hooks_for_testing({});
  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  this->reopen();
  expect_model(this->a_, this->model_, 4);
}

TYPED_TEST(IdStoreMaintenance, PinAboveTheGenerationDoesNotDefer) {
  // The store is at generation 0 and the pin at 1. Only pins at or below the current generation
  // hold a pass back.
  durable::PinGuard above = this->a_.store->pin_tracker()->pin(1);
  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
}

TYPED_TEST(IdStoreMaintenance, DeferralsAreNarratedAtPowersOfTwoPerEpisode) {
  auto count_lines = [&](int passes) {
    // Lives until the lambda returns, which releases the pin and lets the pass after count_lines
    // complete.
    durable::PinGuard pin = take_pin(*this->a_.store, 0);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < passes; ++i)
      EXPECT_NE(outcome_as<O::DeferredPin>(this->a_.maintain(true)), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("DEFERRED by pin"); at != std::string::npos;
         at = err.find("DEFERRED by pin", at + 1))
      ++lines;
    return std::pair(lines, err);
  };
  auto [lines, err] = count_lines(5);
  EXPECT_EQ(lines, 3u);  // passes 1, 2 and 4
  EXPECT_NE(err.find("(deferred pass 4 of this episode; store "),
            std::string::npos);
  EXPECT_EQ(err.find("(deferred pass 3 "), std::string::npos);

  // A completed pass ends the episode: the count starts again at 1.
  ASSERT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  durable::PinGuard pin = take_pin(*this->a_.store, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(outcome_as<O::DeferredPin>(this->a_.maintain(true)), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "(deferred pass 1 of this episode"),
            std::string::npos);
}

TYPED_TEST(IdStoreMaintenance, WritesDuringTheBuildSurviveTheSwapAndAReopen) {
  for (uint64_t n = 0; n < 30; ++n) this->apply(n, n + 1000);
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    // The snapshot is already taken when these writes arrive, so the new base lacks them and they
    // reach the new log only through the tail replay.
    if (step != MaintenanceStep::kSnapshotTaken) return;
    for (uint64_t n = 20; n < 40; ++n) this->apply(n, n + 2000);  // 20
    this->erase(0);
    this->erase(25);
    // Readable at once, from the old delta.
    EXPECT_EQ(this->a_.get(35), 2035);
    EXPECT_EQ(this->a_.get(25), -1);
  };
  this->a_.store->set_maintenance_hooks_for_testing(hooks);
  auto r = this->a_.maintain(/*force=*/true);
  const auto* done = outcome_as<O::Compacted>(r);
  ASSERT_NE(done, nullptr) << ::tavrin::testing::error_text(r);
  EXPECT_EQ(done->tail_replayed, 22u);
  EXPECT_EQ(done->delta_bytes_after, 4096u + 52u * 22);
  // Entries count keys, not records. Keys 20 to 39 make 20, with key 25 counted once although it
  // is put and then removed, and the removed key 0 makes 21. A removal needs an entry because the
  // new base still holds the key's old value.
  EXPECT_EQ(this->a_.store->delta_entry_count(), 21u);
  expect_model(this->a_, this->model_, 45);

  this->a_.store->set_maintenance_hooks_for_testing({});
  this->reopen();
  expect_model(this->a_, this->model_, 45);
  // The next pass folds the replayed writes in turn.
  ASSERT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  this->reopen();
  expect_model(this->a_, this->model_, 45);
}

// Each failing pass stops at the head write, after the new base and log were made, so the loop
// also shows that both are removed again. The attempts are forced, so they run inside the backoff
// window that the previous failure opened.
TYPED_TEST(IdStoreMaintenance, FailuresBackOffAndLatchUntilAPassCompletes) {
  this->apply(1, 1);
  FakeClocks clocks;
  this->a_.store->set_maintenance_hooks_for_testing(clocks.hooks());
  this->fs_.fail_always(FaultOp::kOpen, "head.next");
  // The wait is 2 to the power of the failure count, capped at 300 s: failure 8 gives 256, and
  // failure 9 would give 512.
  const uint64_t backoff_s[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    ::testing::internal::CaptureStderr();
    const MaintenanceReport row = this->a_.report(/*force=*/true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row.outcome, "failed");
    EXPECT_NE(row.detail.find("head pointer: "), std::string::npos)
        << row.detail;
    const MaintenanceDebt& debt = this->a_.store->debt();
    EXPECT_EQ(debt.consecutive_failures.load(), i + 1);
    EXPECT_EQ(debt.backoff_until_ms.load(),
              clocks.clock->wall_ms() + backoff_s[i] * 1000);
    const std::string failed =
        "[tavrin] " + this->label() + " maintenance FAILED (" + row.detail +
        ") \u2014 consecutive failure " + std::to_string(i + 1) +
        ", next attempt after " + std::to_string(backoff_s[i]) + "s backoff";
    EXPECT_NE(err.find(failed), std::string::npos) << err;
    // Both sides are bools: the text must be there from the third failure on and absent before it.
    EXPECT_EQ(err.find("; LATCHED") != std::string::npos, i + 1 >= 3) << err;
    EXPECT_EQ(this->a_.store->maintenance_status().maintenance_latched,
              i + 1 >= 3);
    // The store serves on from its old files.
    EXPECT_EQ(this->a_.store->current_generation(), 0u);
    EXPECT_FALSE(file_exists(this->path(this->base_name(1))));
    EXPECT_FALSE(file_exists(this->path(this->delta_name(2))));
  }
  // Unforced passes inside the window back off, forced ones do not.
  clocks.clock->shift_wall(std::chrono::milliseconds(1500));
  const MaintenanceReport waiting = this->a_.report(/*force=*/false);
  EXPECT_EQ(waiting.outcome, "backing-off");
  // 300000 - 1500 = 298500 ms are left. The delta is far below the threshold, so this answer also
  // shows that backoff is checked before size.
  EXPECT_EQ(waiting.detail, "10 consecutive failure(s); retry in 298500 ms");
  clocks.clock->shift_wall(std::chrono::milliseconds(298500));
  // Exactly at the deadline the wait is over, and the pass goes on to the threshold check.
  EXPECT_EQ(this->a_.report(/*force=*/false).outcome, "below-threshold");

  this->fs_.clear();
  this->apply(2, 2);
  EXPECT_EQ(this->a_.report(/*force=*/true).outcome, "compacted");
  const MaintenanceStatus status = this->a_.store->maintenance_status();
  EXPECT_EQ(status.consecutive_failures, 0u);
  EXPECT_FALSE(status.maintenance_latched);
  EXPECT_EQ(status.backoff_remaining_ms, 0u);
  EXPECT_EQ(status.last_pass_outcome, MaintenancePassOutcome::kCompleted);
  this->reopen();
  expect_model(this->a_, this->model_, 4);
}

TYPED_TEST(IdStoreMaintenance,
           LatchedStoreAtTheCeilingBrakesUntilAPassCompletes) {
  this->fs_.fail_always(FaultOp::kOpen, "head.next");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(this->a_.maintain(true).is_ok());
  this->fs_.clear();
  MaintenanceStatus row = this->a_.store->maintenance_status();
  EXPECT_TRUE(row.maintenance_latched);
  EXPECT_FALSE(row.brake_engaged);  // the delta is small

  // The gauge as a 64 MiB delta would leave it (writing one takes too long
  // for a unit test).
  this->a_.store->debt().delta_bytes.store(kMaintenanceCeilingBytes);
  row = this->a_.store->maintenance_status();
  // The brake needs both conditions: the latch alone left it off above, and now the delta is at
  // the ceiling as well.
  EXPECT_TRUE(row.brake_engaged);
  EXPECT_EQ(row.urgency, MaintenanceUrgency::kCeiling);
  EXPECT_EQ(row.consecutive_failures, 3u);

  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  row = this->a_.store->maintenance_status();
  EXPECT_FALSE(row.maintenance_latched);
  EXPECT_FALSE(row.brake_engaged);
  // The pass replaces the planted gauge with the size of the new, empty log.
  EXPECT_EQ(row.delta_bytes, 4096u);
}

// Faults before the head names the new files: the pass fails, is recorded,
// removes what it made, and the store serves and logs on from its old files.
struct FaultCase {
  const char* name;
  FaultOp op;
  const char* path_part;
  const char* error;  // in the pass's error text
};

TYPED_TEST(IdStoreMaintenance, FailureBeforeTheHeadSwitchLeavesTheOldState) {
  // No pass in the loop completes, so each round starts at generation 0 and would create base-1
  // and delta-2.log.
  const FaultCase cases[] = {
      {"head write", FaultOp::kOpen, "head.next", " head pointer: "},
      {"head rename", FaultOp::kRename, "/head", " head pointer: "},
      {"new log open", FaultOp::kOpen, "delta-2.log", " delta log: "},
      {"new log growth", FaultOp::kSetLength, "delta-2.log", " delta log: "},
  };
  for (uint64_t n = 0; n < 10; ++n) this->apply(n, n);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    this->fs_.fail_always(c.op, c.path_part);
    MaintenanceHooks hooks;
    hooks.on_step = [&](MaintenanceStep step) {
      // A write taken while the failing pass builds must stay readable from the old log, as the
      // new one is thrown away.
      if (step == MaintenanceStep::kSnapshotTaken) this->apply(20, 20);
    };
    this->a_.store->set_maintenance_hooks_for_testing(hooks);
    auto r = this->a_.maintain(/*force=*/true);
    this->fs_.clear();
    this->a_.store->set_maintenance_hooks_for_testing({});
    ASSERT_FALSE(r.is_ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // It is 1 in each round because the reopen at the end of a round starts the count afresh.
    EXPECT_EQ(this->a_.store->debt().consecutive_failures.load(), 1u);
    EXPECT_EQ(this->a_.store->current_generation(), 0u);
    EXPECT_FALSE(file_exists(this->path(this->base_name(1))));
    EXPECT_FALSE(file_exists(this->path(this->delta_name(2))));
    EXPECT_FALSE(file_exists(this->path("head.next")));
    // The values run 1, 2, 1, 2 over the cases, so each round changes the key and a lost write
    // would show as the previous round's value.
    this->apply(21, c.op == FaultOp::kOpen ? 1 : 2);  // to the old log
    expect_model(this->a_, this->model_, 25);
    this->reopen();
    expect_model(this->a_, this->model_, 25);
  }
  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  this->reopen();
  expect_model(this->a_, this->model_, 25);
}

// Faults after the head names the new files: the new state is installed,
// and writes after the pass survive a reopen.
TYPED_TEST(IdStoreMaintenance, FailureAfterTheHeadSwitchInstallsTheNewState) {
  struct Case {
    FaultCase fault;
    MaintenanceStep from;  // where the fault is switched on
  };
  // Each fault starts partway, at the step named, so that earlier work of the same kind in the
  // pass succeeds and the pass gets as far as the head.
  const Case cases[] = {
      {{"directory sync of the head", FaultOp::kSyncDir, "", ""},
       MaintenanceStep::kTailReplayed},
      {{"rotation of the old log", FaultOp::kRename, ".archive", ""},
       MaintenanceStep::kHeadWritten},
      {{"removal of the old files", FaultOp::kRemove, "", ""},
       MaintenanceStep::kHeadWritten},
  };
  for (uint64_t n = 0; n < 10; ++n) this->apply(n, n);
  // The expected generation, raised once per round because each pass completes in spite of its
  // fault.
  uint64_t g = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.name);
    this->apply(g + 30, g);
    MaintenanceHooks hooks;
    hooks.on_step = [&](MaintenanceStep step) {
      if (step == c.from) this->fs_.fail_always(c.fault.op, c.fault.path_part);
    };
    this->a_.store->set_maintenance_hooks_for_testing(hooks);
    auto r = this->a_.maintain(/*force=*/true);
    this->fs_.clear();
    this->a_.store->set_maintenance_hooks_for_testing({});
    ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
        << ::tavrin::testing::error_text(r);
    ++g;
    EXPECT_EQ(this->a_.store->current_generation(), g);
    EXPECT_EQ(this->a_.store->debt().consecutive_failures.load(), 0u);
    // Key 40 gets 1, 2 and 3 in turn. If the store still wrote to the old log, the reopen, which
    // follows the head, would find an older value or none.
    this->apply(40, g);  // goes to the new log, which the head names
    this->reopen();
    EXPECT_EQ(this->a_.store->current_generation(), g);
    expect_model(this->a_, this->model_, 45);
  }
  // The files kept behind do not stop later passes.
  EXPECT_NE(outcome_as<O::Compacted>(this->a_.maintain(true)), nullptr);
  this->reopen();
  expect_model(this->a_, this->model_, 45);
}

TYPED_TEST(IdStoreMaintenance, StatusRowReportsTheDebtAndArena) {
  this->apply(9, 9);
  const MaintenanceStatus row = this->a_.store->maintenance_status();
  EXPECT_EQ(row.store, this->label());
  EXPECT_EQ(row.threshold_bytes, 8388608u);
  // One record in a new log: 4096 + 52 = 4148 bytes, far below the threshold.
  EXPECT_EQ(row.delta_bytes, 4096u + 52);
  EXPECT_FALSE(row.over_threshold);
  EXPECT_EQ(row.arena_reserved_bytes, this->a_.store->reserved_bytes_value());
  EXPECT_GE(row.arena_needed_bytes, 4096u);
}

}  // namespace id_store_maintenance_test
}  // namespace
}  // namespace tavrin::id_mapping
