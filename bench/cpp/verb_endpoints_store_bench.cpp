// The verb-endpoints store's write and read paths: puts of new verbs at-ack
// (each record synced before put returns) and deferred with a flush every
// 1000 puts; reads of the current endpoints and as of a past generation,
// over a delta of 100,000 verbs. Files live under the system's temporary
// directory; set TMPDIR to measure another disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "durable/file_system.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

namespace {

using tavrin::graph::VerbEndpointsShadowPage;

constexpr uint64_t kFlushEvery = 1000;
constexpr uint64_t kReadVerbs = 100000;

std::string fresh_dir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  return dir.string();
}

std::shared_ptr<VerbEndpointsShadowPage> open_store(const std::string& dir) {
  auto store = VerbEndpointsShadowPage::open(
      tavrin::durable::posix_file_system(), dir);
  if (!store) {
    std::fprintf(stderr, "verb_endpoints_store_bench: %s\n",
                 store.error().message().c_str());
    std::abort();
  }
  return std::move(*store);
}

void BM_PutAtAck(benchmark::State& state) {
  const std::string dir = fresh_dir("tavrin-vend-bench-ack");
  auto store = open_store(dir);
  uint64_t verb = 0;
  for (auto _ : state) {
    if (!store->put(verb, verb * 3, verb * 5, 7, verb)) std::abort();
    ++verb;
  }
  state.SetItemsProcessed(static_cast<int64_t>(verb));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutAtAck)->Iterations(2000);

void BM_PutDeferred(benchmark::State& state) {
  const std::string dir = fresh_dir("tavrin-vend-bench-deferred");
  auto store = open_store(dir);
  if (!store->set_durability(tavrin::durable::LogDurability::kDeferred))
    std::abort();
  uint64_t verb = 0;
  for (auto _ : state) {
    if (!store->put(verb, verb * 3, verb * 5, 7, verb)) std::abort();
    if (++verb % kFlushEvery == 0 && !store->flush_pending()) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(verb));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutDeferred)->Iterations(200000);

// A store with kReadVerbs verbs written twice (generations g and g + 1).
std::shared_ptr<VerbEndpointsShadowPage> filled_store(const std::string& dir) {
  auto store = open_store(dir);
  if (!store->set_durability(tavrin::durable::LogDurability::kDeferred))
    std::abort();
  for (uint64_t v = 0; v < kReadVerbs; ++v)
    for (uint64_t g : {2 * v, 2 * v + 1})
      if (!store->put(v, v + g, v, 1, g)) std::abort();
  if (!store->flush_pending()) std::abort();
  return store;
}

void BM_Get(benchmark::State& state) {
  const std::string dir = fresh_dir("tavrin-vend-bench-get");
  auto store = filled_store(dir);
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->get((i * 7919) % kReadVerbs));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Get);

void BM_GetAsOf(benchmark::State& state) {
  const std::string dir = fresh_dir("tavrin-vend-bench-as-of");
  auto store = filled_store(dir);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t v = (i * 7919) % kReadVerbs;
    benchmark::DoNotOptimize(store->get_at_generation(v, 2 * v));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetAsOf);

}  // namespace

BENCHMARK_MAIN();
