// Readers without a lock beside writers: every value a reader sees is one
// that was written for that key, a key whose put returned is always found,
// and an overwrite that returned is never read back as the older value,
// while buckets split and the directory doubles underneath.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/mmap_kv_test_util.h"
#include "test_util.h"

// Sanitized builds run fewer keys: still enough splits for a directory
// depth above 12, in a fraction of the time on a small machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TAVRIN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TAVRIN_UNDER_SANITIZER 1
#endif
#endif

namespace tavrin::id_mapping {
namespace {
namespace mmap_kv_concurrency_test {

using namespace testing;
using ::tavrin::testing::TempDir;

#ifdef TAVRIN_UNDER_SANITIZER
constexpr uint64_t kKeys = 30000;
#else
constexpr uint64_t kKeys = 200000;
#endif
constexpr uint64_t kLag = 1000;  // key i - kLag is overwritten after key i

uint64_t encode(uint64_t key, uint64_t version) { return key << 8 | version; }

struct Failures {
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> wrong_value{0};
  std::atomic<uint64_t> missing{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> phantom{0};
  std::string first_error;
  std::atomic<bool> noted{false};

  void note(const std::string& what) {
    if (!noted.exchange(true)) first_error = what;
  }
};

// Values are four equal words, key << 16 | version, so that a read that
// mixes two writes shows.
using Value = std::array<uint8_t, 32>;
Value wide_value(uint64_t key, uint64_t version) {
  Value v;
  const uint64_t w = key << 16 | version;
  for (int i = 0; i < 4; ++i) std::memcpy(v.data() + 8 * i, &w, 8);
  return v;
}

TEST(MmapKvConcurrency, EightReadersBesideOneWriter) {
  TempDir dir;
  auto created =
      MmapKv::create(durable::posix_file_system(), dir.file("kv.mkv"),
                     geometry(4, 22, 128 << 20, 16, 32));
  ASSERT_OK(created);
  MmapKv& kv = **created;
  // Keys [0, kKeys) are inserted in order; even key i - kLag is overwritten
  // (version 2) right after key i; [kKeys, 2 kKeys) are never written; the
  // 64 hot keys from 2 kKeys on are overwritten all the time.
  const uint64_t kHot = 2 * kKeys;
  for (uint64_t h = 0; h < 64; ++h)
    ASSERT_OK(kv.put(key_of(kHot + h), wide_value(kHot + h, 1)));

  std::atomic<uint64_t> published{0};
  std::atomic<bool> done{false};
  Failures f;

  auto reader = [&](int seed) {
    std::mt19937_64 rng(seed);
    Value out;
    while (!done.load(std::memory_order_acquire)) {
      const uint64_t p = published.load(std::memory_order_acquire);
      uint64_t j = rng() % (p + 64);
      if (rng() % 16 == 0) j += kKeys;  // never written
      if (rng() % 4 == 0) j = kHot + rng() % 64;
      auto got = kv.get(key_of(j), out);
      f.reads.fetch_add(1, std::memory_order_relaxed);
      if (!got.is_ok()) {
        f.errors.fetch_add(1);
        f.note(got.error().message());
        continue;
      }
      if (!*got) {
        if (j < p || j >= kHot) {
          f.missing.fetch_add(1);
          f.note("written key " + std::to_string(j) + " not found");
        }
        continue;
      }
      uint64_t w[4];
      std::memcpy(w, out.data(), 32);
      const uint64_t version = w[0] & 0xFFFF;
      if (j >= kKeys && j < kHot) {
        f.phantom.fetch_add(1);
        f.note("never-written key found");
      } else if ((w[0] >> 16) != j || w[1] != w[0] || w[2] != w[0] ||
                 w[3] != w[0] || version == 0) {
        f.wrong_value.fetch_add(1);
        f.note("key " + std::to_string(j) + " read a mixed value");
      } else if (j < kKeys && j % 2 == 0 && j + kLag < p && version != 2) {
        f.stale.fetch_add(1);
        f.note("key " + std::to_string(j) + " read before its overwrite");
      }
    }
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) readers.emplace_back(reader, 1000 + r);
  std::string writer_error;
  for (uint64_t i = 0; i < kKeys && writer_error.empty(); ++i) {
    auto put = kv.put(key_of(i), wide_value(i, 1));
    if (put.is_ok() && i % 2 == 0 && i >= kLag)
      put = kv.put(key_of(i - kLag), wide_value(i - kLag, 2));
    for (uint64_t h = 0; h < 4 && put.is_ok(); ++h) {
      const uint64_t hot = kHot + (i * 4 + h) % 64;
      put = kv.put(key_of(hot), wide_value(hot, 1 + (i + h) % 60000));
    }
    if (!put.is_ok()) writer_error = put.error().message();
    published.store(i + 1, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(writer_error, "");
  EXPECT_GT(kv.global_depth(), 12u);
  EXPECT_GT(f.reads.load(), kKeys);
  EXPECT_EQ(f.errors.load(), 0u) << f.first_error;
  EXPECT_EQ(f.missing.load(), 0u) << f.first_error;
  EXPECT_EQ(f.wrong_value.load(), 0u) << f.first_error;
  EXPECT_EQ(f.stale.load(), 0u) << f.first_error;
  EXPECT_EQ(f.phantom.load(), 0u) << f.first_error;
  EXPECT_EQ(kv.len(), kKeys + 64);
}

TEST(MmapKvConcurrency, FourWritersAndFourReaders) {
  TempDir dir;
  auto created = MmapKv::create(durable::posix_file_system(),
                                dir.file("kv.mkv"), geometry(3, 22, 64 << 20));
  ASSERT_OK(created);
  MmapKv& kv = **created;
  constexpr int kWriters = 4;
  const uint64_t per_writer = kKeys / 4;
  std::array<std::atomic<uint64_t>, kWriters> published{};
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> write_errors{0};
  Failures f;

  auto writer = [&](int w) {
    for (uint64_t n = 0; n < per_writer; ++n) {
      const uint64_t i = n * kWriters + w;
      if (!kv.put(key_of(i), value_of(encode(i, 1))).is_ok()) {
        write_errors.fetch_add(1);
        break;
      }
      published[w].store(n + 1, std::memory_order_release);
    }
    writers_left.fetch_sub(1);
  };
  auto reader = [&](int seed) {
    std::mt19937_64 rng(seed);
    std::array<uint8_t, 8> out;
    while (writers_left.load() > 0) {
      const int w = static_cast<int>(rng() % kWriters);
      const uint64_t p = published[w].load(std::memory_order_acquire);
      const uint64_t n = rng() % (p + 8);
      const uint64_t i = n * kWriters + w;
      auto got = kv.get(key_of(i), out);
      f.reads.fetch_add(1, std::memory_order_relaxed);
      if (!got.is_ok()) {
        f.errors.fetch_add(1);
        f.note(got.error().message());
      } else if (!*got) {
        if (n < p) f.missing.fetch_add(1);
      } else if (as_u64(out) != encode(i, 1)) {
        f.wrong_value.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < 4; ++r) threads.emplace_back(reader, 77 + r);
  for (auto& t : threads) t.join();

  EXPECT_EQ(write_errors.load(), 0u);
  EXPECT_EQ(f.errors.load(), 0u) << f.first_error;
  EXPECT_EQ(f.missing.load(), 0u);
  EXPECT_EQ(f.wrong_value.load(), 0u);
  EXPECT_EQ(kv.len(), per_writer * kWriters);
  EXPECT_EQ(expect_consistent(kv).size(), per_writer * kWriters);
}

}  // namespace mmap_kv_concurrency_test
}  // namespace
}  // namespace tavrin::id_mapping
