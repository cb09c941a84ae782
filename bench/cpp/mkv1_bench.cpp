// Lookups in an MKV1 hash file of 10M random 16-byte keys (8-byte values,
// the default bucket capacity of 16), from 1 and 8 threads, beside an
// std::unordered_map of the same pairs as the in-memory ceiling.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "id_mapping/mmap_kv/mmap_kv.h"

namespace {

using tavrin::id_mapping::MmapKv;
using tavrin::id_mapping::MmapKvErrorKind;
using tavrin::id_mapping::MmapKvGeometry;
using Key = std::array<uint8_t, 16>;

// Times random point lookups in a memory-mapped MKV1 file and in a hash map holding the same
// pairs. One Fixture, built on first use and shared by both benchmarks and their threads, draws
// the keys and stores each key's index as its value in both structures. The timed loops then pick
// keys through next_index and only read from the fixture.
constexpr uint64_t kKeys = 10'000'000;

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h;
    std::memcpy(&h, k.data(), 8);  // random bytes: any 8 of them will do
    return h;
  }
};

struct Fixture {
  std::vector<Key> keys;
  std::string dir;
  std::unique_ptr<MmapKv> kv;
  std::unordered_map<Key, uint64_t, KeyHash> map;

  Fixture() {
    std::mt19937_64 rng(42);
    keys.resize(kKeys);
    for (Key& k : keys) {
      uint64_t a = rng(), b = rng();
      std::memcpy(k.data(), &a, 8);
      std::memcpy(k.data() + 8, &b, 8);
    }
    dir =
        (std::filesystem::temp_directory_path() / "tavrin-mkv1-bench").string();
    std::filesystem::create_directories(dir);
    // Planned as a compaction plans it, growing the depth when a bucket
    // cannot split further.
    MmapKvGeometry g =
        MmapKv::plan_geometry({0, 16, 8, 16, 12}, 12, 8 << 20, kKeys);
    for (;;) {
      auto created = MmapKv::create(tavrin::durable::posix_file_system(),
                                    dir + "/base.mkv", g);
      if (!created.is_ok()) std::abort();
      kv = std::move(*created);
      bool refused = false;
      for (uint64_t i = 0; i < kKeys && !refused; ++i) {
        auto put = kv->put(
            keys[i],
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&i), 8));
        if (!put.is_ok()) {
          // These two errors mean that the planned geometry was too small, so the load starts over
          // from key 0 with a larger one. Any other error ends the run.
          if (put.error().kind() != MmapKvErrorKind::kDirectoryFull &&
              put.error().kind() != MmapKvErrorKind::kDimensionOverflow)
            std::abort();
          refused = true;
        }
      }
      if (!refused) break;
      g.max_global_depth += 1;
      g.sparse_file_size *= 2;
    }
    map.reserve(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) map.emplace(keys[i], i);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  // The first thread to get here builds the fixture while the others wait for it. Being a static
  // object, it is destroyed at normal exit, which removes the directory.
  static Fixture f;
  return f;
}

// A random-looking walk over all keys, different per thread.
uint64_t next_index(uint64_t& state) {
  // The sum may wrap, which is well defined for unsigned integers. Thread 0 starts at 12345, and
  // its first call returns index 2,872,661.
  state += 0x9E3779B97F4A7C15ULL;
  return (state >> 11) % kKeys;
}

void BM_Mkv1Get(benchmark::State& state) {
  Fixture& f = fixture();
  // The library adds up counters over the threads, so one thread sets them; with eight, the depth
  // would be reported eight times too high.
  if (state.thread_index() == 0) {
    state.counters["depth"] = f.kv->global_depth();
    state.counters["buckets"] = f.kv->bucket_count();
    state.counters["file_MiB"] = double(f.kv->mapped_length() >> 20);
  }
  uint64_t walk = 12345 + state.thread_index() * 7919;
  std::array<uint8_t, 8> value;
  for (auto _ : state) {
    auto got = f.kv->get(f.keys[next_index(walk)], value);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mkv1Get)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedMapGet(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  for (auto _ : state) {
    auto it = f.map.find(f.keys[next_index(walk)]);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
