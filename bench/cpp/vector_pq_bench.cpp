// The vector index's distance kernel and product quantisation.
//
// l2_squared: every kernel this processor runs, dims 32 to 1536, in GFLOP/s
// (3 flops a component: subtract, multiply, add), beside the FMA peak of the
// same width measured here (independent register FMAs, 2 flops each, one
// thread). One iteration = one distance over vectors that stay in L1.
//
// PQ: training (k-means, 256 centroids per subspace) and encoding of every
// vector, beside the peer library's ProductQuantizer on the same data with
// the same iterations and no subsampling. Our training runs on one thread by
// design (its result is fully determined); the peer trains on all its
// threads; both encoders run on all threads. Ends with "ratio" lines (above
// 1: the engine is ahead).
#include <benchmark/benchmark.h>
#include <faiss/impl/ProductQuantizer.h>
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "vector/distance.h"
#include "vector/pq.h"

namespace {

using namespace tavrin::vector;

// Measures distance and product quantisation speed over seeded normal data, so repeated runs see
// the same input. The kernel benchmarks turn a known count of operations into a rate, with the FMA
// loops as the ceiling to read them against. The PQ benchmarks train on a prefix of one shared
// data set or encode all of it, and store wall times in a shared map. Main pairs keys of that map,
// so a key renamed in one place must change in the other.
std::vector<float> random_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(count);
  for (float& x : out) x = normal(rng);
  return out;
}

// ---- l2_squared ----

void BM_L2Squared(benchmark::State& state, L2Kernel kernel) {
  // The check must come before the first call: running instructions the processor lacks would kill
  // the whole process, while a skip lets the other benchmarks go on.
  if (!l2_kernel_supported(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  const size_t dim = static_cast<size_t>(state.range(0));
  const auto a = random_floats(dim * 16, 1), b = random_floats(dim * 16, 2);
  size_t i = 0;
  for (auto _ : state) {
    float d = l2_squared_with(kernel, a.data() + i * dim, b.data() + i * dim, dim);
    benchmark::DoNotOptimize(d);
    // The mask works as a modulo because there are 16 pairs, a power of two: after pair 15, 16 &
    // 15 gives 0.
    i = (i + 1) & 15;
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      3.0 * double(dim) * double(state.iterations()), benchmark::Counter::kIsRate,
      benchmark::Counter::kIs1000);
}

// The target attribute allows AVX-512 code in this function alone, so the caller must check
// support first. Each of the ten accumulators depends only on its own last value. With a latency
// of four cycles and two FMA units, for instance, eight must be in flight to keep the units busy,
// and ten covers that.
__attribute__((target("avx512f"))) double fma_peak_avx512(uint64_t rounds) {
  __m512 acc[10];
  for (int k = 0; k < 10; ++k) acc[k] = _mm512_set1_ps(float(k));
  // Each accumulator moves towards y / (1 - x) = 1e-7 / 0.001 = 1e-4, so long runs neither
  // overflow nor sink into slow subnormal numbers.
  const __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-7f);
  for (uint64_t r = 0; r < rounds; ++r)
    for (int k = 0; k < 10; ++k) acc[k] = _mm512_fmadd_ps(acc[k], x, y);
  float sink[16];
  // Every accumulator feeds the stored sum; otherwise the compiler could drop the loop being
  // timed.
  __m512 s = acc[0];
  for (int k = 1; k < 10; ++k) s = _mm512_add_ps(s, acc[k]);
  _mm512_storeu_ps(sink, s);
  benchmark::DoNotOptimize(sink[0]);
  return double(rounds) * 10 * 16 * 2;
}

// Same scheme as the 512-bit loop with 8 lanes, so a round is 10 x 8 x 2 = 160 flops. Ten
// accumulators and two constants take 12 of the 16 vector registers AVX2 has.
__attribute__((target("avx2,fma"))) double fma_peak_avx2(uint64_t rounds) {
  __m256 acc[10];
  for (int k = 0; k < 10; ++k) acc[k] = _mm256_set1_ps(float(k));
  const __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1e-7f);
  for (uint64_t r = 0; r < rounds; ++r)
    for (int k = 0; k < 10; ++k) acc[k] = _mm256_fmadd_ps(acc[k], x, y);
  float sink[8];
  __m256 s = acc[0];
  for (int k = 1; k < 10; ++k) s = _mm256_add_ps(s, acc[k]);
  _mm256_storeu_ps(sink, s);
  benchmark::DoNotOptimize(sink[0]);
  return double(rounds) * 10 * 8 * 2;
}

