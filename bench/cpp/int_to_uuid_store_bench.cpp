// Lookups of an int_to_uuid store whose base holds 10M live ints, from 1 and
// 8 threads, at random-looking ints: with an empty delta, and again with
// 100k ints in the delta (each lookup then probes the delta table first).
// Beside them a plain std::vector of the same UUIDs as the in-memory ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "id_mapping/int_to_uuid/int_to_uuid_base.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace {

using tavrin::IdSpace;
using tavrin::id_mapping::IuidBase;
using tavrin::id_mapping::ShadowPageI2uStore;
using tavrin::id_mapping::UuidBytes;

constexpr uint64_t kInts = 10'000'000;
constexpr uint64_t kDeltaInts = 100'000;

UuidBytes uuid_of(uint64_t i) {
  UuidBytes u;
  const uint64_t a = i * 0x9E3779B97F4A7C15ULL, b = ~i;
  std::memcpy(u.data(), &a, 8);
  std::memcpy(u.data() + 8, &b, 8);
  return u;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<ShadowPageI2uStore> store;
  std::vector<UuidBytes> ceiling;
  bool delta_added = false;

  Fixture() {
    auto& fs = tavrin::durable::posix_file_system();
    dir =
        (std::filesystem::temp_directory_path() / "tavrin-i2u-bench").string();
    std::filesystem::remove_all(dir);
    // A base as a compaction would leave it, then a store opened over it.
    auto opened =
        ShadowPageI2uStore::open_or_create(fs, dir, 4096, IdSpace::kU64);
    if (!opened.is_ok()) std::abort();
    opened->reset();
    auto base = IuidBase::create(
        fs, dir + "/base-0.bin",
        tavrin::id_mapping::iuid::size_for_capacity(kInts), IdSpace::kU64);
    if (!base.is_ok()) std::abort();
    for (uint64_t i = 0; i < kInts; ++i) (*base)->write_slot(i, uuid_of(i));
    (*base)->set_live_count(kInts);
    (*base)->raise_next_int(kInts);
    if (!(*base)->sync().is_ok()) std::abort();
    base->reset();
    opened = ShadowPageI2uStore::open_or_create(fs, dir, 4096, IdSpace::kU64);
    if (!opened.is_ok() || (*opened)->len() != kInts) std::abort();
    store = std::move(*opened);

    ceiling.resize(kInts);
    for (uint64_t i = 0; i < kInts; ++i) ceiling[i] = uuid_of(i);
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // Ints above the base's, so the lookups still end in the base.
  void add_delta() {
    if (delta_added) return;
    delta_added = true;
    if (!store->set_durability(tavrin::durable::LogDurability::kDeferred)
             .is_ok())
      std::abort();
    for (uint64_t i = kInts; i < kInts + kDeltaInts; ++i)
      if (!store->put(i, uuid_of(i)).is_ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A random-looking walk over all ints, different per thread.
uint64_t next_int(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  return (state >> 11) % kInts;
}

void run_store_gets(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  for (auto _ : state) {
    auto got = f.store->get(next_int(walk));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_I2uStoreGet(benchmark::State& state) { run_store_gets(state); }
BENCHMARK(BM_I2uStoreGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_I2uStoreGetBesideDelta(benchmark::State& state) {
  if (state.thread_index() == 0) fixture().add_delta();
  run_store_gets(state);
}
BENCHMARK(BM_I2uStoreGetBesideDelta)->Threads(1)->Threads(8)->UseRealTime();

void BM_VectorGet(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  for (auto _ : state) {
    UuidBytes u = f.ceiling[next_int(walk)];
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
