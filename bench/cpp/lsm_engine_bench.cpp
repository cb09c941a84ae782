// The metadata LSM engine's write path and flush.
//
// insert_batch of 1M postings (1000 batches of 1000, 16 fields x 1000 typed
// values, sequential ids) into a directory engine, with the shard logs
// "at-ack" (each touched shard synced at the end of each batch) and
// "deferred" (one sync of every log at the end), beside RocksDB WriteBatch
// (the same postings as keys field 0x1F value 0x1F id, empty values) with
// sync on and off. Then a flush of the same 1M postings, split into its
// phases: freeze and sort, serialise, SHA-256 of the body, durable write.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_main.h"
#include "durable/file_system.h"
#include "metadata_index/lsm/lsm_engine.h"

namespace {

using namespace tavrin;
using namespace tavrin::metadata_index::lsm;
using Clock = std::chrono::steady_clock;

// Has to stay a multiple of kBatch: the insert loops take a full kBatch from each offset, so a
// remainder would read past the end of the records.
constexpr size_t kPostings = 1'000'000;
constexpr size_t kBatch = 1000;
constexpr int kFields = 16;
constexpr int kValues = 1000;

std::map<std::string, double>& g_seconds = tavrin::bench::timings();

// The input is the same on every run. The 16 x 1000 field and value pairs repeat every 16,000
// records, so each pair gets 62 or 63 ids.
struct Postings {
  std::vector<std::string> fields, values;
  std::vector<PostingRecord> records;
  Postings() {
    for (int f = 0; f < kFields; ++f) fields.push_back("field" + std::to_string(f));
    for (int v = 0; v < kValues; ++v) {
      values.emplace_back(1, '\x0B');  // not "\x0B" + ...: a false -Wrestrict in GCC 12
      values.back() += std::to_string(v);
    }
    records.reserve(kPostings);
    // The field changes with each record and the value after every 16. Record 17 gets field 1,
    // value 1 and id 17; record 16,000 is back at field 0, value 0 with a new id.
    for (size_t i = 0; i < kPostings; ++i)
      records.push_back({fields[i % kFields], values[(i / kFields) % kValues], i});
  }
};

// Built on the first call and never freed, so all benchmarks share one data set. Callers fetch it
// before they start their clock, which keeps its construction out of the timings.
const Postings& postings() {
  static const Postings* p = new Postings();
  return *p;
}

// The process id keeps concurrent runs apart, and removing the directory first means a run never
// starts on leftovers of the same name.
std::string scratch_dir(const char* name) {
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("tavrin-lsm-bench-" + std::to_string(::getpid()) +
                            "-" + name))
                              .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Each iteration opens an engine on an empty directory. Only the inserts and the final sync are
// timed; opening, closing and deleting are not.
void insert_all(benchmark::State& state, durable::LogDurability mode,
                const char* name) {
  const auto& p = postings();
  for (auto _ : state) {
    const std::string dir = scratch_dir(name);
    auto engine = LsmEngine::open({}, dir, nullptr, {});
    if (!engine || !(*engine)->set_log_durability(mode).is_ok()) std::abort();
    const auto t0 = Clock::now();
    for (size_t at = 0; at < kPostings; at += kBatch) {
      std::span<const PostingRecord> batch(p.records.data() + at, kBatch);
      if (!(*engine)->insert_batch(batch).is_ok()) std::abort();
    }
    // Inside the timed span on purpose: in deferred mode this is where the logs get synced, and
    // without it that cost would be missing from the result.
    if (!(*engine)->sync_dirty_logs().is_ok()) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    // Each iteration overwrites the entry, so after three iterations the last time remains. The
    // name is also the key that main uses to pair this run with its peer.
    g_seconds[name] = s;
    state.counters["syncs"] = double((*engine)->memtable().log_sync_count());
    // Releases the engine held inside the result before its directory is deleted.
    engine->reset();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPostings);
}

void BM_InsertBatchAtAck(benchmark::State& state) {
  insert_all(state, durable::LogDurability::kAtAck, "at-ack");
}
void BM_InsertBatchDeferred(benchmark::State& state) {
  insert_all(state, durable::LogDurability::kDeferred, "deferred");
}

void rocks_all(benchmark::State& state, bool sync, const char* name) {
  const auto& p = postings();
  for (auto _ : state) {
    const std::string dir = scratch_dir(name);
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir, &raw).ok()) std::abort();
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions wo;
    wo.sync = sync;
    // One buffer serves all keys. That works because Put copies the key into the batch.
    std::string key;
    const auto t0 = Clock::now();
    for (size_t at = 0; at < kPostings; at += kBatch) {
      rocksdb::WriteBatch batch;
      for (size_t i = at; i < at + kBatch; ++i) {
        const PostingRecord& r = p.records[i];
        key.assign(r.field);
        key.push_back('\x1F');
        key.append(r.value);
        key.push_back('\x1F');
        // Writes the id as eight bytes, highest first, so that bytewise key order equals numeric
        // id order. Id 258 ends in the bytes 01 02.
        for (int b = 7; b >= 0; --b) key.push_back(char(r.id >> (8 * b)));
        batch.Put(key, rocksdb::Slice());
      }
      if (!db->Write(wo, &batch).ok()) std::abort();
    }
    // Without sync, Write returns before the log is on disk. This one synced flush, still inside
    // the timed span, matches the engine's final sync in deferred mode.
    if (!sync && !db->FlushWAL(true).ok()) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    g_seconds[name] = s;
    db.reset();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPostings);
}

