// Verb membership and the in-memory verb-id namespace: building a membership
// of 1M verbs (adds spread over the 127 types, one in eight with one of 16
// subtypes), writing its blob and loading it back; assigning verb ints from
// one thread and from four.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/verb_id_namespace.h"
#include "graph/verb_membership.h"

namespace {

using tavrin::IdSpace;
using tavrin::graph::VerbIdNamespace;
using tavrin::graph::VerbMembership;

// Number of adds in each build, and so the item count that BM_MembershipAdd reports per iteration.
constexpr uint64_t kVerbs = 1'000'000;

// The fixed seed makes each call draw the same verbs, so the runs for two spaces work on the same
// input. Ids rise from 0 to 999999, and a further draw picks the subtype, "sub-0" to "sub-15",
// when the one-in-eight draw hits.
VerbMembership build(IdSpace space) {
  std::mt19937_64 rng(42);
  VerbMembership m(space);
  for (uint64_t v = 0; v < kVerbs; ++v) {
    const uint32_t type = static_cast<uint32_t>(rng() % 127);
    const std::string subtype =
        rng() % 8 == 0 ? "sub-" + std::to_string(rng() % 16) : "";
    if (!m.add(v, type, subtype).is_ok()) std::abort();
  }
  return m;
}

void BM_MembershipAdd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build(IdSpace::kU32));
  state.SetItemsProcessed(state.iterations() * kVerbs);
}
BENCHMARK(BM_MembershipAdd)->Unit(benchmark::kMillisecond);

void BM_MembershipSerialize(benchmark::State& state) {
  // Built before the timed loop, so only serialize is measured.
  const VerbMembership m = build(IdSpace(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto blob = m.serialize();
    bytes = blob->size();
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["blob_bytes"] = double(bytes);
}
BENCHMARK(BM_MembershipSerialize)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_MembershipLoad(benchmark::State& state) {
  const IdSpace space = IdSpace(state.range(0));
  const auto blob = build(space).serialize();
  // One membership takes every load, so from the second iteration on the load runs over one that
  // is already filled.
  VerbMembership m(space);
  for (auto _ : state)
    if (!m.load(*blob, space).is_ok()) std::abort();
  state.SetBytesProcessed(state.iterations() * blob->size());
}
BENCHMARK(BM_MembershipLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Verb ids as JavaScript hands them in: 36-character UUID texts.
std::vector<std::string> uuid_texts(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char text[37];
  for (size_t i = 0; i < n; ++i) {
    // For i = 1 this writes 00001eef-0000-4000-8000-000000000001, since 7919 is 1eef in hex.
    std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", i * 7919,
                  i);
    out.emplace_back(text);
  }
  return out;
}

void BM_InMemoryAssign(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto texts = uuid_texts(1 << 20);
  for (auto _ : state) {
    // A new namespace per iteration, so no text was already assigned by an earlier one.
    auto ns = VerbIdNamespace::in_memory(IdSpace::kU64);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        // Each worker steps by the thread count from its own start, so no text goes to two
        // workers: with 4 threads, worker 1 takes 1, 5, 9 and so on. t is captured by value
        // because the loop goes on changing it.
        for (size_t i = t; i < texts.size(); i += threads)
          if (!ns->get_or_assign(texts[i]).is_ok()) std::abort();
      });
    // Joined inside the iteration, as destroying a joinable std::thread ends the process.
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
}
// Wall time is used because the work runs in the workers, which the main thread's CPU time would
// not show.
BENCHMARK(BM_InMemoryAssign)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
