// A child process writes to the uuid_to_int store at-ack (puts, overwrites
// and removes) and is killed with SIGKILL at a random moment; the reopened
// store must answer every acknowledged write, and the write in flight either
// way.
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>

#include "durable/shadow_store/store_files.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "shadow_store_test_util.h"
#include "support/crash_child.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_mmap_kv_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;

constexpr uint32_t kKeys = 64;  // small, so that keys are written many times
constexpr int64_t kAbsent = -1;

struct Op {
  uint32_t key;
  int64_t value;  // kAbsent for a remove
};

// The op number i of a run: mostly puts of fresh values, every fifth a
// remove, over a small key set.
Op op_at(uint64_t i) {
  const uint32_t key = static_cast<uint32_t>((i * 7919) % kKeys);
  if (i % 5 == 4) return {key, kAbsent};
  return {key, static_cast<int64_t>(i)};
}

[[noreturn]] void run_child(const std::string& dir, uint64_t first,
                            CrashChild::Reporter& reporter) {
  auto store =
      ShadowPageMmapKv::open_or_create(real_fs(), dir, small_geometry());
  if (!store.is_ok()) _exit(2);
  for (uint64_t i = first;; ++i) {
    const Op op = op_at(i);
    const bool ok =
        op.value == kAbsent
            ? (*store)->remove(uuid(op.key)).is_ok()
            : (*store)
                  ->put(uuid(op.key), value32(static_cast<uint32_t>(op.value)))
                  .is_ok();
    if (!ok) _exit(3);
    if (!reporter.send(i)) _exit(4);
  }
}

int64_t answer(const ShadowPageMmapKv& store, uint32_t key) {
  auto got = store.get(uuid(key));
  EXPECT_TRUE(got.is_ok());
  if (!got.is_ok() || !got->has_value()) return kAbsent;
  return static_cast<int64_t>(decode_int_value(false, **got));
}

TEST(ShadowPageMmapKvCrash, AcknowledgedWritesSurviveSigkill) {
  TempDir dir;
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(3000, 40000);

  std::map<uint32_t, int64_t> state;  // acknowledged value per key
  uint64_t next = 0;
  uint64_t total_acked = 0;
  for (int round = 0; round < 10; ++round) {
    CrashChild child(
        [&](CrashChild::Reporter& r) { run_child(dir.path(), next, r); });
    ASSERT_TRUE(child.started());
    uint64_t acked = next;  // ops [next, acked) were acknowledged
    uint64_t i;
    // Round 0 may stop the child while it creates the store; later rounds
    // let it acknowledge one write first, however slow the machine.
    if (round > 0 && child.receive(&i)) {
      EXPECT_EQ(i, acked);
      acked = i + 1;
    }
    const auto end =
        child.kill_and_wait(std::chrono::microseconds(pause_us(rng)));
    ASSERT_TRUE(end.signaled) << "child " << end.text();

    while (child.receive(&i)) {
      EXPECT_EQ(i, acked);
      acked = i + 1;
    }
    for (uint64_t j = next; j < acked; ++j)
      state[op_at(j).key] = op_at(j).value;
    total_acked += acked - next;

    auto store = ShadowPageMmapKv::open_or_create(real_fs(), dir.path(),
                                                  small_geometry());
    ASSERT_TRUE(store.is_ok()) << store.error().message();
    // The op in flight may or may not have landed; every other key must
    // answer exactly its last acknowledged write.
    const Op in_flight = op_at(acked);
    for (uint32_t key = 0; key < kKeys; ++key) {
      const auto it = state.find(key);
      const int64_t want = it == state.end() ? kAbsent : it->second;
      const int64_t got = answer(**store, key);
      if (key == in_flight.key && got == in_flight.value) {
        state[key] = got;  // it landed: from now on it counts
        continue;
      }
      EXPECT_EQ(got, want) << "round " << round << " key " << key;
    }
    if (::testing::Test::HasFailure()) return;
    next = acked + 1;  // the op in flight is never repeated
  }
  EXPECT_GT(total_acked, 0u);
}

}  // namespace shadow_page_mmap_kv_crash_test
}  // namespace
}  // namespace tavrin::id_mapping
