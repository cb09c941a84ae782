// The graph stage of a vector index build: the two insertion passes (alpha
// 1.0, then 1.2) and the connectivity repair, over 20,000 vectors of 128
// floats in 64 clusters of intrinsic dimension 12 (each cluster a random
// 12-dimensional plane through its centre, plus a little noise: the shape
// of real embeddings, unlike isotropic noise, whose neighbours are all
// equally far).
//
// R 64, L 100, parallel chunks of 64 on the shared pool, and the same on one
// thread. Counters: seconds of each stage, nodes the walk could not find
// after the passes, repairs made, and recall@10 of greedy walks (list 20,
// from the medoid) for 200 more draws from the clusters against brute force. One
// iteration each: a pass changes the graph, so every run builds anew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "bench_main.h"
#include "common/thread_pool.h"
#include "vector/connectivity_repair.h"
#include "vector/distance.h"
#include "vector/entry_point.h"
#include "vector/greedy_search.h"
#include "vector/ram_adjacency.h"
#include "vector/self_recall_sweep.h"
#include "vector/vamana_pass.h"

namespace {

using namespace tavrin::vector;

constexpr uint64_t kRows = 20000, kDim = 128, kQueries = 200;
constexpr int kClusters = 64, kIntrinsic = 12;

struct Data {
  std::vector<float> vectors, queries;
};

const Data& data() {
  static const Data made = [] {
    Data d;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(kClusters * kDim);
    std::vector<float> basis(size_t(kClusters) * kDim * kIntrinsic);
    for (float& c : centres) c = 3.0f * normal(rng);
    for (float& b : basis) b = normal(rng) / std::sqrt(float(kIntrinsic));
    // Vectors and queries alike are fresh draws from the clusters.
    std::vector<float> all((kRows + kQueries) * kDim);
    float z[kIntrinsic];
    for (uint64_t i = 0; i < kRows + kQueries; ++i) {
      const uint64_t c = rng() % kClusters;
      for (float& v : z) v = normal(rng);
      for (uint64_t k = 0; k < kDim; ++k) {
        float x = centres[c * kDim + k] + 0.05f * normal(rng);
        const float* row = basis.data() + (c * kDim + k) * kIntrinsic;
        for (int j = 0; j < kIntrinsic; ++j) x += row[j] * z[j];
        all[i * kDim + k] = x;
      }
    }
    d.vectors.assign(all.begin(), all.begin() + kRows * kDim);
    d.queries.assign(all.begin() + kRows * kDim, all.end());
    return d;
  }();
  return made;
}

double recall_at_10(const VectorSource& source, const NeighborRows& rows,
                    uint32_t entry) {
  const std::vector<float>& queries = data().queries;
  SearchScratch scratch(rows.max_degree());
  size_t hits = 0;
  for (uint64_t q = 0; q < kQueries; ++q) {
    const float* query = queries.data() + q * kDim;
    std::vector<std::pair<float, uint32_t>> all(kRows);
    for (uint32_t i = 0; i < kRows; ++i)
      all[i] = {l2_squared(source.vector(i), query, kDim), i};
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<uint32_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(all[i].second);
    scratch.candidates.reset(20);
    scratch.visited_set.clear();
    scratch.visited.clear();
    greedy_search(source, rows, entry, query, false, 0, scratch);
    for (size_t i = 0; i < 10 && i < scratch.candidates.size(); ++i)
      hits += truth.count(scratch.candidates[i].id);
  }
  return double(hits) / double(kQueries * 10);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_VamanaGraph(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  InMemoryVectorSource source(data().vectors, kDim);
  VamanaParams params;  // R 64, L 100, alpha 1.2, chunks of 64
  params.parallel = parallel;
  double pass1 = 0, pass2 = 0, repair = 0, missed = 0, repaired = 0, recall = 0;
  for (auto _ : state) {
    auto rows = RamAdjacency::create(kRows, params.max_degree);
    if (!rows) {
      state.SkipWithError("rows refused");
      return;
    }
    seed_random_neighbors(kRows, **rows, params.max_degree, params.seed);
    const uint32_t entry = choose_medoid(source).value();
    auto t0 = std::chrono::steady_clock::now();
    vamana_pass(params, source, **rows, entry, 1, 1.0f);
    pass1 = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    vamana_pass(params, source, **rows, entry, 2, params.alpha);
    pass2 = seconds_since(t0);
    state.PauseTiming();
    const auto reached =
        self_recall_sweep(source, **rows, entry, params.walk_limit());
    missed = double(std::count(reached.begin(), reached.end(), 0));
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    const RepairOutcome outcome = connectivity_repair(
        source, **rows, entry, params.max_degree, params.search_list_size);
    repair = seconds_since(t0);
    repaired = double(outcome.repaired);
    state.PauseTiming();
    recall = recall_at_10(source, **rows, entry);
    state.ResumeTiming();
  }
  state.counters["pass1_s"] = pass1;
  state.counters["pass2_s"] = pass2;
  state.counters["repair_s"] = repair;
  state.counters["inserts/s"] = 2.0 * kRows / (pass1 + pass2);
  state.counters["missed"] = missed;
  state.counters["repaired"] = repaired;
  state.counters["recall@10"] = recall;
  state.counters["threads"] = parallel ? double(tavrin::pool_concurrency()) : 1.0;
}

BENCHMARK(BM_VamanaGraph)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::run_benchmarks(argc, argv); }
