// The end of every C++ benchmark's main: run what was asked for, then print
// the machine's load (figures taken under load are ratios, not absolutes)
// and the engine/peer ratios of the timings the benchmarks recorded.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::bench {

// Wall seconds of the last run of each named timing.
inline std::map<std::string, double>& timings() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// "ratio <label> <what>: peer seconds / ours".
struct Ratio {
  const char* what;
  const char* ours;
  const char* peer;
};

// Latency counters of a run: the count and the p50, p99, p99.9 and maximum
// of `ns` (nanoseconds, sorted here) in microseconds.
inline void report_latencies(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))];
  };
  state.counters["puts"] = static_cast<double>(ns.size());
  state.counters["p50_us"] = at(0.50) / 1000;
  state.counters["p99_us"] = at(0.99) / 1000;
  state.counters["p999_us"] = at(0.999) / 1000;
  state.counters["max_us"] = ns.back() / 1000;
}

// Put latency beside a maintenance pass. With `with_pass`, `pass()` runs on
// a thread and `put()` is timed until it returns; without, `put()` is timed
// as many times as the last run with a pass managed (`*puts_during_pass`).
// Reports the latencies and the loop's wall time as the iteration time.
template <class Pass, class Put>
void time_puts_beside_pass(benchmark::State& state, bool with_pass,
                           uint64_t* puts_during_pass, Pass pass, Put put) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> finished{!with_pass};
  std::thread runner;
  if (with_pass) runner = std::thread([&] {
      pass();
      finished.store(true);
    });
  std::vector<double> ns;
  ns.reserve(4'000'000);
  const auto start = Clock::now();
  while (with_pass ? !finished.load() : ns.size() < *puts_during_pass) {
    const auto t0 = Clock::now();
    put();
    ns.push_back(
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  state.SetIterationTime(
      std::chrono::duration<double>(Clock::now() - start).count());
  if (runner.joinable()) runner.join();
  if (with_pass) *puts_during_pass = ns.size();
  report_latencies(state, ns);
}

inline int run_benchmarks(int argc, char** argv, const char* label = "",
                          std::initializer_list<Ratio> ratios = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1)
    std::printf("machine load (1 min average) at the end: %.2f\n", load[0]);
  auto& t = timings();
  for (const Ratio& r : ratios) {
    if (t.count(r.ours) && t.count(r.peer) && t[r.ours] > 0)
      std::printf("ratio %s %s: %.2f\n", label, r.what, t[r.peer] / t[r.ours]);
  }
  return 0;
}

}  // namespace tavrin::bench
