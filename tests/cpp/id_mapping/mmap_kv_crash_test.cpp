// A process that dies inside a put (at each step of a split or doubling, and
// at random moments under SIGKILL) loses nothing that a put acknowledged:
// the reopened file answers every acknowledged key, holds no key twice, and
// takes further puts.
#include <unistd.h>

#include <atomic>
#include <random>

#include "durable/shadow_store/torn_class.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/mmap_kv_test_util.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace mmap_kv_crash_test {

using namespace testing;
using ::tavrin::testing::CrashChild;
using ::tavrin::testing::SharedBlock;
using ::tavrin::testing::TempDir;

durable::FileSystem& fs() { return durable::posix_file_system(); }

// Shared between the writer child and the checking parent.
struct Progress {
  std::atomic<uint64_t> acked;
};

MmapKvProbePoint g_stop_point;
int g_stop_nth = 0;
int g_seen = 0;

void stop_here(MmapKvProbePoint point) {
  if (point == g_stop_point && ++g_seen == g_stop_nth) ::_exit(0);
}

// Child: creates the file and puts keys 0, 1, 2 ... recording each
// acknowledged put; exits 3 if it runs out of keys, 2 on an error.
[[noreturn]] void write_until_stopped(const std::string& path,
                                      const MmapKvGeometry& g,
                                      Progress* progress, uint64_t limit) {
  auto kv = MmapKv::create(fs(), path, g);
  if (!kv) ::_exit(2);
  for (uint64_t i = 0; i < limit; ++i) {
    if (!(*kv)->put(key_of(i), value_of(i * 3 + 1)).is_ok()) ::_exit(2);
    progress->acked.store(i + 1, std::memory_order_release);
  }
  ::_exit(3);
}

// Reopens and checks what the child left; then keeps writing.
void check_after_crash(const std::string& path, uint64_t acked, uint64_t more) {
  auto kv = MmapKv::open(fs(), path);
  ASSERT_OK(kv);
  for (uint64_t i = 0; i < acked; ++i) {
    auto got = (*kv)->get(key_of(i));
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value()) << "acknowledged key " << i << " lost";
    EXPECT_EQ(as_u64(**got), i * 3 + 1);
  }
  auto in_flight = (*kv)->get(key_of(acked));
  ASSERT_OK(in_flight);
  if (in_flight->has_value()) {
    EXPECT_EQ(as_u64(**in_flight), acked * 3 + 1);
  }
  const uint64_t present = acked + (in_flight->has_value() ? 1 : 0);
  EXPECT_EQ(expect_consistent(**kv).size(), present);
  // The restructure journal is clear again.
  EXPECT_EQ(read_raw(path, 72, 8), 0u);
  EXPECT_EQ(read_raw(path, 80, 8), 0u);
  EXPECT_EQ(read_raw(path, 88, 8), 0u);
  EXPECT_EQ(read_raw(path, 64, 8) % 2, 0u);

  for (uint64_t i = acked; i < acked + more; ++i)
    ASSERT_OK((*kv)->put(key_of(i), value_of(i * 3 + 1)));
  EXPECT_EQ(expect_consistent(**kv).size(), acked + more);
}