void BM_PeerWriteBatchSync(benchmark::State& state) {
  rocks_all(state, true, "peer sync");
}
void BM_PeerWriteBatchNoSync(benchmark::State& state) {
  rocks_all(state, false, "peer no sync");
}

// One flush of 1M postings, phase by phase, on the engine's own functions.
void BM_FlushPhases(benchmark::State& state) {
  const auto& p = postings();
  const std::string dir = scratch_dir("flush");
  double sort_s = 0, serialise_s = 0, sha_s = 0, write_s = 0;
  uint64_t table_bytes = 0;
  for (auto _ : state) {
    // Filling the memtable is setup, so it is kept out of the reported time. Every iteration needs
    // a newly filled engine to freeze.
    state.PauseTiming();
    auto engine = LsmEngine::create({});
    for (size_t at = 0; at < kPostings; at += kBatch)
      if (!engine->insert_batch({p.records.data() + at, kBatch}).is_ok())
        std::abort();
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto rows = engine->freeze_rows();
    auto t1 = Clock::now();
    auto image = write_sstable(rows, engine->config().table_settings());
    if (!image) std::abort();
    auto t2 = Clock::now();
    // The digest is not used further; passing it on keeps the compiler from dropping the hashing.
    benchmark::DoNotOptimize(body_sha256_hex(*image));
    auto t3 = Clock::now();
    if (!write_table_file(durable::posix_file_system(), dir + "/t.sst", *image)
             .is_ok())
      std::abort();
    auto t4 = Clock::now();
    using D = std::chrono::duration<double>;
    sort_s += D(t1 - t0).count();
    serialise_s += D(t2 - t1).count();
    sha_s += D(t3 - t2).count();
    write_s += D(t4 - t3).count();
    table_bytes = image->size();
    state.counters["rows"] = double(rows.size());
  }
  const double n = double(state.iterations());
  const double mb = double(table_bytes) / 1e6;
  state.counters["table_MB"] = mb;
  // The phase seconds are summed over all iterations, so the size of one table is multiplied by
  // their number. A 50 MB table, 3 iterations and 1.5 s in total give 100 MB/s. All four rates use
  // the finished table's size, the sort included.
  state.counters["sort_MB/s"] = mb * n / sort_s;
  state.counters["serialise_MB/s"] = mb * n / serialise_s;
  state.counters["sha256_MB/s"] = mb * n / sha_s;
  state.counters["write_MB/s"] = mb * n / write_s;
  state.SetItemsProcessed(int64_t(state.iterations()) * kPostings);
  std::filesystem::remove_all(dir);
}

// Manual time is needed here because the run functions report their own span through
// SetIterationTime. The flush benchmark pauses the framework's timer instead.
BENCHMARK(BM_InsertBatchAtAck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeerWriteBatchSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertBatchDeferred)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerWriteBatchNoSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FlushPhases)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The second and third strings of each row must equal the names passed to insert_all and
// rocks_all, under which the seconds are stored.
int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(
      argc, argv, "lsm",
      {{"insert_batch at-ack vs WriteBatch sync", "at-ack", "peer sync"},
       {"insert_batch deferred vs WriteBatch no sync", "deferred", "peer no sync"}});
}
