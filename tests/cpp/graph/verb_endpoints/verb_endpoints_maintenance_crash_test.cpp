// A process killed with SIGKILL at each step of a verb-endpoints maintenance
// pass, with writes made before it and during its build: the reopened store
// answers every acknowledged write, current and as of its generation, and a
// later pass completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_maintenance_crash_test {

using durable::shadow_store::MaintenanceHooks;
using durable::shadow_store::MaintenanceStep;
using ::tavrin::testing::TempDir;

constexpr uint64_t kVerbs = 48;

// One write: endpoints, or a removal.
struct Write {
  uint64_t verb;
  std::optional<VerbEndpoints> value;
  uint64_t generation;
};

std::vector<Write> writes_before() {
  std::vector<Write> w;
  for (uint64_t v = 0; v < 24; ++v) w.push_back({v, VerbEndpoints{v, v + 1, 1}, 1});
  w.push_back({3, VerbEndpoints{33, 34, 2}, 2});
  w.push_back({6, std::nullopt, 3});
  return w;
}

std::vector<Write> writes_during() {
  std::vector<Write> w;
  for (uint64_t v = 20; v < 40; ++v) w.push_back({v, VerbEndpoints{v, 500, 4}, 5});
  w.push_back({10, std::nullopt, 6});
  return w;
}

bool apply(VerbEndpointsShadowPage& store, const Write& w) {
  if (w.value)
    return store
        .put(w.verb, w.value->source_int, w.value->target_int,
             w.value->verb_type, w.generation)
        .is_ok();
  return store.remove(w.verb, w.generation).is_ok();
}

[[noreturn]] void run_child(const std::string& dir, MaintenanceStep kill_at) {
  auto opened = VerbEndpointsShadowPage::open(durable::posix_file_system(), dir);
  if (!opened) _exit(2);
  VerbEndpointsShadowPage& store = **opened;
  // Each batch is acknowledged by one sync (flush_pending), not one a write.
  if (!store.set_durability(durable::LogDurability::kDeferred)) _exit(2);
  for (const Write& w : writes_before())
    if (!apply(store, w)) _exit(2);
  if (!store.flush_pending()) _exit(2);
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken)
      for (const Write& w : writes_during())
        if (!apply(store, w)) _exit(2);
    if (step == MaintenanceStep::kSnapshotTaken && !store.flush_pending())
      _exit(2);
    if (step == kill_at) raise(SIGKILL);
  };
  store.set_maintenance_hooks_for_testing(hooks);
  (void)store.maintain(/*force=*/true);
  _exit(3);  // the step was never reached
}

// The current values after every write, and the values as of generation 5
// (the writes of the build), which the history must keep across the swap.
void expect_state(const VerbEndpointsShadowPage& store) {
  std::map<uint64_t, std::optional<VerbEndpoints>> model;
  for (const auto& list : {writes_before(), writes_during()})
    for (const Write& w : list) model[w.verb] = w.value;
  for (uint64_t v = 0; v < kVerbs; ++v) {
    auto it = model.find(v);
    const std::optional<VerbEndpoints> want =
        it == model.end() ? std::nullopt : it->second;
    EXPECT_EQ(store.get(v), want) << "verb " << v;
  }
  for (uint64_t v = 20; v < 40; ++v) {
    auto at = store.get_at_generation(v, 5);
    ASSERT_TRUE(at.is_ok()) << v;
    EXPECT_EQ(*at, (VerbEndpoints{v, 500, 4})) << "verb " << v << " as of 5";
  }
}

TEST(VerbEndpointsMaintenanceCrash, KillAtEveryStepKeepsEveryWrite) {
  const MaintenanceStep steps[] = {
      MaintenanceStep::kSnapshotTaken,   MaintenanceStep::kMidBuildPinCheck,
      MaintenanceStep::kBaseBuilt,       MaintenanceStep::kNewLogOpened,
      MaintenanceStep::kTailReplayed,    MaintenanceStep::kHeadWritten,
      MaintenanceStep::kInstalled,       MaintenanceStep::kOldLogRotated,
      MaintenanceStep::kOldFilesRemoved,
  };
  for (MaintenanceStep step : steps) {
    SCOPED_TRACE("killed at step " + std::to_string(int(step)));
    TempDir dir;
    ::tavrin::testing::CrashChild child(
        [&](auto&) { run_child(dir.path(), step); });
    ASSERT_TRUE(child.started());
    const auto end = child.wait();
    ASSERT_TRUE(end.killed()) << "child " << end.text();

    auto& fs = durable::posix_file_system();
    auto opened = VerbEndpointsShadowPage::open(fs, dir.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    const uint64_t switched = step >= MaintenanceStep::kHeadWritten ? 1 : 0;
    EXPECT_EQ((*opened)->current_generation(), switched);
    expect_state(**opened);

    ::testing::internal::CaptureStderr();
    auto r = (*opened)->maintain(/*force=*/true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.is_ok()) << ::tavrin::testing::error_text(r);
    ASSERT_NE(std::get_if<durable::MaintenanceOutcome::Compacted>(&r->value),
              nullptr);
    opened->reset();
    opened = VerbEndpointsShadowPage::open(fs, dir.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    EXPECT_EQ((*opened)->current_generation(), switched + 1);
    // Current values survive every fold; the as-of reads at 5 only while
    // history above the floor holds them (no fold of them yet).
    for (uint64_t v = 0; v < kVerbs; ++v)
      EXPECT_EQ((*opened)->get(v).has_value(),
                (v < 24 && v != 6 && v != 10) || (v >= 20 && v < 40))
          << v;
  }
}

}  // namespace verb_endpoints_maintenance_crash_test
}  // namespace
}  // namespace tavrin::graph
