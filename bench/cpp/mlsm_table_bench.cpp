// Point reads over 50 metadata tables of 100k keys each (memory-mapped,
// keys interleaved so that every read meets every table), half of the keys
// absent, beside RocksDB Get over the same 5M keys with a 10-bit bloom; and
// the SHA-256 body verification rate (compare: openssl speed -evp sha256).
// Counters: fp_rate is the share of absent-key probes a table's bloom filter
// let through (theory at 10 bits per key: ~0.82%).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "durable/file_system.h"
#include "metadata_index/lsm/table_reader.h"
#include "metadata_index/lsm/table_writer.h"

namespace {

using namespace tavrin;
using namespace tavrin::metadata_index::lsm;

// Compares point reads over many small sorted tables with reads from one RocksDB database, and
// times the SHA-256 pass over a table body. The Fixture writes 50 tables, maps them, loads the
// same values into RocksDB and prepares one list of probes. Both read benchmarks walk that list in
// the same order, so they see the same mix of present and absent keys. The table benchmark asks
// every table in turn, whereas RocksDB answers with a single Get.
constexpr int kTables = 50;
constexpr int kKeysPerTable = 100'000;
constexpr int kKeys = kTables * kKeysPerTable;

// Present keys are even numbers, absent ones odd.
std::string value_of(uint64_t n) {
  char buf[24];
  // Padding to twelve digits makes string order equal numeric order: 98 becomes 000000000098 and
  // sorts before 000000000100. Rows built with rising keys are therefore already sorted by value.
  snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(n));
  return buf;
}

struct Fixture {
  std::string dir;
  std::vector<std::shared_ptr<LsmSstableReader>> tables;
  std::unique_ptr<rocksdb::DB> rocks;
  std::vector<std::string> probes;  // half present, half absent

  Fixture() {
    dir = (std::filesystem::temp_directory_path() /
           ("tavrin-mlsm-bench-" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir);
    auto& fs = durable::posix_file_system();
    for (int t = 0; t < kTables; ++t) {
      std::vector<LsmKeyedEntry> rows(kKeysPerTable);
      for (int i = 0; i < kKeysPerTable; ++i) {
        // Table t takes each 50th key starting at t, so row 2 of table 3 has key 103 and the value
        // of 206. Each table thus spans nearly the whole key range, and no table can be ruled out
        // by its range alone.
        const uint64_t key = uint64_t(i) * kTables + t;
        rows[i].field.assign(1, 'f');  // not = "f": a false -Wrestrict in GCC 12
        rows[i].value = value_of(2 * key);
        if (!rows[i].additions.add(key).is_ok()) std::abort();
        rows[i].epoch = t + 1;
      }
      auto image = write_sstable(rows, {10, IdSpace::kU32, true});
      const std::string path = dir + "/t" + std::to_string(t) + ".sst";
      if (!image || !write_table_file(fs, path, *image).is_ok()) std::abort();
      auto reader = LsmSstableReader::open_mmap(fs, path);
      if (!reader) std::abort();
      tables.push_back(std::move(*reader));
    }

    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    rocksdb::BlockBasedTableOptions table;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* db = nullptr;
    if (!rocksdb::DB::Open(options, dir + "/rocks", &db).ok()) std::abort();
    rocks.reset(db);
    rocksdb::WriteOptions wo;
    // Without the log the rows exist only in memory until they are flushed, which the Flush after
    // the loop does. CompactRange with two null bounds then covers the whole key range.
    wo.disableWAL = true;
    for (uint64_t key = 0; key < kKeys; ++key)
      if (!db->Put(wo, "f\x1f" + value_of(2 * key), "payload-of-one").ok())
        std::abort();
    db->Flush(rocksdb::FlushOptions());
    db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);

    std::mt19937_64 rng(7);
    // The size must stay a power of two, because the benchmarks wrap their position with a mask of
    // size minus one.
    probes.resize(1 << 16);
    // Even slots get an even number, which was loaded, and odd slots an odd one, which never was.
    // A draw of 103 gives 206 in an even slot and 207 in an odd one.
    for (size_t i = 0; i < probes.size(); ++i)
      probes[i] = value_of(2 * (rng() % kKeys) + (i & 1));
  }
  ~Fixture() {
    rocks.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_MlsmPointRead(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0, found = 0, absent_probes = 0, bloom_passed = 0;
  for (auto _ : state) {
    const std::string& value = f.probes[i++ & (f.probes.size() - 1)];
    // The line above has already advanced i, so i - 1 is the slot just read, and its low bit tells
    // an absent probe.
    const bool absent = (i - 1) & 1;
    // The hashes depend on the field and value alone, so they are computed once per read and
    // reused for all 50 tables.
    const auto hashes = durable::bloom_hashes_field_value("f", value);
    for (const auto& table : f.tables) {
      if (absent) {
        ++absent_probes;
        if (table->bloom()->may_contain(hashes)) ++bloom_passed;
      }
      auto hit = table->lookup("f", value, "read_posting_list", &hashes);
      if (hit.is_ok() && hit->has_value()) ++found;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Each present value lives in one table and half the probes are present, so correct lookups
  // bring this close to 0.5.
  state.counters["found_share"] = double(found) / double(state.iterations());
  state.counters["fp_rate"] =
      absent_probes ? double(bloom_passed) / double(absent_probes) : 0;
}
BENCHMARK(BM_MlsmPointRead);

void BM_RocksDbGet(benchmark::State& state) {
  Fixture& f = fixture();
  rocksdb::ReadOptions ro;
  std::string out;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& value = f.probes[i++ & (f.probes.size() - 1)];
    if (f.rocks->Get(ro, "f\x1f" + value, &out).ok()) ++found;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["found_share"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_RocksDbGet);

void BM_Sha256BodyVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& table = f.tables[0];
  for (auto _ : state) benchmark::DoNotOptimize(table->body_sha256());
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(table->bytes().size() - 128));
}
BENCHMARK(BM_Sha256BodyVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
