// Eight reader threads and one writer on one uuid_to_int store. Every value
// a reader sees must be one the writer wrote for that key, and a key the
// writer has acknowledged must never read as absent until its removal.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "durable/shadow_store/store_files.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_mmap_kv_concurrency_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;

constexpr uint32_t kBaseKeys = 2000;   // keys 0..1999 live in the base
constexpr uint32_t kDeltaKeys = 6000;  // keys 2000.. the writer adds
constexpr uint32_t kReaders = 8;

// Keys the writer overwrites carry this value, a base key k carries k, a
// new key k carries k + 1'000'000.
constexpr uint32_t kOverwritten = 7;

TEST(ShadowPageMmapKvConcurrency, ReadersSeeOnlyWrittenValues) {
  TempDir dir;
  std::vector<std::pair<uint64_t, uint32_t>> base;
  for (uint32_t k = 0; k < kBaseKeys; ++k) base.emplace_back(k, k);
  write_store(dir.path(), 1, base, {});
  auto opened =
      ShadowPageMmapKv::open_or_create(real_fs(), dir.path(), small_geometry());
  ASSERT_OK(opened);
  ShadowPageMmapKv& store = **opened;
  ASSERT_OK(store.set_durability(durable::LogDurability::kDeferred));

  // Keys below `published` have been acknowledged by the writer.
  std::atomic<uint32_t> published{kBaseKeys};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bad{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    uint8_t buffer[4];
    uint64_t n = 0;
    while (!done.load(std::memory_order_acquire)) {
      const uint32_t limit = published.load(std::memory_order_acquire);
      const uint32_t key = rng() % (kBaseKeys + kDeltaKeys);
      const bool as_of = (rng() & 7) == 0;
      bool found = false;
      uint64_t value = 0;
      if (as_of) {
        auto got = store.get_at_generation(uuid(key), 1);
        if (!got.is_ok()) {
          ++bad;
          continue;
        }
        found = got->has_value();
        if (found) value = decode_int_value(false, **got);
      } else {
        auto got = store.get(uuid(key), buffer);
        if (!got.is_ok()) {
          ++bad;
          continue;
        }
        found = *got;
        value = decode_int_value(false, buffer);
      }
      ++n;
      const uint64_t own = key < kBaseKeys ? key : key + 1'000'000;
      // Every third base key is removed and every fifth overwritten;
      // anything else must be present once published.
      const bool removable = key < kBaseKeys && key % 3 == 0;
      if (found) {
        if (value != own && value != kOverwritten) ++bad;
      } else if (key < limit && !removable) {
        ++bad;
      }
      if ((n & 1023) == 0) (void)store.approx_len();
    }
    reads += n;
  };

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kReaders; ++i) threads.emplace_back(reader, i + 1);

  for (uint32_t key = kBaseKeys; key < kBaseKeys + kDeltaKeys; ++key) {
    ASSERT_OK(store.put(uuid(key), value32(key + 1'000'000)));
    published.store(key + 1, std::memory_order_release);
    const uint32_t old = key - kBaseKeys;  // walk the base keys alongside
    if (old < kBaseKeys && old % 3 == 0) ASSERT_OK(store.remove(uuid(old)));
    if (old < kBaseKeys && old % 5 == 0 && old % 3 != 0)
      ASSERT_OK(store.put(uuid(old), value32(kOverwritten)));
    if (key % 2000 == 0) ASSERT_OK(store.flush_pending());
  }
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), uint64_t{kReaders});
  // New keys, removed base keys (667) and overwritten ones (400 - 134).
  EXPECT_EQ(store.delta_entry_count(), kDeltaKeys + 667u + 266u);
}

}  // namespace shadow_page_mmap_kv_concurrency_test
}  // namespace
}  // namespace tavrin::id_mapping