void BM_FmaPeak(benchmark::State& state, L2Kernel kernel) {
  // The portable kernel has no FMA loop of its own, and without this test it would fall through to
  // the AVX2 one.
  if (kernel == L2Kernel::kPortable || !l2_kernel_supported(kernel)) {
    state.SkipWithError("no FMA of this width here");
    return;
  }
  double flops = 0;
  for (auto _ : state)
    flops += kernel == L2Kernel::kAvx512f ? fma_peak_avx512(1 << 20)
                                          : fma_peak_avx2(1 << 20);
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (int dim : {32, 64, 96, 128, 256, 384, 512, 768, 1024, 1536}) b->Arg(dim);
}

BENCHMARK_CAPTURE(BM_L2Squared, portable, L2Kernel::kPortable)->Apply(kernel_args);
BENCHMARK_CAPTURE(BM_L2Squared, avx2_fma, L2Kernel::kAvx2Fma)->Apply(kernel_args);
BENCHMARK_CAPTURE(BM_L2Squared, avx512f, L2Kernel::kAvx512f)->Apply(kernel_args);
BENCHMARK_CAPTURE(BM_FmaPeak, avx2_fma, L2Kernel::kAvx2Fma);
BENCHMARK_CAPTURE(BM_FmaPeak, avx512f, L2Kernel::kAvx512f);

// ---- PQ ----

constexpr uint64_t kDim = 128, kM = 16, kKsub = 256, kIterations = 5;
constexpr uint64_t kTrainRows = 20000, kEncodeRows = 200000;

// Built on first use and then shared, so a run of the kernel benchmarks alone skips the cost of
// 25.6 million floats, and both libraries read identical input.
const std::vector<float>& pq_data() {
  static const std::vector<float> data = random_floats(kEncodeRows * kDim, 9);
  return data;
}

std::map<std::string, double>& g_seconds = tavrin::bench::timings();  // last run's wall time of each

void set_items(benchmark::State& state, uint64_t items) {
  state.SetItemsProcessed(int64_t(items) * state.iterations());
}

void BM_PqTrain(benchmark::State& state) {
  InMemoryVectorSource source(
      std::span<const float>(pq_data().data(), kTrainRows * kDim), kDim);
  const PqConfig config{kM, kKsub, kIterations, 0, 8};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto codebook = train_pq(source, config);
    g_seconds["train"] = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
    if (!codebook) state.SkipWithError(codebook.error().message().c_str());
    benchmark::DoNotOptimize(codebook);
  }
  set_items(state, kTrainRows);
}

void BM_PeerPqTrain(benchmark::State& state) {
  for (auto _ : state) {
    // A new quantizer each time, so no iteration starts from trained centroids. Its 8 bits per
    // code give 2^8 = 256 centroids, the same as kKsub.
    faiss::ProductQuantizer pq(kDim, kM, 8);
    pq.cp.niter = kIterations;
    pq.cp.max_points_per_centroid = 1 << 30;  // train on every row
    auto t0 = std::chrono::steady_clock::now();
    pq.train(kTrainRows, pq_data().data());
    g_seconds["peer train"] = std::chrono::duration<double>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
    benchmark::DoNotOptimize(pq.centroids.data());
  }
  set_items(state, kTrainRows);
}

void BM_PqEncodeAll(benchmark::State& state) {
  InMemoryVectorSource train_source(
      std::span<const float>(pq_data().data(), kTrainRows * kDim), kDim);
  // Training stays outside the loop, so only encoding is timed. The peer's encode benchmark also
  // uses two k-means iterations; change them together.
  auto codebook = train_pq(train_source, PqConfig{kM, kKsub, 2, 0, 8});
  InMemoryVectorSource source(pq_data(), kDim);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto codes = encode_all(*codebook, source);
    g_seconds["encode"] = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
    benchmark::DoNotOptimize(codes);
  }
  set_items(state, kEncodeRows);
}

void BM_PeerPqEncodeAll(benchmark::State& state) {
  faiss::ProductQuantizer pq(kDim, kM, 8);
  pq.cp.niter = 2;
  pq.cp.max_points_per_centroid = 1 << 30;
  pq.train(kTrainRows, pq_data().data());
  // One byte per subspace: 200,000 x 16 = 3,200,000 bytes, allocated once and overwritten by each
  // iteration.
  std::vector<uint8_t> codes(kEncodeRows * kM);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pq.compute_codes(pq_data().data(), codes.data(), kEncodeRows);
    g_seconds["peer encode"] = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
    benchmark::DoNotOptimize(codes.data());
  }
  set_items(state, kEncodeRows);
}

BENCHMARK(BM_PqTrain)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeerPqTrain)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PqEncodeAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PeerPqEncodeAll)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(
      argc, argv, "vector",
      {{"pq train (one thread vs peer on all)", "train", "peer train"},
       {"pq encode_all", "encode", "peer encode"}});
}
