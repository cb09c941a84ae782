// Replay of generation-log fact segments: 100 MB of single-noun after-image
// facts with 384-number vectors, drained through the fact source in batches
// of 1000 (rows/s and bytes/s), plus the pieces beneath it: CRC-32C against
// zlib's CRC-32, and the in-memory decode of one segment.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/cpp/durable/fact_log_generator.h"
#include "common/crc32.h"
#include "common/crc32c.h"
#include "durable/fact_segment_reader.h"
#include "durable/file_system.h"
#include "durable/generation_log_fact_source.h"

namespace {

namespace fl = tavrin::testing::fact_log;
using namespace tavrin::durable;

// A directory of segments written once per process and removed at exit.
struct BenchLog {
  std::string dir;
  std::vector<std::string> paths;
  uint64_t bytes = 0;

  explicit BenchLog(bool f32) {
    char tmpl[] = "/tmp/tavrin-fact-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    fl::AfterImageLogOptions options;
    options.f32 = f32;
    paths = fl::write_after_image_log(dir, options);
    for (const auto& p : paths) bytes += std::filesystem::file_size(p);
  }
  ~BenchLog() { std::filesystem::remove_all(dir); }
};

BenchLog& log_of(bool f32) {
  static BenchLog f64_log(false);
  if (!f32) return f64_log;
  static BenchLog f32_log(true);
  return f32_log;
}

// arg 0: vectors as float 64 (JavaScript's encoding); 1: as float 32.
void BM_FactSourceDrain(benchmark::State& state) {
  const BenchLog& log = log_of(state.range(0) == 1);
  uint64_t rows = 0;
  for (auto _ : state) {
    auto source = GenerationLogFactSource::open(posix_file_system(), log.paths);
    for (;;) {
      auto batch = source->next_batch(1000);
      if (!batch.is_ok()) {
        state.SkipWithError(batch.error().message().c_str());
        return;
      }
      rows += batch->size();
      benchmark::DoNotOptimize(batch->data());
      if (batch->size() < 1000) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(log.bytes * state.iterations()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows),
                                                benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(log.bytes) / (1 << 20);
}
BENCHMARK(BM_FactSourceDrain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decode of one 16 MB segment already in memory (no I/O, no walk).
void BM_DecodeFactSegment(benchmark::State& state) {
  const BenchLog& log = log_of(false);
  auto bytes = read_file(posix_file_system(), log.paths.front());
  const std::span<const uint8_t> file(
      reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  uint64_t facts = 0;
  for (auto _ : state) {
    auto decoded = decode_fact_segment(file, false);
    facts += decoded->size();
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(file.size() * state.iterations()));
  state.counters["facts/s"] = benchmark::Counter(static_cast<double>(facts),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFactSegment)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavrin::crc32c(buf.data(), buf.size()));
  state.SetBytesProcessed(
      static_cast<int64_t>(buf.size() * state.iterations()));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(3600)->Arg(1 << 20);

// Peer: zlib's CRC-32 (IEEE) over the same sizes.
void BM_Crc32IeeeZlib(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavrin::crc32_ieee(buf.data(), buf.size()));
  state.SetBytesProcessed(
      static_cast<int64_t>(buf.size() * state.iterations()));
}
BENCHMARK(BM_Crc32IeeeZlib)->Arg(64)->Arg(3600)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
