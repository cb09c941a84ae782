// The vector index's file and searcher: opening an index file (mapping and
// the checks of every neighbour id and code), and the four queries.
//
// The index: 100,000 random normal vectors of 128 floats, rows of 32 random
// neighbours (a ring keeps every node reachable; no graph build is
// involved, so the walks measure the cost of a walk, not recall), with and
// without a PQ codebook of 16 subspaces x 256 centroids. One iteration = one
// query (or one open); counters give the distance evaluations per query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "vector/index_file/dkan_file.h"
#include "vector/index_file/dkan_image.h"
#include "vector/pq.h"
#include "vector/search/searcher.h"

namespace {

using namespace tavrin;
using namespace tavrin::vector;

// Builds two index files from the same vectors, one with PQ data and one without, and loads a
// searcher from each. This setup runs once, on the first use of the fixture and ahead of the timed
// loop, and every benchmark shares the result. The open benchmarks reopen the files by path; the
// search benchmarks use the loaded searchers. Those searchers' counters keep growing across
// benchmarks, so each search benchmark takes a snapshot before its loop and reports the
// difference.
constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDim = 128;
constexpr uint32_t kDegree = 32;

struct Fixture {
  std::vector<float> vectors;
  std::string pq_path, plain_path;
  std::unique_ptr<Searcher> pq, plain;
};

// Codebook and codes must be both null or both set: the codes are dereferenced whenever there is a
// codebook. Without one, the header's PQ fields keep their defaults.
std::string write_index(const std::string& path,
                        const std::vector<float>& vectors,
                        const DiskAnnCodebook* codebook,
                        const CheckedBuffer<uint8_t>* codes) {
  DiskAnnHeader h;
  h.dim = kDim, h.n = kNodes, h.max_degree = kDegree, h.entry_point = 0;
  if (codebook) {
    h.m = uint32_t(codebook->shape.m);
    h.ksub = uint32_t(codebook->shape.ksub);
    h.dsub = uint32_t(codebook->shape.dsub);
  }
  auto image = DkanImage::create(h);
  if (codebook) {
    (void)image->put_codebook(*codebook);
    (void)image->put_codes(codes->span());
  }
  FlatGraph graph;
  graph.n = kNodes, graph.max_degree = kDegree;
  // One flat array of fixed-width rows: node i owns the 32 slots from i x 32. The product is taken
  // in 64 bits.
  graph.adjacency =
      std::move(CheckedBuffer<uint32_t>::zeroed(uint64_t{kNodes} * kDegree))
          .value();
  graph.counts = std::move(CheckedBuffer<uint32_t>::zeroed(kNodes)).value();
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < kNodes; ++i) {
    uint32_t* row = graph.adjacency.data() + uint64_t{i} * kDegree;
    // The ring link: node i points to i + 1 and node 99,999 back to 0, so entry point 0 can reach
    // every node whatever the random links are.
    row[0] = (i + 1) % kNodes;
    for (uint32_t j = 1; j < kDegree; ++j) row[j] = rng() % kNodes;
    graph.counts[i] = kDegree;
  }
  (void)image->put_graph(graph);
  InMemoryVectorSource source(vectors, kDim);
  image->put_vectors(source);
  // A true result means the write failed.
  if (write_index_file(durable::posix_file_system(), path, image->bytes()))
    std::abort();
  return path;
}

std::unique_ptr<Searcher> load(const std::string& path) {
  auto file = DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
  if (!file) std::abort();
  auto searcher = Searcher::load(std::move(file).value());
  if (!searcher) std::abort();
  return std::move(searcher).value();
}