TEST(MmapKvCrash, StopAtEachStepOfASplitOrDoubling) {
  struct Case {
    MmapKvProbePoint point;
    int nth;
    const char* name;
  };
  const Case cases[] = {
      {MmapKvProbePoint::kSplitAllocated, 5, "allocated"},
      {MmapKvProbePoint::kSplitCopied, 5, "copied"},
      {MmapKvProbePoint::kSplitPublished, 5, "published"},
      {MmapKvProbePoint::kSplitRedirecting, 5, "redirecting"},
      {MmapKvProbePoint::kSplitRedirecting, 40, "redirecting late"},
      {MmapKvProbePoint::kSplitCleaning, 5, "cleaning"},
      {MmapKvProbePoint::kSplitCleaning, 40, "cleaning late"},
      {MmapKvProbePoint::kSplitDone, 5, "done"},
      {MmapKvProbePoint::kDoubling, 4, "doubling"},
      {MmapKvProbePoint::kDoubling, 7, "doubling late"},
      {MmapKvProbePoint::kDoubled, 4, "doubled"},
  };
  const MmapKvGeometry g = geometry(2, 16, 4 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("kv.mkv");
    SharedBlock<Progress> progress(0u);
    CrashChild child([&](CrashChild::Reporter&) {
      g_stop_point = c.point;
      g_stop_nth = c.nth;
      set_mmap_kv_probe_for_testing(&stop_here);
      write_until_stopped(path, g, progress.get(), 100000);
    });
    ASSERT_TRUE(child.started());
    const auto end = child.wait();
    ASSERT_FALSE(end.signaled);
    ASSERT_EQ(end.code, 0) << "the child never reached the point";
    check_after_crash(path, progress->acked.load(), 300);
  }
}

// A process stopped between any two writes of a create leaves a file that
// opens as an empty store or reads as a torn create, never as corruption.
TEST(MmapKvCrash, StopAtEachStepOfACreate) {
  const MmapKvGeometry g = geometry(4, 8, 1 << 20);
  for (int nth = 1; nth <= 5; ++nth) {
    SCOPED_TRACE(nth);
    TempDir dir;
    const std::string path = dir.file("kv.mkv");
    CrashChild child([&](CrashChild::Reporter&) {
      g_stop_point = MmapKvProbePoint::kCreating;
      g_stop_nth = nth;
      set_mmap_kv_probe_for_testing(&stop_here);
      if (!MmapKv::create(fs(), path, g)) ::_exit(2);
      ::_exit(3);  // the create ran past every step
    });
    ASSERT_TRUE(child.started());
    const auto end = child.wait();
    ASSERT_FALSE(end.signaled);
    ASSERT_TRUE(end.code == 0 || (nth == 5 && end.code == 3)) << end.text();

    auto kv = MmapKv::open(fs(), path);
    if (!kv) {
      EXPECT_EQ(kv.error().kind(), MmapKvErrorKind::kTornAtOpen)
          << kv.error().message();
      EXPECT_EQ(kv.error().torn_class(),
                durable::shadow_store::torn_class::kZeroedMagic);
      continue;
    }
    EXPECT_EQ(end.code, 3) << "a create stopped midway opened as a store";
    EXPECT_EQ(expect_consistent(**kv).size(), 0u);
    for (uint64_t i = 0; i < 50; ++i)
      ASSERT_OK((*kv)->put(key_of(i), value_of(i)));
    EXPECT_EQ(expect_consistent(**kv).size(), 50u);
  }
}

TEST(MmapKvCrash, KilledAtRandomMomentsLosesNothingAcknowledged) {
  std::mt19937 rng(20240611);
  const MmapKvGeometry g = geometry(2, 22, 64 << 20);
  // These keys fill that directory (global depth 22, two slots a bucket) at
  // put 49533; a slow parent under load may let the child get that far
  // before the kill, so the child stops well short of it, leaving room for
  // the puts after the reopen.
  constexpr uint64_t kKeys = 40000;
  int killed_midway = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir.file("kv.mkv");
    SharedBlock<Progress> progress(0u);
    CrashChild child([&](CrashChild::Reporter&) {
      write_until_stopped(path, g, progress.get(), kKeys);
    });
    ASSERT_TRUE(child.started());
    // Wait until the child writes, then let it run a little more.
    while (progress->acked.load() == 0) ::usleep(100);
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(500, 20000)(rng)));
    if (end.signaled) {
      ++killed_midway;
    } else {
      ASSERT_EQ(end.code, 3) << "the writer failed";
    }
    check_after_crash(path, progress->acked.load(), 100);
  }
  EXPECT_GT(killed_midway, 0);
}

}  // namespace mmap_kv_crash_test
}  // namespace
}  // namespace tavrin::id_mapping
