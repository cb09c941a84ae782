// Maintenance of the verb-endpoints store: one forced pass folding a delta
// of 1M and 10M verbs into an empty base, beside the sequential write limit
// of the same disk (dd writing the new base's bytes with an fsync, as the
// pass syncs what it writes); then put latency while a pass folds a 2M-verb
// delta, against the same puts without one. Puts run in the deferred log
// mode, so that lock waits, not msyncs, are measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

namespace {

using tavrin::durable::LogDurability;
using tavrin::durable::posix_file_system;
using tavrin::graph::VerbEndpointsShadowPage;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kLatencyDelta = 2'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verb_endpoints_maintenance_bench: %s\n", what.c_str());
  std::abort();
}

std::string bench_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-vep-maint-bench-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A store in `dir` whose delta holds verbs 0 .. n-1 (shuffled order).
std::shared_ptr<VerbEndpointsShadowPage> filled_store(const std::string& dir,
                                                      uint64_t n) {
  auto opened = VerbEndpointsShadowPage::open(posix_file_system(), dir);
  if (!opened) die(opened.error().message());
  auto store = std::move(*opened);
  if (!store->set_durability(LogDurability::kDeferred)) die("mode");
  std::vector<uint64_t> verbs(n);
  for (uint64_t i = 0; i < n; ++i) verbs[i] = i;
  std::shuffle(verbs.begin(), verbs.end(), std::mt19937_64(1));
  for (uint64_t v : verbs)
    if (!store->put(v, v * 3, v * 5, uint8_t(v % 127), 1)) die("put");
  if (!store->flush_pending()) die("flush");
  return store;
}

void BM_ForcedPass(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  const std::string dir = bench_dir("pass-" + std::to_string(n));
  for (auto _ : state) {
    auto store = filled_store(dir, n);
    // When each step of the pass was reached, for the phase counters.
    std::array<Clock::time_point, 9> at{};
    tavrin::durable::shadow_store::MaintenanceHooks hooks;
    hooks.on_step = [&](tavrin::durable::shadow_store::MaintenanceStep step) {
      if (at[size_t(step)] == Clock::time_point{})
        at[size_t(step)] = Clock::now();
    };
    store->set_maintenance_hooks_for_testing(hooks);
    const auto start = Clock::now();
    auto r = store->maintain(/*force=*/true);
    const auto end = Clock::now();
    if (!r.is_ok()) die(r.error().message());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    tavrin::bench::timings()["pass/" + std::to_string(n)] =
        std::chrono::duration<double>(end - start).count();
    using Step = tavrin::durable::shadow_store::MaintenanceStep;
    auto ms = [&](Clock::time_point from, Step to) {
      return std::chrono::duration<double, std::milli>(at[size_t(to)] - from)
          .count();
    };
    state.counters["snapshot_ms"] = ms(start, Step::kSnapshotTaken);
    state.counters["build_ms"] =
        ms(at[size_t(Step::kSnapshotTaken)], Step::kBaseBuilt);
    state.counters["swap_ms"] =
        ms(at[size_t(Step::kBaseBuilt)], Step::kInstalled);
    state.counters["retire_ms"] =
        ms(at[size_t(Step::kInstalled)], Step::kOldFilesRemoved);
    state.counters["delta_log_MiB"] =
        std::get<tavrin::durable::MaintenanceOutcome::Compacted>(r->value)
            .delta_bytes_before /
        1048576.0;
    state.counters["base_file_MiB"] = store->base_len() / 1048576.0;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ForcedPass)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Peer: dd writes the bytes of the base a pass over `n` verbs writes (the
// slots in use, 256 + 18 x n) from /dev/zero and fsyncs them.
void BM_DdOfTheSlots(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  const std::string dir = bench_dir("dd-" + std::to_string(n));
  const uint64_t bytes = 256 + 18 * n;
  const std::string command = "dd if=/dev/zero of=" + dir +
                              "/copy bs=1M iflag=count_bytes count=" +
                              std::to_string(bytes) +
                              " conv=fsync status=none";
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) die("dd");
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    tavrin::bench::timings()["dd/" + std::to_string(n)] = seconds;
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DdOfTheSlots)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Puts made while the pass ran, for the run without one.
uint64_t g_puts_during_pass = 1'000'000;

// Put latency while a forced pass folds a 2M-verb delta (arg 1), and the
// same number of puts with no pass (arg 0). The puts overwrite verbs of the
// delta and add new ones above it.
void BM_PutLatency(benchmark::State& state) {
  const bool with_pass = state.range(0) == 1;
  const std::string dir = bench_dir(with_pass ? "lat-pass" : "lat-idle");
  for (auto _ : state) {
    auto store = filled_store(dir, kLatencyDelta);
    std::mt19937_64 rng(11);
    tavrin::bench::time_puts_beside_pass(
        state, with_pass, &g_puts_during_pass,
        [&] {
          auto r = store->maintain(true);
          if (!r.is_ok()) die(r.error().message());
        },
        [&] {
          const uint64_t verb = rng() % (2 * kLatencyDelta);
          if (!store->put(verb, 1, 2, 3, 2)) die("put");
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

int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(
      argc, argv, "verb-endpoints",
      {{"fold of 1M verbs against dd of their slots", "pass/1000000", "dd/1000000"},
       {"fold of 10M verbs against dd of their slots", "pass/10000000",
        "dd/10000000"}});
}
