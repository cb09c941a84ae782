// The metadata index's write path: addToIndex of generated entities (12
// fields, a 2-element tag array, ~25 words of free text; flat layout with an
// id, a type and a creation time) through the index core with a durable id
// mapper, in three engine settings:
//   - "in memory": the index's own engine, no logs;
//   - "at-ack": a directory engine whose shard logs sync each batch;
//   - "deferred": the same with deferred logs, synced every 1000 entities.
// Entities per second, one pass each. The id mapper's logs are deferred in
// all three (its own durability is measured by its own benchmark). TAVRIN_BENCH_ENTITIES sets the count
// (default 1,000,000; memory grows with it: every entity keeps ~45 forward
// postings and its reverse record in the memtable).
#include <benchmark/benchmark.h>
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
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "metadata_index/metadata_index.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

size_t entity_count() {
  const char* env = std::getenv("TAVRIN_BENCH_ENTITIES");
  return env ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

constexpr const char* kWords[] = {
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
    "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
    "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey",
    "xray", "yankee", "zulu", "amber", "basalt", "cobalt", "dune", "ember",
    "fjord", "granite", "harbor", "iris", "jade", "kelp", "lagoon", "marble",
    "nectar", "onyx", "pebble", "quartz", "ridge", "slate", "tundra"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::string uuid_text(uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012llx",
                static_cast<unsigned>(n * 2654435761u),
                static_cast<unsigned long long>(n));
  return buf;
}

// Entity i as JSON: 12 indexed fields, tags, and ~25 words of text.
std::string entity(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    return x;
  };
  std::string bio;
  for (int w = 0; w < 25; ++w) {
    if (w) bio.push_back(' ');
    bio += kWords[next() % kWordCount];
  }
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "{\"id\":\"%s\",\"noun\":\"person\",\"createdAt\":%llu,\"name\":\"user "
      "%llu\",\"city\":\"city%llu\",\"age\":%llu,\"score\":%.2f,\"active\":%s,"
      "\"country\":\"c%llu\",\"status\":\"s%llu\",\"rank\":%llu,\"bio\":\"%s\","
      "\"tags\":[\"t%llu\",\"t%llu\"]}",
      uuid_text(i).c_str(),
      static_cast<unsigned long long>(1700000000000ull + i * 1000),
      static_cast<unsigned long long>(i),
      static_cast<unsigned long long>(next() % 500),
      static_cast<unsigned long long>(next() % 90),
      static_cast<double>(next() % 10000) / 100.0,
      (next() & 1) ? "true" : "false",
      static_cast<unsigned long long>(next() % 50),
      static_cast<unsigned long long>(next() % 5),
      static_cast<unsigned long long>(next() % 1000), bio.c_str(),
      static_cast<unsigned long long>(next() % 100),
      static_cast<unsigned long long>(next() % 100 + 100));
  return buf;
}

std::string scratch_dir(const char* name) {
  const std::string dir =
      (std::filesystem::temp_directory_path() /
       ("tavrin-mindex-bench-" + std::to_string(::getpid()) + "-" + name))
          .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::shared_ptr<id_mapping::BinaryIdMapper> open_mapper(const std::string& dir,
                                                        size_t n) {
  auto params = id_mapping::BinaryIdMapperParams::for_paths(
      dir + "/u2i", dir + "/i2u", IdSpace::kU32);
  params.int_to_uuid_size = 4096 + 24 * (n + 1024);
  auto m = id_mapping::BinaryIdMapper::open_or_create(
      durable::posix_file_system(), params);
  if (!m) {
    std::fprintf(stderr, "mapper: %s\n", m.error().message().c_str());
    std::abort();
  }
  // The mapper's own syncs are not what is measured: its logs are synced
  // once, at the end of the run.
  if (!(*m)->set_log_durability(durable::LogDurability::kDeferred).is_ok())
    std::abort();
  return std::move(*m);
}

enum class Mode { kMemory, kAtAck, kDeferred };

void index_all(benchmark::State& state, Mode mode) {
  const size_t n = entity_count();
  std::vector<std::string> docs(n), ids(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i] = entity(i);
    ids[i] = uuid_text(i);
  }
  for (auto _ : state) {
    const std::string dir = scratch_dir("run");
    metadata_index::MetadataIndex index({}, IdSpace::kU32);
    if (!index.set_id_mapper(open_mapper(dir, n)).is_ok()) std::abort();
    std::shared_ptr<metadata_index::lsm::LsmEngine> engine;
    if (mode != Mode::kMemory) {
      auto opened = metadata_index::lsm::LsmEngine::open(
          metadata_index::MetadataIndex::own_engine_config(IdSpace::kU32),
          dir + "/lsm", nullptr, {});
      if (!opened) std::abort();
      engine = *opened;
      if (!engine
               ->set_log_durability(mode == Mode::kAtAck
                                        ? durable::LogDurability::kAtAck
                                        : durable::LogDurability::kDeferred)
               .is_ok() ||
          !index.set_lsm_engine(engine).is_ok())
        std::abort();
    }
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (!index.index_entity(ids[i], docs[i], 1).is_ok()) std::abort();
      if (mode == Mode::kDeferred && (i + 1) % 1000 == 0 &&
          !engine->sync_dirty_logs().is_ok())
        std::abort();
    }
    if (engine && !engine->sync_dirty_logs().is_ok()) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["entities/s"] = double(n) / s;
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_AddToIndexInMemory(benchmark::State& state) {
  index_all(state, Mode::kMemory);
}
void BM_AddToIndexAtAck(benchmark::State& state) {
  index_all(state, Mode::kAtAck);
}
void BM_AddToIndexDeferredSyncEvery1000(benchmark::State& state) {
  index_all(state, Mode::kDeferred);
}

BENCHMARK(BM_AddToIndexInMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddToIndexDeferredSyncEvery1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddToIndexAtAck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_benchmarks(argc, argv, "metadata index");
}
