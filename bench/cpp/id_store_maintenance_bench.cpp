// Maintenance of the uuid_to_int store at 10M entries: one forced pass over
// a 10M-entry delta (empty base, the mapper's default geometry: 4-byte
// values, bucket capacity 16, depth 12, 8 MiB), its time and peak resident
// memory; beside it, its peers: dd copying the delta log's bytes (with an
// fsync, as the pass syncs what it writes) and std::sort of 10M 32-byte
// records against the snapshot's own sort. Then put latency on a store
// while a pass folds a 2M-entry delta, against the same puts without one.
// Puts run in the deferred log mode, so that lock waits, not msyncs, are
// measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "durable/shadow_store/flat_snapshot.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace {

using tavrin::durable::LogDurability;
using tavrin::durable::posix_file_system;
using tavrin::id_mapping::FlatSnapshot;
using tavrin::id_mapping::MmapKvGeometry;
using tavrin::id_mapping::ShadowPageMmapKv;
using tavrin::id_mapping::uuid_to_int_snapshot_record;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEntries = 10'000'000;
constexpr uint64_t kLatencyDelta = 2'000'000;
const MmapKvGeometry kGeometry{8 << 20, 16, 4, 16, 12};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "id_store_maintenance_bench: %s\n", what.c_str());
  std::abort();
}

std::string bench_dir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-maint-bench-" + std::string(name));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::array<uint8_t, 16> random_key(std::mt19937_64& rng) {
  std::array<uint8_t, 16> k;
  const uint64_t a = rng(), b = rng();
  std::memcpy(k.data(), &a, 8);
  std::memcpy(k.data() + 8, &b, 8);
  return k;
}

std::span<const uint8_t> value_of(uint32_t v, uint8_t (&out)[4]) {
  std::memcpy(out, &v, 4);
  return out;
}

// A store in `dir` holding `n` random keys in its delta.
std::unique_ptr<ShadowPageMmapKv> filled_store(const std::string& dir,
                                               uint64_t n, uint64_t seed) {
  auto opened =
      ShadowPageMmapKv::open_or_create(posix_file_system(), dir, kGeometry);
  if (!opened) die(opened.error().message());
  auto store = std::move(*opened);
  if (!store->set_durability(LogDurability::kDeferred).is_ok()) die("mode");
  std::mt19937_64 rng(seed);
  uint8_t v[4];
  for (uint64_t i = 0; i < n; ++i)
    if (!store->put(random_key(rng), value_of(uint32_t(i), v)).is_ok())
      die("put");
  if (!store->flush_pending().is_ok()) die("flush");
  return store;
}

// Resident-set figures of this process from /proc/self/status, in MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field))
      return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  return 0;
}

// Starts a new peak: VmHWM falls back to the current VmRSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ForcedPass10M(benchmark::State& state) {
  const std::string dir = bench_dir("pass");
  for (auto _ : state) {
    auto store = filled_store(dir, kEntries, 1);
    const double rss_before = status_mib("VmRSS:");
    reset_peak_rss();
    const auto start = Clock::now();
    auto r = store->maintain(std::chrono::seconds(120), /*force=*/true);
    const auto end = Clock::now();
    if (!r.is_ok()) die(r.error().message());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
    state.counters["delta_log_MiB"] =
        std::get<tavrin::durable::MaintenanceOutcome::Compacted>(r->value)
            .delta_bytes_before /
        1048576.0;
    std::error_code ec;
    const auto base = std::filesystem::path(dir) / "base-1.mkv";
    state.counters["base_file_MiB"] =
        std::filesystem::file_size(base, ec) / 1048576.0;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ForcedPass10M)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Peer: dd copies a delta log of 10M records (the bytes the pass folds)
// and fsyncs the copy.
void BM_DdOfTheDeltaLog10M(benchmark::State& state) {
  const std::string dir = bench_dir("dd");
  const uint64_t bytes = 4096 + 52 * kEntries;
  {
    std::ofstream out(dir + "/delta.log", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(3);
    for (char& c : chunk) c = char(rng());
    for (uint64_t left = bytes; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, chunk.size());
      out.write(chunk.data(), std::streamsize(n));
      left -= n;
    }
  }
  const std::string command = "dd if=" + dir + "/delta.log of=" + dir +
                              "/copy bs=1M conv=fsync status=none";
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) die("dd");
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DdOfTheDeltaLog10M)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Record32 {
  uint8_t bytes[32];
};

std::vector<Record32> random_records(uint64_t n) {
  std::vector<Record32> records(n);
  std::mt19937_64 rng(5);
  for (Record32& r : records)
    for (int w = 0; w < 4; ++w) {
      const uint64_t x = rng();
      std::memcpy(r.bytes + 8 * w, &x, 8);
    }
  return records;
}

// Peer: std::sort of 10M 32-byte records by memcmp.
void BM_StdSort10MRecords(benchmark::State& state) {
  const std::vector<Record32> source = random_records(kEntries);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Record32> records = source;
    state.ResumeTiming();
    std::sort(records.begin(), records.end(),
              [](const Record32& a, const Record32& b) {
                return std::memcmp(a.bytes, b.bytes, 32) < 0;
              });
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_StdSort10MRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

// The snapshot's sort of the same records.
void BM_SnapshotSort10M(benchmark::State& state) {
  const std::vector<Record32> source = random_records(kEntries);
  for (auto _ : state) {
    state.PauseTiming();
    auto snapshot = FlatSnapshot::create(kEntries);
    if (!snapshot) die("snapshot");
    tavrin::id_mapping::SnapshotRecord r;
    for (const Record32& s : source) {
      std::memcpy(r.data(), s.bytes, 32);
      snapshot->push(r);
    }
    state.ResumeTiming();
    snapshot->sort();
    benchmark::DoNotOptimize(snapshot->record(0));
  }
}
BENCHMARK(BM_SnapshotSort10M)->Iterations(1)->Unit(benchmark::kMillisecond);

// Puts made while the pass ran, for the run without one.
uint64_t g_puts_during_pass = 1'000'000;

// Put latency while a forced pass folds a 2M-entry delta (arg 1), and the
// same number of puts with no pass (arg 0), on the same kind of store.
void BM_PutLatency(benchmark::State& state) {
  const bool with_pass = state.range(0) == 1;
  const std::string dir = bench_dir(with_pass ? "lat-pass" : "lat-idle");
  for (auto _ : state) {
    auto store = filled_store(dir, kLatencyDelta, 9);
    std::mt19937_64 rng(11);
    uint8_t v[4];
    tavrin::bench::time_puts_beside_pass(
        state, with_pass, &g_puts_during_pass,
        [&] {
          auto r = store->maintain(std::chrono::seconds(120), true);
          if (!r.is_ok()) die(r.error().message());
        },
        [&] {
          if (!store->put(random_key(rng), value_of(7, v)).is_ok()) die("put");
        });
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutLatency)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::run_benchmarks(argc, argv); }
