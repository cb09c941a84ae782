#include "vector/vamana_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "durable/file_system.h"
#include "graph_fixture.h"
#include "test_util.h"
#include "vector/connectivity_repair.h"
#include "vector/distance.h"
#include "vector/entry_point.h"
#include "vector/greedy_search.h"
#include "vector/mmap_adjacency.h"
#include "vector/self_recall_sweep.h"

namespace tavrin::vector {
namespace {
namespace vamana_pass_test {

using testing::all_rows;
using testing::Ids;

TEST(PassOrder, SeededPermutation) {
  const uint64_t seed = 0xD15CA4440FFFF00Dull;
  const Ids order = pass_order(1000, seed, 1.0f);
  Ids sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_NE(order, sorted);  // shuffled
  EXPECT_EQ(pass_order(1000, seed, 1.0f), order);
  EXPECT_NE(pass_order(1000, seed + 1, 1.0f), order);
  EXPECT_NE(pass_order(1000, seed, 1.2f), order);
  // The seed is seed + the bit pattern of alpha: 1.2f is 0x3F99999A, 1.0f
  // 0x3F800000. A seed near 2^64 wraps.
  EXPECT_EQ(pass_order(1000, seed, 1.2f),
            pass_order(1000, seed + 0x3F99999Aull - 0x3F800000ull, 1.0f));
  EXPECT_EQ(pass_order(50, ~0ull, 1.0f), pass_order(50, 0x3F7FFFFFull, 0.0f));
  EXPECT_EQ(pass_order(0, seed, 1.0f), Ids{});
  EXPECT_EQ(pass_order(1, seed, 1.2f), Ids{0});
}

TEST(PassLabel, RealAlphaAndPassNumber) {
  struct Case {
    int pass;
    float alpha;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1, 1.0f, "1/2 (alpha=1.0)"},
      {2, 1.2f, "2/2 (alpha=1.2)"},
      {2, 1.5f, "2/2 (alpha=1.5)"},
      {2, 0.9f, "2/2 (alpha=0.9)"},
      {2, 1.0f, "2/2 (alpha=1.0)"},
      {2, 2.0f, "2/2 (alpha=2.0)"},
      {2, 1.25f, "2/2 (alpha=1.25)"},
      {2, std::numeric_limits<float>::quiet_NaN(), "2/2 (alpha=nan)"},
  };
  for (const Case& c : cases) EXPECT_EQ(pass_label(c.pass, c.alpha), c.want);
}

TEST(PassProgress, LineText) {
  struct Case {
    uint64_t bucket, done, n;
    double elapsed;
    const char* want;
  };
  const std::vector<Case> cases = {
      {20, 1000000, 1000000, 2.0,
       "Vamana pass 1/2 (alpha=1.0) - 100% (1000000/1000000 nodes, 500000 "
       "nodes/s, ETA 0.0 min)"},
      {5, 250000, 1000000, 10.0,
       "Vamana pass 1/2 (alpha=1.0) - 25% (250000/1000000 nodes, 25000 "
       "nodes/s, ETA 0.5 min)"},
      // A clock at or before the start counts as 1e-6 s.
      {1, 3, 60, 0.0,
       "Vamana pass 1/2 (alpha=1.0) - 5% (3/60 nodes, 3000000 nodes/s, ETA "
       "0.0 min)"},
      {1, 3, 60, -5.0,
       "Vamana pass 1/2 (alpha=1.0) - 5% (3/60 nodes, 3000000 nodes/s, ETA "
       "0.0 min)"},
      // Below one node a second the ETA divides by 1.
      {1, 1, 20, 100.0,
       "Vamana pass 1/2 (alpha=1.0) - 5% (1/20 nodes, 0 nodes/s, ETA 0.3 "
       "min)"},
      // More done than n (reports past the end): no time left.
      {20, 30, 20, 1.0,
       "Vamana pass 1/2 (alpha=1.0) - 100% (30/20 nodes, 30 nodes/s, ETA "
       "0.0 min)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PassProgress::line("1/2 (alpha=1.0)", c.bucket, c.done, c.n,
                                 c.elapsed),
              c.want);
}

std::vector<int> percents(const std::vector<std::string>& lines) {
  std::vector<int> out;
  const std::regex re(
      R"(Vamana pass 2/2 \(alpha=1\.2\) - (\d+)% \(\d+/\d+ nodes, \d+ nodes/s, ETA \d+\.\d min\))");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, re))
      out.push_back(std::stoi(m[1]));
    else
      out.push_back(-1);
  }
  return out;
}

