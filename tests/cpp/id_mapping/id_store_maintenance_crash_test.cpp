// A child process writes to an id store, runs a forced maintenance pass that
// takes more writes during its build, and is killed with SIGKILL at one step
// of the pass. The reopened store must hold every acknowledged write, name
// the generation the head names, and complete a later pass.
#include <signal.h>
#include <unistd.h>

#include "maintenance_test_util.h"
#include "support/crash_child.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_maintenance_crash_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::maintenance_testing;
using O = durable::MaintenanceOutcome;

constexpr uint64_t kKeys = 90;

// Applies writes to the store (when there is one) and to the model.
template <class Adapter>
struct Writer {
  Adapter* a;
  Model& model;
  void put(uint64_t n, uint64_t v) {
    if (a) a->put(n, v);
    model[n] = v;
  }
  void remove(uint64_t n) {
    if (a) a->remove(n);
    model.erase(n);
  }
};

// Before the pass: keys 0..59, two removed.
template <class Adapter>
void writes_before(Writer<Adapter> w) {
  for (uint64_t n = 0; n < 60; ++n) w.put(n, n + 1);
  w.remove(5);
  w.remove(6);
}

// During the build: overwrites, new keys and a removal.
template <class Adapter>
void writes_during(Writer<Adapter> w) {
  for (uint64_t n = 40; n < 80; ++n) w.put(n, n + 500);
  w.remove(10);
}

template <class Adapter>
[[noreturn]] void run_child(const std::string& dir, MaintenanceStep kill_at) {
  Adapter a = Adapter::open(durable::posix_file_system(), dir);
  if (!a.store) _exit(2);
  Model ignored;
  writes_before(Writer<Adapter>{&a, ignored});
  MaintenanceHooks hooks;
  hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken)
      writes_during(Writer<Adapter>{&a, ignored});
    if (step == kill_at) raise(SIGKILL);
  };
  a.store->set_maintenance_hooks_for_testing(hooks);
  (void)a.maintain(/*force=*/true);
  _exit(3);  // the step was never reached
}

template <class Adapter>
class IdStoreMaintenanceCrash : public ::testing::Test {};

using Adapters = ::testing::Types<UuidToIntAdapter, IntToUuidAdapter>;
TYPED_TEST_SUITE(IdStoreMaintenanceCrash, Adapters);

TYPED_TEST(IdStoreMaintenanceCrash, KillAtEveryStepKeepsEveryWrite) {
  const MaintenanceStep steps[] = {
      MaintenanceStep::kSnapshotTaken,   MaintenanceStep::kMidBuildPinCheck,
      MaintenanceStep::kBaseBuilt,       MaintenanceStep::kNewLogOpened,
      MaintenanceStep::kTailReplayed,    MaintenanceStep::kHeadWritten,
      MaintenanceStep::kInstalled,       MaintenanceStep::kOldLogRotated,
      MaintenanceStep::kOldFilesRemoved,
  };
  Model model;
  writes_before(Writer<TypeParam>{nullptr, model});
  writes_during(Writer<TypeParam>{nullptr, model});
  for (MaintenanceStep step : steps) {
    SCOPED_TRACE("killed at step " + std::to_string(int(step)));
    TempDir dir;
    ::tavrin::testing::CrashChild child(
        [&](auto&) { run_child<TypeParam>(dir.path(), step); });
    ASSERT_TRUE(child.started());
    const auto end = child.wait();
    ASSERT_TRUE(end.killed()) << "child " << end.text();

    auto& fs = durable::posix_file_system();
    TypeParam a = TypeParam::open(fs, dir.path());
    ASSERT_NE(a.store, nullptr);
    const uint64_t switched = step >= MaintenanceStep::kHeadWritten ? 1 : 0;
    EXPECT_EQ(a.store->current_generation(), switched);
    expect_model(a, model, kKeys);

    // Whatever the crash left behind, later passes complete.
    auto r = a.maintain(/*force=*/true);
    ASSERT_NE(outcome_as<O::Compacted>(r), nullptr)
        << ::tavrin::testing::error_text(r);
    expect_model(a, model, kKeys);
    a.store.reset();
    a = TypeParam::open(fs, dir.path());
    ASSERT_NE(a.store, nullptr);
    EXPECT_EQ(a.store->current_generation(), switched + 1);
    expect_model(a, model, kKeys);
  }
}

}  // namespace id_store_maintenance_crash_test
}  // namespace
}  // namespace tavrin::id_mapping
