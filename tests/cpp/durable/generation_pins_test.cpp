/*
 * Checks how pins on generations are counted, released and used to hold back a fold. Each test
 * creates a tracker, takes guards from it with pin() or pin_at_generation(), and reads the tracker
 * again after guards are released, moved or destroyed. Guards keep the tracker alive, so a pin
 * stays valid after the object that handed it out is gone. The last test drives the same pin and
 * release paths from six threads at once.
 */
#include "durable/generation_pins.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace generation_pins_test {

TEST(GenerationPins, CountsDistinctGenerationsAndTheSmallest) {
  auto tracker = GenerationPinTracker::create();
  EXPECT_EQ(tracker->min_pinned(), std::nullopt);
  EXPECT_EQ(tracker->pinned_count(), 0u);

  // Optionals let the test end one guard at a time. Two pins on 5 and one on 3 make two distinct
  // generations, while pin_count(5) counts the guards on 5.
  std::optional<PinGuard> five_a(tracker->pin(5));
  std::optional<PinGuard> five_b(tracker->pin(5));
  std::optional<PinGuard> three(tracker->pin(3));
  EXPECT_EQ(tracker->min_pinned(), 3u);
  EXPECT_EQ(tracker->pinned_count(), 2u);
  EXPECT_EQ(tracker->pin_count(5), 2u);

  three.reset();
  EXPECT_EQ(tracker->min_pinned(), 5u);
  EXPECT_EQ(tracker->pinned_count(), 1u);
  five_a.reset();
  EXPECT_EQ(tracker->min_pinned(), 5u);  // the other guard still holds it
  five_b.reset();
  EXPECT_EQ(tracker->min_pinned(), std::nullopt);
  EXPECT_EQ(tracker->pinned_count(), 0u);
}

TEST(GenerationPins, EveryGuardUnpinsExactlyOnce) {
  auto tracker = GenerationPinTracker::create();
  PinGuard outer = tracker->pin(4);
  {
    PinGuard inner = tracker->pin(4);
    EXPECT_EQ(tracker->pin_count(4), 2u);
    inner.release();
    EXPECT_FALSE(inner.held());
    inner.release();  // a second release does nothing
    EXPECT_EQ(tracker->pin_count(4), 1u);
  }  // nor does the destructor of a released guard
  EXPECT_EQ(tracker->pin_count(4), 1u);

  PinGuard moved = std::move(outer);  // the pin moves, it is not doubled
  EXPECT_EQ(tracker->pin_count(4), 1u);
  EXPECT_EQ(moved.generation(), 4u);

  PinGuard other = tracker->pin(9);
  // The target must give up its own pin on 9 as it takes over the pin on 4, or 9 would stay pinned
  // with no guard left to release it.
  other = std::move(moved);  // assignment ends the pin on 9
  EXPECT_EQ(tracker->pin_count(9), 0u);
  EXPECT_EQ(tracker->pin_count(4), 1u);
  other.release();
  EXPECT_EQ(tracker->pinned_count(), 0u);
}

// A store hands out a pin and goes away first; the pin still unpins cleanly
// and the tracker is freed with the last guard (ASan checks the frees).
TEST(GenerationPins, GuardOutlivesTheStoreThatHandedItOut) {
  struct Store {
    std::shared_ptr<GenerationPinTracker> pins = GenerationPinTracker::create();
  };
  auto store = std::make_unique<Store>();
  // A weak pointer watches the tracker without keeping it alive, so its expiry after the last
  // release shows that no other owner remains.
  std::weak_ptr<GenerationPinTracker> watch = store->pins;
  PinGuard a = store->pins->pin(2);
  PinGuard b = store->pins->pin(2);
  store.reset();

  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->pin_count(2), 2u);
  a.release();
  EXPECT_FALSE(watch.expired());
  b.release();
  EXPECT_TRUE(watch.expired());
}

TEST(GenerationPins, StorePinRefusesAGenerationThatDoesNotExistYet) {
  auto tracker = GenerationPinTracker::create();
  auto at_current = pin_at_generation(*tracker, 7, 7);
  ASSERT_OK(at_current);
  EXPECT_EQ(at_current->generation(), 7u);
  EXPECT_OK(pin_at_generation(*tracker, 0, 7));

  auto above = pin_at_generation(*tracker, 8, 7);
  ASSERT_FALSE(above.is_ok());
  EXPECT_EQ(above.error().message(),
            "pin: requested generation 8 > current generation 7 (no such "
            "state exists in this store)");
  EXPECT_EQ(tracker->pinned_count(), 1u);  // only the pin at 7 is held
}

TEST(GenerationPins, FoldDefersWhilePinnedAtOrBelowIt) {
  struct Case {
    std::vector<uint64_t> pinned;
    uint64_t fold;
    std::optional<uint64_t> blocking;
  };
  // The smallest pin blocks a fold when it is at or below the fold: pins 9 and 3 block a fold at
  // 3, reporting 3, but not a fold at 2.
  const Case cases[] = {
      {{}, 5, std::nullopt},
      {{5}, 5, 5},
      {{5}, 4, std::nullopt},
      {{5}, 6, 5},
      {{9, 3}, 3, 3},
      {{9, 3}, 2, std::nullopt},
      {{0}, 0, 0},
      {{UINT64_MAX}, UINT64_MAX - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto tracker = GenerationPinTracker::create();
    std::vector<PinGuard> guards;
    for (uint64_t g : c.pinned) guards.push_back(tracker->pin(g));
    EXPECT_EQ(tracker->pin_blocking_fold(c.fold), c.blocking)
        << "fold " << c.fold;
  }
}

TEST(GenerationPins, ConcurrentPinsBalance) {
  auto tracker = GenerationPinTracker::create();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!go.load()) std::this_thread::yield();
      std::vector<PinGuard> held;
      // At most four guards per thread over generations 0 to 7 make the threads share generations,
      // so the same counts rise and fall concurrently.
      for (int i = 0; i < 20000; ++i) {
        if (held.size() < 4 && rng() % 2) {
          held.push_back(tracker->pin(rng() % 8));
        } else if (!held.empty()) {
          held.pop_back();
        }
        (void)tracker->min_pinned();
      }
    });
  }
  go = true;
  // Guards still held when the loop ends are dropped with the thread's vector, so the counts are
  // final only after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(tracker->pinned_count(), 0u);
  EXPECT_EQ(tracker->min_pinned(), std::nullopt);
}

}  // namespace generation_pins_test
}  // namespace
}  // namespace tavrin::durable
