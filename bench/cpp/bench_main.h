// The end of every C++ benchmark's main: run what was asked for, then print
// the machine's load (figures taken under load are ratios, not absolutes)
// and the engine/peer ratios of the timings the benchmarks recorded.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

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
