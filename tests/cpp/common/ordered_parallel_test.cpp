// The ordered batch loop: results in item order on and off the pool, the
// calling thread alone below the threshold, and one failing item failing
// the whole batch.
#include "common/ordered_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin {
namespace {
namespace ordered_parallel_test {

TEST(OrderedParallel, ResultsKeepItemOrderOnAndOffThePool) {
  for (size_t count : {0u, 1u, 63u, 64u, 10000u}) {
    auto r = map_in_order<uint64_t>(count, 64, [](size_t i) -> Result<uint64_t> {
      return uint64_t{i} * i;
    });
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r->size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ((*r)[i], uint64_t{i} * i);
  }
}

TEST(OrderedParallel, BelowTheThresholdItemsRunInOrderOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::vector<size_t> order;
  Status st = run_in_order(63, 64, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
    // The first failure ends the batch: later items never run.
    return i == 40 ? Status::invalid_argument("item 40") : Status::ok();
  });
  EXPECT_EQ(st.message(), "item 40");
  ASSERT_EQ(order.size(), 41u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(OrderedParallel, OneFailingItemFailsALargeBatch) {
  std::atomic<size_t> ran{0};
  auto r = map_in_order<int>(100000, 64, [&](size_t i) -> Result<int> {
    ++ran;
    if (i == 777) return Status::invalid_argument("bad item");
    return 1;
  });
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "bad item");
  // Items not yet started when the failure was seen were skipped.
  EXPECT_LT(ran.load(), 100000u);
}

}  // namespace ordered_parallel_test
}  // namespace
}  // namespace tavrin
