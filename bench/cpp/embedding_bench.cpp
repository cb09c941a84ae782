// The embedding subsystem's arithmetic, without JavaScript around it.
//
// Distances: cosine and L2 batches of 1 query x 10k x 384 doubles, in
// bytes read per second, beside a memcpy of the same bytes in the same run
// (the memory bandwidth one thread sees) and the batch's own wall time.
//
// PQ: training (dim 128, m 16, ksub 256, 10 passes, 20k vectors, every
// vector used) and ADC (64 queries: table, then distances to 200k codes)
// beside the peer library's ProductQuantizer on the same data: its train()
// with the same passes and no subsampling, and its search() of the same
// queries over the same codes (k = 10; it also keeps a heap). Ends with
// "ratio" lines (above 1: the engine is ahead).
#include <benchmark/benchmark.h>
#include <faiss/impl/ProductQuantizer.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench_main.h"
#include "embedding/pq/pq_codebook.h"
#include "embedding/vector_math/distance.h"

namespace {

using namespace tavrin::embedding;
using Clock = std::chrono::steady_clock;
auto& g_seconds = tavrin::bench::timings();

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class T>
std::vector<T> random_values(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<T> out(count);
  for (T& x : out) x = static_cast<T>(normal(rng));
  return out;
}

// ---- distances ----

constexpr size_t kVectors = 10000, kDim = 384;
constexpr size_t kBatchBytes = kVectors * kDim * sizeof(double);

const std::vector<double>& batch_data() {
  static const auto data = random_values<double>(kVectors * kDim, 1);
  return data;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<double> copy(batch_data().size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::memcpy(copy.data(), batch_data().data(), kBatchBytes);
    g_seconds["memcpy"] = since(t0);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(kBatchBytes) * state.iterations());
}

using BatchFn = tavrin::Result<std::vector<double>> (*)(Vector,
                                                       std::span<const Vector>);

void BM_Batch(benchmark::State& state, const char* name, BatchFn batch) {
  const auto query = random_values<double>(kDim, 2);
  std::vector<Vector> vectors;
  for (size_t i = 0; i < kVectors; ++i)
    vectors.emplace_back(batch_data().data() + i * kDim, kDim);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = batch(query, vectors);
    g_seconds[name] = since(t0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(kBatchBytes) * state.iterations());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Batch, cosine, "cosine", cosine_distance_batch)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Batch, l2, "l2", euclidean_distance_batch)
    ->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- PQ ----

constexpr uint32_t kPqDim = 128, kM = 16, kKsub = 256, kPasses = 10;
constexpr size_t kTrainRows = 20000, kCodes = 200000, kQueries = 64;

const std::vector<float>& pq_floats() {
  static const auto data = random_values<float>(kCodes * kPqDim, 9);
  return data;
}
const std::vector<double>& pq_doubles() {
  static const std::vector<double> data(pq_floats().begin(), pq_floats().end());
  return data;
}

void BM_PqTrain(benchmark::State& state) {
  std::span<const double> train(pq_doubles().data(), kTrainRows * kPqDim);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto cb = PqCodebook::train(train, kPqDim, kM, kKsub, kPasses);
    g_seconds["train"] = since(t0);
    benchmark::DoNotOptimize(cb);
  }
}

void BM_PeerPqTrain(benchmark::State& state) {
  for (auto _ : state) {
    faiss::ProductQuantizer pq(kPqDim, kM, 8);
    pq.cp.niter = kPasses;
    pq.cp.max_points_per_centroid = 1 << 30;  // every vector, as ours
    auto t0 = Clock::now();
    pq.train(kTrainRows, pq_floats().data());
    g_seconds["peer train"] = since(t0);
    benchmark::DoNotOptimize(pq.centroids.data());
  }
}

void BM_PqAdc(benchmark::State& state) {
  std::span<const double> train(pq_doubles().data(), kTrainRows * kPqDim);
  auto cb = *PqCodebook::train(train, kPqDim, kM, kKsub, 2);
  const auto codes = *cb.encode_batch(pq_doubles(), kPqDim);
  const auto queries = random_values<double>(kQueries * kPqDim, 4);
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t q = 0; q < kQueries; ++q) {
      auto table = *cb.adc_table(std::span(queries).subspan(q * kPqDim, kPqDim));
      auto d = cb.distance_adc_batch(table, codes, kCodes);
      benchmark::DoNotOptimize(d);
    }
    g_seconds["adc"] = since(t0);
  }
  state.SetItemsProcessed(int64_t(kQueries * kCodes) * state.iterations());
}

void BM_PeerPqAdc(benchmark::State& state) {
  faiss::ProductQuantizer pq(kPqDim, kM, 8);
  pq.cp.niter = 2;
  pq.cp.max_points_per_centroid = 1 << 30;
  pq.train(kTrainRows, pq_floats().data());
  std::vector<uint8_t> codes(kCodes * kM);
  pq.compute_codes(pq_floats().data(), codes.data(), kCodes);
  const auto queries = random_values<float>(kQueries * kPqDim, 4);
  constexpr size_t k = 10;
  std::vector<float> distances(kQueries * k);
  std::vector<int64_t> labels(kQueries * k);
  for (auto _ : state) {
    faiss::float_maxheap_array_t heap{kQueries, k, labels.data(),
                                      distances.data()};
    auto t0 = Clock::now();
    pq.search(queries.data(), kQueries, codes.data(), kCodes, &heap, true);
    g_seconds["peer adc"] = since(t0);
    benchmark::DoNotOptimize(distances.data());
  }
  state.SetItemsProcessed(int64_t(kQueries * kCodes) * state.iterations());
}

BENCHMARK(BM_PqTrain)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeerPqTrain)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PqAdc)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PeerPqAdc)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(
      argc, argv, "embedding",
      {{"cosine batch vs memcpy of its bytes", "cosine", "memcpy"},
       {"l2 batch vs memcpy of its bytes", "l2", "memcpy"},
       {"pq train", "train", "peer train"},
       {"pq adc (64 queries x 200k codes)", "adc", "peer adc"}});
}
