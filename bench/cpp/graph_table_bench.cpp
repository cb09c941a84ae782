// Point reads of the verbs-by-source tree beside RocksDB Get of the same
// encoded lists, and the open of its tables beside a bare SHA-256 of the
// same files.
//
// Fixture (built once, a few seconds): 5M verbs (source over 500k entity
// ints, verb and target random) inserted into a pair tree that is flushed
// into 10 tables (written, synced and mapped back) with the last 1/11 of the
// verbs left in the memtable. RocksDB holds, per source key (8 bytes
// big-endian), the key's whole list in the tables' MessagePack encoding,
// written in one batch and compacted into its own tables; a Get there is one
// lookup of the already merged list, a tree get() probes the memtable and up
// to 10 tables and unites what it finds. Keys are drawn uniformly or by a
// Zipf law (s = 1) over a random permutation of the sources. The machine's
// load average is recorded in the context ("loadavg").
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "durable/file_system.h"
#include "graph/lsm_tree_u64.h"

namespace {

using tavrin::graph::PairLsmTree;
using tavrin::graph::PairTable;
using tavrin::graph::VerbPair;

constexpr uint64_t kVerbs = 5'000'000;
constexpr uint64_t kSources = 500'000;
constexpr int kTables = 10;
constexpr size_t kProbeKeys = 1 << 20;

std::string be_key(uint64_t k) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(k >> (56 - 8 * i));
  return s;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<PairLsmTree> tree;
  std::vector<std::string> table_paths;
  std::unique_ptr<rocksdb::DB> db;
  std::vector<uint64_t> uniform, zipf;

  Fixture() {
    dir = (std::filesystem::temp_directory_path() /
           ("tavrin-graph-bench-" + std::to_string(::getpid())))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto& fs = tavrin::durable::posix_file_system();
    tree = std::make_unique<PairLsmTree>(fs, UINT64_MAX, 1000);
    std::mt19937_64 rng(42);
    const uint64_t per_table = kVerbs / (kTables + 1);
    for (uint64_t v = 0; v < kVerbs; ++v) {
      tree->insert_pair(rng() % kSources, v, rng() % kSources);
      if ((v + 1) % per_table == 0 && table_paths.size() < kTables) {
        auto flushed = tree->flush_to_binary();
        const std::string path =
            dir + "/t" + std::to_string(table_paths.size()) + ".bssu";
        if (!tavrin::graph::write_sstable_u64_file(
                 fs, path,
                 {reinterpret_cast<const uint8_t*>(flushed->data.data()),
                  flushed->data.size()})
                 .is_ok() ||
            !tree->register_mmap_sstable(flushed->sstable_id, 0, path).is_ok())
          std::abort();
        table_paths.push_back(path);
      }
    }

    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table_options;
    table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(
        rocksdb::NewBlockBasedTableFactory(table_options));
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir + "/rocks", &raw).ok()) std::abort();
    db.reset(raw);
    rocksdb::WriteOptions wo;
    wo.disableWAL = true;
    rocksdb::WriteBatch batch;
    std::string encoded;
    for (uint64_t k = 0; k < kSources; ++k) {
      auto values = tree->get(k);
      if (!values) continue;
      encoded.clear();
      if (!tavrin::graph::append_value_list(&encoded, *values).is_ok())
        std::abort();
      batch.Put(be_key(k), encoded);
    }
    if (!db->Write(wo, &batch).ok()) std::abort();
    if (!db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr)
             .ok())
      std::abort();

    std::vector<uint64_t> rank(kSources);
    for (uint64_t i = 0; i < kSources; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<double> cdf(kSources);
    double sum = 0;
    for (uint64_t i = 0; i < kSources; ++i) cdf[i] = sum += 1.0 / (i + 1);
    std::uniform_real_distribution<double> unit(0, sum);
    uniform.resize(kProbeKeys);
    zipf.resize(kProbeKeys);
    for (size_t i = 0; i < kProbeKeys; ++i) {
      uniform[i] = rng() % kSources;
      const auto at = std::lower_bound(cdf.begin(), cdf.end(), unit(rng));
      zipf[i] = rank[static_cast<size_t>(at - cdf.begin())];
    }
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::vector<uint64_t>& keys(const Fixture& f, int64_t zipf) {
  return zipf ? f.zipf : f.uniform;
}

void BM_TreeGet(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& ks = keys(f, state.range(0));
  size_t i = 0;
  uint64_t values = 0;
  for (auto _ : state) {
    auto got = f.tree->get(ks[i++ & (kProbeKeys - 1)]);
    if (got) values += got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["values_per_get"] =
      double(values) / double(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeGet)->ArgName("zipf")->Arg(0)->Arg(1);

void BM_RocksDbGet(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& ks = keys(f, state.range(0));
  size_t i = 0;
  std::string value;
  std::vector<VerbPair> decoded;
  uint64_t values = 0;
  const rocksdb::ReadOptions ro;
  for (auto _ : state) {
    value.clear();
    decoded.clear();
    const auto s = f.db->Get(ro, be_key(ks[i++ & (kProbeKeys - 1)]), &value);
    // Decode as the tree does, so both sides hand back a list of pairs.
    if (s.ok())
      tavrin::graph::decode_value_list(
          {reinterpret_cast<const uint8_t*>(value.data()), value.size()},
          &decoded);
    values += decoded.size();
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["values_per_get"] =
      double(values) / double(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RocksDbGet)->ArgName("zipf")->Arg(0)->Arg(1);

// Opening (map + header + layout + digest + index bounds) of the 10 tables.
void BM_OpenTables(benchmark::State& state) {
  Fixture& f = fixture();
  auto& fs = tavrin::durable::posix_file_system();
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& path : f.table_paths) {
      auto t = PairTable::open_mmap(fs, path, "b");
      if (!t) std::abort();
      benchmark::DoNotOptimize(t);
    }
  }
  for (const auto& path : f.table_paths) bytes += std::filesystem::file_size(path);
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_OpenTables)->Unit(benchmark::kMillisecond);

// The floor of the open: a mapping and a SHA-256 of each file, nothing else.
void BM_Sha256OfFiles(benchmark::State& state) {
  Fixture& f = fixture();
  auto& fs = tavrin::durable::posix_file_system();
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& path : f.table_paths) {
      auto file = fs.open(path, tavrin::durable::OpenMode::kReadOnly);
      auto size = (*file)->size();
      auto map = (*file)->map(0, *size, false);
      auto d = tavrin::sha256({reinterpret_cast<const uint8_t*>((*map)->data()),
                               (*map)->size()});
      benchmark::DoNotOptimize(d);
    }
  }
  for (const auto& path : f.table_paths) bytes += std::filesystem::file_size(path);
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_Sha256OfFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  benchmark::AddCustomContext("loadavg", loadavg);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