TEST(PassProgress, OneLinePerBucketReached) {
  std::vector<std::string> lines;
  PassProgress progress("2/2 (alpha=1.2)", 100,
                        [&](std::string_view l) { lines.emplace_back(l); });
  progress.start();
  ASSERT_EQ(lines, std::vector<std::string>{
                       "Vamana pass 2/2 (alpha=1.2) starting over 100 nodes..."});
  lines.clear();
  progress.report(4);   // 4%: below the first bucket
  progress.report(1);   // 5%
  progress.report(4);   // 9%: same bucket
  progress.report(46);  // 55%: buckets 2..11 crossed, only 11 printed
  progress.report(45);  // 100%
  progress.report(10);  // past the end: bucket stays 20
  EXPECT_EQ(percents(lines), (std::vector<int>{5, 55, 100}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("(55/100 nodes"), std::string::npos) << lines[1];

  // done * 20 saturates instead of wrapping.
  lines.clear();
  PassProgress huge("2/2 (alpha=1.2)", 10,
                    [&](std::string_view l) { lines.emplace_back(l); });
  huge.report(std::numeric_limits<uint64_t>::max() / 4);
  EXPECT_EQ(percents(lines), std::vector<int>{100});
}

TEST(PassProgress, ConcurrentReportsPrintEachBucketOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  PassProgress progress("2/2 (alpha=1.2)", 8000, [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) progress.report(1);
      });
  }
  // Each bucket at most once; a slow worker may lose its bucket to a
  // faster one that reached a higher one, but the last node's 100% always
  // prints.
  std::vector<int> seen = percents(lines);
  std::sort(seen.begin(), seen.end());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_GE(seen.front(), 5);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_LE(seen.size(), 20u);
  for (int p : seen) EXPECT_EQ(p % 5, 0) << p;
}

TEST(VamanaParams, WalkLimitIsTheLargerOfLAndR) {
  struct Case {
    uint64_t l, r, want;
  };
  for (const Case& c : std::vector<Case>{{100, 64, 100}, {10, 64, 64}, {64, 64, 64}}) {
    VamanaParams params;
    params.search_list_size = c.l;
    params.max_degree = c.r;
    EXPECT_EQ(params.walk_limit(), c.want);
  }
}

// ---- whole passes ----

struct Built {
  std::vector<Ids> rows;
  uint32_t entry = 0;
};

// Random rows, the medoid, pass 1 (alpha 1.0), pass 2 (params.alpha).
void build_graph(const VectorSource& source, NeighborRows& rows,
                 const VamanaParams& params, uint32_t* entry_out) {
  const uint64_t n = source.count();
  seed_random_neighbors(n, rows, params.max_degree, params.seed);
  auto entry = choose_medoid(source);
  ASSERT_OK(entry);
  *entry_out = *entry;
  vamana_pass(params, source, rows, *entry, 1, 1.0f);
  vamana_pass(params, source, rows, *entry, 2, params.alpha);
}

Built build_in_memory(const VectorSource& source, const VamanaParams& params) {
  auto rows = RamAdjacency::create(source.count(), params.max_degree);
  EXPECT_TRUE(rows.is_ok());
  Built out;
  build_graph(source, **rows, params, &out.entry);
  out.rows = all_rows(**rows);
  return out;
}

VamanaParams small_params(bool parallel) {
  VamanaParams params;
  params.max_degree = 10;
  params.search_list_size = 20;
  params.alpha = 1.2f;
  params.seed = 42;
  params.parallel = parallel;
  params.parallel_batch = 16;
  return params;
}

// Rows of distinct ids below n, never the row's own node, at most R long.
void expect_valid_rows(const std::vector<Ids>& rows, uint64_t max_degree) {
  for (uint32_t r = 0; r < rows.size(); ++r) {
    ASSERT_LE(rows[r].size(), max_degree) << r;
    std::set<uint32_t> distinct(rows[r].begin(), rows[r].end());
    ASSERT_EQ(distinct.size(), rows[r].size()) << "duplicate in row " << r;
    ASSERT_FALSE(distinct.count(r)) << "self-loop in row " << r;
    ASSERT_TRUE(distinct.empty() || *distinct.rbegin() < rows.size()) << r;
  }
}

