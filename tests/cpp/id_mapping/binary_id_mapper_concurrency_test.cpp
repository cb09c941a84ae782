// Minting from many threads: distinct UUIDs get distinct ints with no gap,
// and threads racing on the same UUIDs agree on one int per UUID.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_concurrency_test {

using namespace mapper_testing;
using ::tavrin::testing::TempDir;

constexpr int kThreads = 8;
constexpr uint64_t kPerThread = 1500;

// Runs body(t) on kThreads threads at once.
template <class F>
void run_threads(F body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

TEST(BinaryIdMapperThreads, DistinctUuidsGetDistinctIntsWithoutGaps) {
  TempDir dir;
  const BinaryIdMapperParams params = small_params(dir.path());
  auto mapper = open_mapper(params);
  ASSERT_TRUE(mapper);
  ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
  std::vector<std::vector<uint64_t>> got(kThreads);
  run_threads([&](int t) {
    for (uint64_t k = 0; k < kPerThread; ++k) {
      auto minted = mapper->get_or_assign(uuid(t * kPerThread + k));
      ASSERT_TRUE(minted.is_ok()) << minted.error().message();
      got[t].push_back(*minted);
    }
  });
  std::vector<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t k = 0; k < kPerThread; ++k)
      EXPECT_EQ(mapper->get_uuid(got[t][k]), uuid(t * kPerThread + k));
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kThreads * kPerThread);
  for (uint64_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(mapper->next_int(), all.size());
  ASSERT_OK(mapper->flush());
  mapper.reset();

  mapper = open_mapper(params);  // both halves agree after the race
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->len(), all.size());
}

TEST(BinaryIdMapperThreads, ThreadsMintingTheSameUuidsAgreeOnOneIntEach) {
  TempDir dir;
  auto mapper = open_mapper(small_params(dir.path()));
  ASSERT_TRUE(mapper);
  ASSERT_OK(mapper->set_log_durability(durable::LogDurability::kDeferred));
  std::vector<std::vector<uint64_t>> got(kThreads,
                                         std::vector<uint64_t>(kPerThread));
  run_threads([&](int t) {
    // Each thread walks the same UUIDs from a different starting point, so
    // that first mints come from every thread.
    for (uint64_t step = 0; step < kPerThread; ++step) {
      const uint64_t k = (step + t * kPerThread / kThreads) % kPerThread;
      auto minted = mapper->get_or_assign(uuid(k));
      ASSERT_TRUE(minted.is_ok()) << minted.error().message();
      got[t][k] = *minted;
    }
  });
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << t;
  std::vector<uint64_t> ints = got[0];
  std::sort(ints.begin(), ints.end());
  EXPECT_EQ(std::adjacent_find(ints.begin(), ints.end()), ints.end());
  EXPECT_EQ(mapper->next_int(), kPerThread);
  EXPECT_EQ(mapper->len(), kPerThread);
  auto scan = mapper->consistency_scan();
  ASSERT_OK(scan);
  EXPECT_TRUE(scan->torn.empty());
  EXPECT_EQ(scan->forward, kPerThread);
}

}  // namespace binary_id_mapper_concurrency_test
}  // namespace
}  // namespace tavrin::id_mapping
