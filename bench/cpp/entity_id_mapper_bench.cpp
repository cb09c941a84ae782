// The in-memory entity id mapper at the core level: single get-int of known
// UUIDs, the batch door without and with minting, and the JSON form, per
// UUID. std::unordered_map<std::string, uint64_t> is the C++ peer for the
// single lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "id_mapping/entity/entity_id_mapper_class.h"

namespace tavrin::id_mapping {
namespace {

// Number of UUIDs in each set built here; BM_LoadFromJson1M also divides by it directly, so it
// must stay equal to the number of entries loaded() mints.
constexpr size_t kCount = 1'000'000;

// Random version-4 style UUID texts, 36 characters.
std::vector<std::string> make_uuids(size_t n, uint64_t seed) {
  // A fixed seed gives the same texts on every run, so repeated measurements work on identical
  // keys.
  std::mt19937_64 rng(seed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t hi = rng();
    const uint64_t lo = rng();
    std::string s(36, '-');
    int bit = 0;
    for (int pos = 0; pos < 36; ++pos) {
      // The string starts as all hyphens, so these four positions are already right; skipping them
      // leaves `bit` unchanged and no random bits are lost.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) continue;
      const uint64_t word = bit < 64 ? hi : lo;
      // Takes four bits at a time, highest first: bit 0 shifts `hi` by 60, bit 60 shifts it by 0,
      // and bit 64 moves on to `lo` with a shift of 60 again. The 32 digits use up exactly the 128
      // bits.
      s[pos] = kHex[(word >> (60 - bit % 64)) & 15];
      bit += 4;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void add_per_uuid(benchmark::State& state, size_t per_iteration) {
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * per_iteration));
  // Seconds per UUID, shown with an SI prefix ("85n" = 85 ns).
  state.counters["per_uuid"] =
      benchmark::Counter(static_cast<double>(per_iteration),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

struct Loaded {
  std::vector<std::string> uuids;     // in minting order
  std::vector<std::string> shuffled;  // the same, in random order
  std::unique_ptr<EntityIdMapperClass> mapper;
};

// Built on the first call and kept for the whole process, so callers fetch it before their timed
// loop. The benchmarks share this one mapper, so none may add to or clear it.
const Loaded& loaded() {
  static const Loaded* l = [] {
    auto* x = new Loaded;
    x->uuids = make_uuids(kCount, 1);
    x->shuffled = x->uuids;
    // Lookups then visit keys in a different order from the one they were minted in, instead of
    // walking memory in insertion order.
    std::shuffle(x->shuffled.begin(), x->shuffled.end(), std::mt19937_64(2));
    x->mapper = std::make_unique<EntityIdMapperClass>(IdSpace::kU64);
    auto r = x->mapper->mapper_get_int_batch(
        std::span<const std::string>(x->uuids), true);
    if (!r.is_ok()) std::abort();
    return x;
  }();
  return *l;
}

void BM_GetIntKnown(benchmark::State& state) {
  const Loaded& l = loaded();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.mapper->get_int_big(l.shuffled[i]));
    if (++i == l.shuffled.size()) i = 0;
  }
  add_per_uuid(state, 1);
}
BENCHMARK(BM_GetIntKnown);

void BM_StdUnorderedMapGetKnown(benchmark::State& state) {
  const Loaded& l = loaded();
  // Static because the library may call this function several times while settling on an iteration
  // count; the million inserts happen once, outside the timed loop.
  static const auto* peer = [&] {
    auto* m = new std::unordered_map<std::string, uint64_t>;
    m->reserve(l.uuids.size());
    for (size_t k = 0; k < l.uuids.size(); ++k) m->emplace(l.uuids[k], k + 1);
    return m;
  }();
  size_t i = 0;
  for (auto _ : state) {
    auto it = peer->find(l.shuffled[i]);
    benchmark::DoNotOptimize(it);
    if (++i == l.shuffled.size()) i = 0;
  }
  add_per_uuid(state, 1);
}
BENCHMARK(BM_StdUnorderedMapGetKnown);

void BM_GetIntBatchKnown(benchmark::State& state) {
  const Loaded& l = loaded();
  EntityIdMapperClass& mapper = *l.mapper;
  for (auto _ : state) {
    // Minting is off; every key was minted in loaded(), so this measures lookups alone.
    auto r = mapper.mapper_get_int_batch(
        std::span<const std::string>(l.shuffled), false);
    benchmark::DoNotOptimize(r);
  }
  add_per_uuid(state, l.shuffled.size());
}
BENCHMARK(BM_GetIntBatchKnown)->Unit(benchmark::kMillisecond);

void BM_GetIntBatchMint1M(benchmark::State& state) {
  const std::vector<std::string> uuids = make_uuids(kCount, 3);
  for (auto _ : state) {
    // Each iteration needs an empty mapper, otherwise later ones would find the UUIDs instead of
    // minting them. Construction is kept off the clock.
    state.PauseTiming();
    auto mapper = std::make_unique<EntityIdMapperClass>(IdSpace::kU64);
    state.ResumeTiming();
    auto r =
        mapper->mapper_get_int_batch(std::span<const std::string>(uuids), true);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    // Freed explicitly while the clock is stopped; left to the end of the scope, the teardown
    // would be timed.
    mapper.reset();
    state.ResumeTiming();
  }
  add_per_uuid(state, uuids.size());
}
BENCHMARK(BM_GetIntBatchMint1M)->Unit(benchmark::kMillisecond);

void BM_SaveToJson1M(benchmark::State& state) {
  const Loaded& l = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(l.mapper->save_to_json());
  add_per_uuid(state, l.uuids.size());
}
BENCHMARK(BM_SaveToJson1M)->Unit(benchmark::kMillisecond);

void BM_LoadFromJson1M(benchmark::State& state) {
  const std::string json = loaded().mapper->save_to_json();
  state.counters["json_bytes"] = static_cast<double>(json.size());
  // Reused across iterations, so every load after the first runs on a mapper that already holds
  // the entries.
  EntityIdMapperClass mapper(IdSpace::kU64);
  for (auto _ : state) {
    if (!mapper.load_from_json(json).is_ok()) std::abort();
  }
  add_per_uuid(state, kCount);
}
BENCHMARK(BM_LoadFromJson1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::id_mapping

BENCHMARK_MAIN();