// The object is never deleted, because the exit handler calls fixture() again for the paths and
// must still find them intact. That handler removes both files.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    f->vectors.resize(uint64_t{kNodes} * kDim);
    for (float& x : f->vectors) x = normal(rng);
    InMemoryVectorSource source(f->vectors, kDim);
    PqConfig config;
    config.m = 16, config.ksub = 256, config.iterations = 4;
    config.training_sample = 20000;
    auto codebook = train_pq(source, config);
    auto codes = encode_all(*codebook, source);
    const auto dir = std::filesystem::temp_directory_path();
    f->pq_path = write_index((dir / "tavrin-bench-pq.dkan").string(),
                             f->vectors, &*codebook, &*codes);
    f->plain_path = write_index((dir / "tavrin-bench-plain.dkan").string(),
                                f->vectors, nullptr, nullptr);
    f->pq = load(f->pq_path);
    f->plain = load(f->plain_path);
    std::atexit([] {
      std::remove(fixture().pq_path.c_str());
      std::remove(fixture().plain_path.c_str());
    });
    return f;
  }();
  return *f;
}

// Shifting 128 components by 0.05 puts the query at squared distance 128 x 0.0025 = 0.32 from its
// slot's vector, while two random vectors here are about 256 apart. The slot is thus almost surely
// the true nearest neighbour.
std::vector<float> query_near(uint32_t slot) {
  const float* v = fixture().vectors.data() + uint64_t{slot} * kDim;
  std::vector<float> q(v, v + kDim);
  for (float& x : q) x += 0.05f;
  return q;
}

// Walks and scans are added together so that graph and exact searches can share this function. At
// least one query must have run since the snapshot, or the division is by zero.
void report(benchmark::State& state, const Searcher& s,
            const WalkCounters& before) {
  const WalkCounters after = s.counters();
  const double queries =
      double(after.walks + after.scans - before.walks - before.scans);
  state.counters["evals/query"] =
      double(after.distance_evals - before.distance_evals) / queries;
}

void BM_Open(benchmark::State& state, bool pq) {
  const std::string& path = pq ? fixture().pq_path : fixture().plain_path;
  for (auto _ : state) {
    // The file is destroyed at the end of each iteration, so closing it is timed as well.
    auto file =
        DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
    benchmark::DoNotOptimize(file.is_ok());
  }
}

void BM_Search(benchmark::State& state, bool pq) {
  const Searcher& s = pq ? *fixture().pq : *fixture().plain;
  const uint32_t list = uint32_t(state.range(0));
  const WalkCounters before = s.counters();
  uint32_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so the first 100,000 queries each use a different slot:
    // 0, 7919, 15838, and at i = 13, 102947 % 100000 = 2947. The jumps keep successive queries
    // from using adjacent vectors. Building the query is part of the measured time.
    auto hits =
        s.search(query_near((i++ * 7919) % kNodes), 10, list, std::nullopt);
    benchmark::DoNotOptimize(hits.is_ok());
  }
  report(state, s, before);
}

void BM_SearchFiltered(benchmark::State& state) {
  const Searcher& s = *fixture().pq;
  std::vector<uint32_t> allowed;
  // Half the nodes, the even ids in ascending order, are allowed. Query slots alternate between
  // even and odd, so every second query has its own source vector filtered out.
  for (uint32_t i = 0; i < kNodes; i += 2) allowed.push_back(i);
  const WalkCounters before = s.counters();
  uint32_t i = 0;
  for (auto _ : state) {
    auto hits = s.search_filtered(query_near((i++ * 7919) % kNodes), 10,
                                  allowed, 100, std::nullopt);
    benchmark::DoNotOptimize(hits.is_ok());
  }
  report(state, s, before);
}

void BM_SearchExact(benchmark::State& state) {
  const Searcher& s = *fixture().plain;
  const WalkCounters before = s.counters();
  uint32_t i = 0;
  for (auto _ : state) {
    auto hits = s.search_exact(query_near((i++ * 7919) % kNodes), 10);
    benchmark::DoNotOptimize(hits.is_ok());
  }
  report(state, s, before);
}

BENCHMARK_CAPTURE(BM_Open, pq, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Open, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, pq, true)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, plain, false)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFiltered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchExact)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(argc, argv);
}