// Mean recall@k of greedy walks (list 2k) for `queries` against brute force.
double recall_at(const VectorSource& source, const NeighborRows& rows,
                 uint32_t entry, const std::vector<float>& queries, size_t k) {
  const uint64_t dim = source.dim(), n = source.count();
  const size_t count = queries.size() / dim;
  SearchScratch scratch(rows.max_degree());
  size_t hits = 0;
  for (size_t q = 0; q < count; ++q) {
    const float* query = queries.data() + q * dim;
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t i = 0; i < n; ++i)
      all.push_back({l2_squared(source.vector(i), query, dim), i});
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    std::set<uint32_t> truth;
    for (size_t i = 0; i < k; ++i) truth.insert(all[i].second);
    scratch.candidates.reset(2 * k);
    scratch.visited_set.clear();
    scratch.visited.clear();
    greedy_search(source, rows, entry, query, false, 0, scratch);
    for (size_t i = 0; i < k && i < scratch.candidates.size(); ++i)
      hits += truth.count(scratch.candidates[i].id);
  }
  return double(hits) / double(count * k);
}

TEST(VamanaPass, SequentialPassIsDeterminedBySeedOnBothBackends) {
  const uint64_t n = 400, dim = 8;
  const auto data = testing::clustered(n, dim, 12, 5);
  InMemoryVectorSource source(data, dim);
  const VamanaParams params = small_params(/*parallel=*/false);

  const Built first = build_in_memory(source, params);
  const Built again = build_in_memory(source, params);
  EXPECT_EQ(first.rows, again.rows);
  expect_valid_rows(first.rows, params.max_degree);

  // The mapped backend gives the same graph, byte for byte in its file.
  ::tavrin::testing::TempDir dir;
  const std::string path = dir.file("rows.bin");
  {
    auto mapped = create_neighbor_rows_file(durable::posix_file_system(), path,
                                            n, params.max_degree);
    ASSERT_TRUE(mapped.is_ok());
    uint32_t mapped_entry = 0;
    build_graph(source, **mapped, params, &mapped_entry);
    EXPECT_EQ(mapped_entry, first.entry);
    EXPECT_EQ(all_rows(**mapped), first.rows);
  }  // unmapped and closed
  std::vector<uint32_t> want_words;
  for (const Ids& row : first.rows)
    for (uint64_t j = 0; j < params.max_degree; ++j)
      want_words.push_back(j < row.size() ? row[j] : kEmptySlot);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint32_t> file_words(want_words.size() + 1);
  in.read(reinterpret_cast<char*>(file_words.data()),
          std::streamsize(file_words.size() * 4));
  ASSERT_EQ(in.gcount(), std::streamsize(want_words.size() * 4));
  file_words.pop_back();
  EXPECT_EQ(file_words, want_words);

  // A parallel pass whose one chunk holds every node inserts them in the
  // same order on one worker: the same graph.
  VamanaParams one_chunk = params;
  one_chunk.parallel = true;
  one_chunk.parallel_batch = n + 1;
  EXPECT_EQ(build_in_memory(source, one_chunk).rows, first.rows);

  // Another seed, another graph.
  VamanaParams other = params;
  other.seed = 43;
  EXPECT_NE(build_in_memory(source, other).rows, first.rows);
}

