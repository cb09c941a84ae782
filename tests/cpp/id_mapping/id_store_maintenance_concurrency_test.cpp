// Writers, readers and pin holders keep working on an id store while
// maintenance passes run back to back: every acknowledged write stays
// readable throughout, and the store reopens with all of them.
#include <atomic>
#include <thread>
#include <vector>

#include "maintenance_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_maintenance_concurrency_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::maintenance_testing;
using O = durable::MaintenanceOutcome;

constexpr uint64_t kWriters = 2;
constexpr uint64_t kPerWriter = 3000;

uint64_t key_of(uint64_t writer, uint64_t i) { return writer * kPerWriter + i; }

template <class Adapter>
class IdStoreMaintenanceConcurrency : public ::testing::Test {};

using Adapters = ::testing::Types<UuidToIntAdapter, IntToUuidAdapter>;
TYPED_TEST_SUITE(IdStoreMaintenanceConcurrency, Adapters);

TYPED_TEST(IdStoreMaintenanceConcurrency, WritesAndReadsGoOnAcrossSwaps) {
  TempDir dir;
  auto& fs = durable::posix_file_system();
  TypeParam a = TypeParam::open(fs, dir.path());
  ASSERT_NE(a.store, nullptr);
  ASSERT_OK(a.store->set_durability(durable::LogDurability::kDeferred));

  std::atomic<uint64_t> progress[kWriters] = {};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        a.put(key_of(w, i), i + 1);
        if (i % 7 == 3) a.remove(key_of(w, i));
        progress[w].store(i + 1, std::memory_order_release);
      }
    });
  threads.emplace_back([&] {  // every acknowledged write is readable
    while (!done.load(std::memory_order_acquire)) {
      for (uint64_t w = 0; w < kWriters; ++w) {
        const uint64_t seen = progress[w].load(std::memory_order_acquire);
        for (uint64_t i = seen > 50 ? seen - 50 : 0; i < seen; ++i) {
          const int64_t want = i % 7 == 3 ? -1 : int64_t(i + 1);
          ASSERT_EQ(a.get(key_of(w, i)), want) << "writer " << w << " i " << i;
        }
      }
    }
  });
  threads.emplace_back([&] {  // pins come and go; some passes defer
    while (!done.load(std::memory_order_acquire)) {
      auto pin = a.store->pin(a.store->current_generation());
      ASSERT_OK(pin);
      std::this_thread::yield();
    }
  });

  // An int_to_uuid pass fails when the writers mint past the capacity it
  // sized for before it swaps; the store then serves on, and a later pass
  // sizes for the new watermark.
  uint64_t compacted = 0;
  uint64_t passes = 0;
  // At least two passes, even when the writers finish during the first.
  while (progress[0].load() < kPerWriter || progress[1].load() < kPerWriter ||
         passes < 2) {
    auto r = a.maintain(/*force=*/true);
    ++passes;
    compacted += outcome_as<O::Compacted>(r) != nullptr;
    if (!r.is_ok()) {
      EXPECT_NE(r.error().find("int overflow: assigned more than"),
                std::string::npos)
          << r.error();
    }
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  EXPECT_GT(passes, 1u);
  // Alone, a pass always completes.
  auto last = a.maintain(/*force=*/true);
  ASSERT_NE(outcome_as<O::Compacted>(last), nullptr)
      << ::tavrin::testing::error_text(last);
  EXPECT_EQ(a.store->current_generation(), compacted + 1);

  Model model;
  for (uint64_t w = 0; w < kWriters; ++w)
    for (uint64_t i = 0; i < kPerWriter; ++i)
      if (i % 7 != 3) model[key_of(w, i)] = i + 1;
  expect_model(a, model, kWriters * kPerWriter);
  ASSERT_OK(a.store->flush_pending());
  a.store.reset();
  a = TypeParam::open(fs, dir.path());
  ASSERT_NE(a.store, nullptr);
  EXPECT_EQ(a.store->current_generation(), compacted + 1);
  expect_model(a, model, kWriters * kPerWriter);
}

}  // namespace id_store_maintenance_concurrency_test
}  // namespace
}  // namespace tavrin::id_mapping
