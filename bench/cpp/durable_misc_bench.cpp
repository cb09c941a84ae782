// Number text and bloom probes. Number inputs come from the same generator
// as bench/number_text.bench.js (splitmix64, seed 42), so the two figures
// compare like with like. One benchmark iteration = one number or one probe.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/js_number_text.h"
#include "durable/bloom_filter.h"

namespace {

using namespace tavrin::codecs;
using namespace tavrin::durable;

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

constexpr size_t kNumbers = 1 << 16;

// kind 0: random finite bit patterns; 1: uniform in [0, 1); 2: cents.
std::vector<double> numbers(int kind) {
  SplitMix64 rng{42};
  std::vector<double> out;
  out.reserve(kNumbers);
  while (out.size() < kNumbers) {
    uint64_t r = rng.next();
    double x;
    if (kind == 0) {
      std::memcpy(&x, &r, 8);
      if (!std::isfinite(x)) continue;
    } else if (kind == 1) {
      x = static_cast<double>(r >> 11) * 0x1.0p-53;
    } else {
      x = static_cast<double>(r % 100000000) / 100.0;
    }
    out.push_back(x);
  }
  return out;
}

const char* kKindNames[] = {"bit_patterns", "unit_interval", "cents"};

void BM_JsNumberToString(benchmark::State& state) {
  const auto xs = numbers(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    std::string s = js_number_to_string(xs[i]);
    benchmark::DoNotOptimize(s.data());
    i = (i + 1) & (kNumbers - 1);
  }
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_JsNumberToString)->DenseRange(0, 2);

// The same digits appended to a reused buffer (no allocation per number).
void BM_AppendJsNumber(benchmark::State& state) {
  const auto xs = numbers(static_cast<int>(state.range(0)));
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    append_js_number(&out, xs[i]);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) & (kNumbers - 1);
  }
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_AppendJsNumber)->DenseRange(0, 2);

constexpr size_t kBloomKeys = 1'000'000;
constexpr size_t kProbeKeys = 1 << 20;

std::vector<std::array<char, 16>> random_keys(size_t n, uint64_t seed) {
  SplitMix64 rng{seed};
  std::vector<std::array<char, 16>> keys(n);
  for (auto& k : keys) {
    uint64_t a = rng.next(), b = rng.next();
    std::memcpy(k.data(), &a, 8);
    std::memcpy(k.data() + 8, &b, 8);
  }
  return keys;
}

// A filter of 1M 16-byte keys at 10 bits per key (k = 7), probed with keys
// that were added (range 1) or fresh ones (range 0), in random order.
void BM_BloomProbe16(benchmark::State& state) {
  static const auto added = random_keys(kBloomKeys, 1);
  static const BloomFilter filter = [] {
    BloomFilter f(bloom_geometry_for_bits_per_element(kBloomKeys, 10));
    for (const auto& k : added) f.add(std::string_view(k.data(), 16));
    return f;
  }();
  const bool hits = state.range(0) == 1;
  std::vector<std::array<char, 16>> probes;
  if (hits) {
    SplitMix64 rng{7};
    probes.resize(kProbeKeys);
    for (auto& p : probes) p = added[rng.next() % kBloomKeys];
  } else {
    probes = random_keys(kProbeKeys, 2);
  }
  const BloomFilterView view = filter.view();
  size_t i = 0, maybe = 0, probed = 0;
  for (auto _ : state) {
    maybe += view.may_contain(std::string_view(probes[i].data(), 16));
    ++probed;
    i = (i + 1) & (kProbeKeys - 1);
  }
  benchmark::DoNotOptimize(maybe);
  state.counters["maybe_rate"] =
      static_cast<double>(maybe) / static_cast<double>(probed);
  state.SetLabel(hits ? "hits" : "misses");
}
BENCHMARK(BM_BloomProbe16)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