TEST(VamanaPass, ParallelPassKeepsTheGraphValidAndSearchable) {
  const uint64_t n = 600, dim = 8;
  const auto data = testing::clustered(n, dim, 10, 11);
  // Queries near the data: every 8th vector, moved a little.
  std::vector<float> queries;
  std::mt19937 rng(5);
  std::normal_distribution<float> nudge(0.0f, 0.3f);
  for (uint64_t i = 0; i < n; i += 8)
    for (uint64_t d = 0; d < dim; ++d) queries.push_back(data[i * dim + d] + nudge(rng));
  InMemoryVectorSource source(data, dim);
  for (const uint64_t batch : {uint64_t{16}, uint64_t{0}, n + 5}) {
    VamanaParams params = small_params(/*parallel=*/true);
    params.max_degree = 12;
    params.search_list_size = 24;
    params.parallel_batch = batch;
    auto rows = RamAdjacency::create(n, params.max_degree);
    ASSERT_OK(rows);
    uint32_t entry = 0;
    build_graph(source, **rows, params, &entry);
    expect_valid_rows(all_rows(**rows), params.max_degree);
    // The passes leave few nodes a walk cannot find; the repair finds them
    // an in-edge each, and then every node is reached.
    const auto before = self_recall_sweep(source, **rows, entry,
                                          params.walk_limit());
    const auto missing = uint64_t(std::count(before.begin(), before.end(), 0));
    EXPECT_LT(missing, n / 50) << "batch " << batch;
    ::testing::internal::CaptureStderr();
    const RepairOutcome repair = connectivity_repair(
        source, **rows, entry, params.max_degree, params.search_list_size);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(repair.unreachable, 0u) << "batch " << batch;
    EXPECT_GE(repair.repaired, missing) << "batch " << batch;
    expect_valid_rows(all_rows(**rows), params.max_degree);
    const auto after = self_recall_sweep(source, **rows, entry,
                                         params.walk_limit());
    EXPECT_EQ(std::count(after.begin(), after.end(), 0), 0)
        << "batch " << batch;
    EXPECT_GE(recall_at(source, **rows, entry, queries, 10), 0.9)
        << "batch " << batch;
  }
}

TEST(VamanaPass, ParallelPassIsDeterminedBySeedWhateverTheChunks) {
  // A parallel pass inserts in rounds whose walks read only what earlier
  // rounds wrote: the graph is the same however the pool cuts and schedules
  // the work, run after run.
  const uint64_t n = 1500, dim = 8;
  const auto data = testing::clustered(n, dim, 15, 3);
  InMemoryVectorSource source(data, dim);
  VamanaParams params = small_params(/*parallel=*/true);
  params.parallel_batch = 16;
  const Built first = build_in_memory(source, params);
  expect_valid_rows(first.rows, params.max_degree);
  EXPECT_EQ(build_in_memory(source, params).rows, first.rows);
  for (const uint64_t batch : {uint64_t{1}, uint64_t{7}, uint64_t{300}}) {
    params.parallel_batch = batch;
    EXPECT_EQ(build_in_memory(source, params).rows, first.rows)
        << "batch " << batch;
  }
  VamanaParams other = params;
  other.seed = 43;
  EXPECT_NE(build_in_memory(source, other).rows, first.rows);
}

TEST(VamanaPass, ClustersLargerThanTheDegreeStayConnected) {
  // Isotropic clusters in 48 dimensions, 40 points each against a degree
  // of 8: inside a cluster every point is about as far from p as from the
  // others, so no member covers another at alpha 1.2. The second pass must
  // still leave edges between the clusters: the walk from the medoid then
  // finds (nearly) every node and its neighbours before any repair.
  const uint64_t n = 240, dim = 48;
  const auto data = testing::clustered(n, dim, 6, 21);
  InMemoryVectorSource source(data, dim);
  VamanaParams params = small_params(/*parallel=*/false);
  params.max_degree = 8;
  params.search_list_size = 16;
  auto rows = RamAdjacency::create(n, params.max_degree);
  ASSERT_OK(rows);
  uint32_t entry = 0;
  build_graph(source, **rows, params, &entry);
  expect_valid_rows(all_rows(**rows), params.max_degree);
  const auto reached =
      self_recall_sweep(source, **rows, entry, params.walk_limit());
  EXPECT_LE(std::count(reached.begin(), reached.end(), 0), 2);
  std::vector<float> queries(data.begin(), data.begin() + 24 * dim);
  EXPECT_GE(recall_at(source, **rows, entry, queries, 5), 0.9);
}

TEST(VamanaPass, TinyGraphs) {
  // n = 1: the node's row stays empty; n = 2: each node points at the other.
  for (const uint64_t n : {uint64_t{1}, uint64_t{2}}) {
    const std::vector<float> data = {1.0f, 2.0f, 3.0f, 5.0f};
    InMemoryVectorSource source(std::span<const float>(data).first(n * 2), 2);
    for (const bool parallel : {false, true}) {
      const Built built = build_in_memory(source, small_params(parallel));
      if (n == 1) {
        EXPECT_EQ(built.rows, std::vector<Ids>{{}});
      } else {
        EXPECT_EQ(built.rows, (std::vector<Ids>{{1}, {0}}));
      }
    }
  }
}

}  // namespace vamana_pass_test
}  // namespace
}  // namespace tavrin::vector
