// The measured workloads of lsm_stress.h.
#include "metadata_index/lsm/lsm_stress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

namespace tavrin::metadata_index::lsm {
namespace {

// Workloads measure real time, whatever clock the engine was given.
std::chrono::nanoseconds now() { return Clock::system()->monotonic(); }

// The limit itself is allowed and so is zero; 65 workers give "_testWriterThroughput: workers 65
// exceeds the limit of 64". The workloads call this before they flush, insert or change the
// budget, so a refused call leaves the engine as it was.
Status limit(const char* method, const char* what, uint64_t given,
             uint64_t most) {
  if (given <= most) return Status::ok();
  return Status::invalid_argument(std::string(method) + ": " + what + " " +
                                  std::to_string(given) +
                                  " exceeds the limit of " +
                                  std::to_string(most));
}

// Budget, then a flush whose table is thrown away.
Status prepare(LsmEngine& engine, uint64_t allowed) {
  // The budget set here stays in force after the workload returns; nothing in these functions
  // restores the earlier one.
  engine.set_allowed_bytes(allowed);
  auto out = engine.flush();
  // An engine with nothing to flush yields an empty optional, which counts as success here; just
  // an error stops the workload.
  return out ? Status::ok() : out.error();
}

// The first failure, in the order the workers were started.
Status first_failure(const std::vector<Status>& results) {
  // Slots are indexed by worker number, so this picks the lowest-numbered failing worker, not the
  // one that failed first in time. Call it after the joins, because the slots are written without
  // a lock.
  for (const Status& st : results)
    if (!st.is_ok()) return st;
  return Status::ok();
}

// The start must come from now() as well: the clock is monotonic, so the difference cannot be
// negative and the cast to unsigned keeps its value.
uint64_t elapsed_ns(std::chrono::nanoseconds start) {
  return static_cast<uint64_t>((now() - start).count());
}

// Flushes (table discarded) while `keep_going`, when `only_over_threshold`
// just when the engine is over its admission threshold; then once more.
// Returns the number of flushes that produced a table.
uint64_t run_flusher(LsmEngine& engine, const std::atomic<bool>& stop,
                     bool only_over_threshold,
                     std::chrono::microseconds pause) {
  // Runs on the flusher thread until the owner sets `stop`. A failed flush is neither counted nor
  // reported, so a workload's result does not reveal it.
  uint64_t flushes = 0;
  auto flush_once = [&] {
    auto out = engine.flush();
    // Two layers are tested: the flush must have succeeded, and it must have produced a table. An
    // empty memtable therefore does not raise the count.
    if (out && out->has_value()) ++flushes;
  };
  while (!stop.load()) {
    if (!only_over_threshold || engine.is_over_admission_threshold())
      flush_once();
    // With a pause of zero the loop spins without sleeping. Otherwise `stop` is noticed only after
    // the current sleep, so joining the flusher can take up to one pause longer.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // The owner sets `stop` after joining the inserting threads, so this last flush also covers rows
  // written since the previous pass, even when the engine is below its threshold.
  flush_once();
  return flushes;
}

// Lock-free maximum shared by the workers. A failed exchange reloads `seen`, so the loop ends
// either when this value is stored or when another thread has already stored one at least as
// large; the peak cannot go down.
void raise_to(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// The worker lambdas capture locals of this function by reference, so no return may come between
// the first thread start and the last join. That is why failures are collected in `results` and
// examined after the joins.
Result<WriterThroughput> stress_writer_throughput(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts) {
  constexpr const char* kName = "_testWriterThroughput";
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "workers", workers, LsmStressLimits::kMaxThreads));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "insertsPerWorker", inserts,
                               LsmStressLimits::kMaxPerThread));
  TAVRIN_RETURN_IF_ERROR(prepare(*engine, LsmEngine::kNoLimit));
  // One arrival per worker plus one for this thread. The count must equal the number of
  // arrive_and_wait calls: too high and the threads wait forever, too low and the latch's
  // precondition is broken.
  std::latch start(static_cast<ptrdiff_t>(workers) + 1);
  // Sized before the threads start and not resized afterwards; a worker writes just its own slot,
  // so no lock is needed.
  std::vector<Status> results(workers);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      const std::string field = "p31_field_" + std::to_string(w);
      for (uint32_t i = 0; i < inserts; ++i) {
        // Ids do not overlap between workers: with 1000 inserts, worker 2 at i = 5 writes 2 * 1000
        // + 5 = 2005. At the caps the largest id is 63999999, which still fits in 32 bits.
        Status st = engine->insert_one(field, "v" + std::to_string(i),
                                       uint64_t{inserts} * w + i);
        if (!st.is_ok()) {
          results[w] = st;
          return;
        }
      }
    });
  start.arrive_and_wait();
  // Read after the barrier opens, so the cost of creating the threads stays out of the
  // measurement.
  const auto began = now();
  for (auto& t : threads) t.join();
  // The total is computed from the arguments, not counted. It holds because a worker that stopped
  // early makes the next line return its failure instead of this result.
  WriterThroughput out{elapsed_ns(began), uint64_t{workers} * inserts};
  TAVRIN_RETURN_IF_ERROR(first_failure(results));
  return out;
}

Result<FlushThroughput> stress_flush_throughput_with_fsync(
    const std::shared_ptr<LsmEngine>& engine, uint32_t target_mib,
    const std::string& path) {
  constexpr const char* kName = "_testFlushThroughputWithFsync";
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "targetMiB", target_mib, LsmStressLimits::kMaxTargetMiB));
  // Checked before the budget changes and the memtable is filled, so a refused destination costs
  // no work and leaves the engine untouched.
  TAVRIN_RETURN_IF_ERROR(engine->check_table_destination(path, kName));
  TAVRIN_RETURN_IF_ERROR(prepare(*engine, LsmEngine::kNoLimit));
  const uint64_t target = uint64_t{target_mib} << 20;
  // The second condition normally ends the loop; the iteration bound stops it should the memtable
  // size not reach the target. With target_mib 0 the target is 0 and nothing is inserted.
  for (uint64_t i = 0; i <= 50000000 && engine->memtable_bytes() < target;
       ++i) {
    // Only 8 * 64 = 512 distinct keys arise, while the id is new each time: i = 9 goes to
    // field_1/value_1, and i = 512 returns to field_0/value_0 with id 512. Growth past the first
    // 512 rows thus comes from longer posting lists.
    TAVRIN_RETURN_IF_ERROR(engine->insert_one(
        "field_" + std::to_string(i % 8),
        "value_" + std::to_string((i / 8) % 64), i));
  }
  FlushThroughput out;
  // Must be read before the flush, which takes the rows out of the memtable.
  out.memtable_bytes_pre = engine->memtable_bytes();
  // The measured span runs from here through flush, open, truncation, write, sync and release of
  // the file; filling the memtable is excluded.
  const auto began = now();
  auto flushed = engine->flush();
  if (!flushed) return flushed.error();
  if (!flushed->has_value())
    return Status::failed_precondition("LsmEngine.write: flush returned None");
  const std::vector<uint8_t>& table = (*flushed)->table;
  const std::string context =
      "LsmEngine.write: _test_flush_throughput_with_fsync: ";
  durable::FileSystem& fs = engine->file_system();
  auto file = fs.open(path, durable::OpenMode::kCreateOrOpenNoFollow);
  if (!file)
    return file.error().with_prefix(context + "create(" + path + "): ");
  // The open mode may return an existing file. Cutting it to zero first keeps the tail of a longer
  // earlier file from surviving behind the new table.
  Status st = (*file)->set_length(0);
  if (st.is_ok()) st = (*file)->write_at(0, std::as_bytes(std::span(table)));
  if (!st.is_ok()) return st.with_prefix(context + "write(" + path + "): ");
  st = (*file)->sync();
  if (!st.is_ok()) return st.with_prefix(context + "fsync(" + path + "): ");
  // Releases the file before the clock is read, so that closing it is part of the measured time.
  file->reset();
  out.elapsed_ns = elapsed_ns(began);
  out.sstable_bytes = table.size();
  return out;
}

// Nothing is timed here, so the barrier counts the workers and the flusher but not this thread.
// The flusher starts with the workers and can relieve pressure from the first insert on.
Result<ConcurrentAdmission> stress_concurrent_admission(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts, uint64_t allowed) {
  constexpr const char* kName = "_testStressConcurrentAdmission";
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "workers", workers, LsmStressLimits::kMaxThreads));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "insertsPerWorker", inserts,
                               LsmStressLimits::kMaxPerThread));
  TAVRIN_RETURN_IF_ERROR(prepare(*engine, allowed));
  std::latch start(static_cast<ptrdiff_t>(workers) + 1);
  std::atomic<uint64_t> peak{0}, blocked{0};
  std::atomic<bool> stop{false};
  std::vector<Status> results(workers);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      const std::string field = "stress_field_" + std::to_string(w);
      for (uint32_t i = 0; i < inserts; ++i) {
        // Being over the threshold is merely counted; the insert goes ahead regardless. "Blocked"
        // therefore means inserts begun while over it, not inserts refused or delayed.
        if (engine->is_over_admission_threshold()) blocked.fetch_add(1);
        Status st = engine->insert_one(field, "v" + std::to_string(i),
                                       uint64_t{inserts} * w + i);
        if (!st.is_ok()) {
          results[w] = st;
          return;
        }
        // Sampled after each successful insert. The peak is the largest size a worker happened to
        // observe, which may lie below the true maximum between samples.
        raise_to(peak, engine->memtable_bytes());
      }
    });
  std::thread flusher([&] {
    start.arrive_and_wait();
    run_flusher(*engine, stop, /*only_over_threshold=*/true,
                std::chrono::microseconds(50));
  });
  for (auto& t : threads) t.join();
  // Stop is raised after the workers have been joined; raising it earlier would leave later
  // inserts without a flusher and distort the peak.
  stop.store(true);
  flusher.join();
  TAVRIN_RETURN_IF_ERROR(first_failure(results));
  return ConcurrentAdmission{peak.load(), blocked.load()};
}

Result<std::vector<uint64_t>> stress_admission_latency(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts, uint64_t allowed) {
  constexpr const char* kName = "_testAdmissionLatencyDistribution";
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "workers", workers, LsmStressLimits::kMaxThreads));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "insertsPerWorker", inserts,
                               LsmStressLimits::kMaxPerThread));
  TAVRIN_RETURN_IF_ERROR(prepare(*engine, allowed));
  // Workers, flusher and this thread all arrive, hence the 2: four workers need a count of 6.
  std::latch start(static_cast<ptrdiff_t>(workers) + 2);
  std::atomic<bool> stop{false};
  Mutex latencies_mutex;
  std::vector<uint64_t> latencies;  // under latencies_mutex until joined
  std::vector<Status> results(workers);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      const std::string field = "p32_field_" + std::to_string(w);
      std::vector<uint64_t> mine;
      // Room for all samples is taken up front, so growing this vector does not disturb the run
      // between timed inserts.
      mine.reserve(inserts);
      for (uint32_t i = 0; i < inserts; ++i) {
        const auto began = now();
        Status st = engine->insert_one(field, "v" + std::to_string(i),
                                       uint64_t{inserts} * w + i);
        // Whole microseconds, rounded down: 1999 ns is recorded as 1, and anything under 1000 ns
        // as 0.
        mine.push_back(elapsed_ns(began) / 1000);
        if (!st.is_ok()) {
          results[w] = st;
          break;
        }
      }
      // Each worker merges its samples once, after its loop, so waiting for this lock is not part
      // of a measured latency.
      MutexLock lock(&latencies_mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  std::thread flusher([&] {
    start.arrive_and_wait();
    run_flusher(*engine, stop, /*only_over_threshold=*/true,
                std::chrono::microseconds(100));
  });
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  stop.store(true);
  flusher.join();
  TAVRIN_RETURN_IF_ERROR(first_failure(results));
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// Unlike the other workloads this one leaves the allowed bytes alone and flushes directly. Readers
// keep one snapshot for their whole run while writers extend the same keys and the flusher empties
// the memtable beneath them.
Result<ReaderWriterFlusher> stress_reader_writer_flusher(
    const std::shared_ptr<LsmEngine>& engine, uint32_t readers,
    uint32_t reads, uint32_t writers, uint32_t writes, uint32_t preload,
    uint32_t interval_us) {
  constexpr const char* kName = "_testStressReaderWriterFlusher";
  // Refused before anything else because readers and writers both take a remainder by `preload`.
  if (preload == 0)
    return Status::invalid_argument(
        "LsmEngine.write: _test_stress_reader_writer_flusher: n_preload_keys "
        "must be > 0");
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "readers", readers, LsmStressLimits::kMaxThreads));
  TAVRIN_RETURN_IF_ERROR(
      limit(kName, "writers", writers, LsmStressLimits::kMaxThreads));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "readsPerReader", reads,
                               LsmStressLimits::kMaxPerThread));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "writesPerWriter", writes,
                               LsmStressLimits::kMaxPerThread));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "preloadKeys", preload,
                               LsmStressLimits::kMaxPreloadKeys));
  TAVRIN_RETURN_IF_ERROR(limit(kName, "flushIntervalUs", interval_us,
                               LsmStressLimits::kMaxFlushIntervalUs));
  {
    auto out = engine->flush();
    if (!out) return out.error();
  }
  // Preload ids start at 1000000 and stay below 2000000 at the cap, while writer ids start at
  // 10000000. A writer's insert is therefore a new id that lengthens the list, so a change leaking
  // into a snapshot would show as a different size.
  for (uint32_t i = 0; i < preload; ++i)
    TAVRIN_RETURN_IF_ERROR(engine->insert_one(
        "field", "preload-" + std::to_string(i), 1000000 + uint64_t{i}));

  std::latch start(static_cast<ptrdiff_t>(readers) + writers + 1);
  std::atomic<uint64_t> reads_done{0}, writes_done{0}, torn{0};
  std::atomic<bool> stop{false};
  std::vector<Status> results(writers);
  std::vector<std::thread> reader_threads, writer_threads;
  for (uint32_t r = 0; r < readers; ++r)
    reader_threads.emplace_back([&, r] {
      start.arrive_and_wait();
      const std::string value = "preload-" + std::to_string(r % preload);
      // Taken after the barrier, so writers or the flusher may already have altered the key. The
      // baseline is hence this snapshot's own first read, not the preloaded size of one.
      auto snap = engine->snapshot(nullptr);
      auto first = snap->read_posting_list("field", value);
      if (!first) return;
      const uint64_t size = first->len();
      for (uint32_t k = 0; k < reads; ++k) {
        auto again = snap->read_posting_list("field", value);
        if (!again) {
          // An expired snapshot ends this reader quietly. Other errors count as torn but not as a
          // completed read, whereas a size mismatch below counts as both.
          if (again.error().expired()) return;
          torn.fetch_add(1);
          continue;
        }
        if (again->len() != size) torn.fetch_add(1);
        reads_done.fetch_add(1);
      }
    });
  for (uint32_t w = 0; w < writers; ++w)
    writer_threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (uint32_t k = 0; k < writes; ++k) {
        // Numbers the writes across all writers. With 100 writes each and 50 preload keys, writer
        // 2 at k = 5 has b = 205, so it adds id 10000205 to "preload-5".
        const uint64_t b = uint64_t{w} * writes + k;
        Status st = engine->insert_one(
            "field", "preload-" + std::to_string(b % preload), 10000000 + b);
        if (!st.is_ok()) {
          results[w] = st;
          return;
        }
        writes_done.fetch_add(1);
      }
    });
  // A plain integer suffices: the flusher thread writes it once and this thread reads it after the
  // join, which orders the two.
  uint64_t flushes = 0;
  std::thread flusher([&] {
    start.arrive_and_wait();
    flushes = run_flusher(*engine, stop, /*only_over_threshold=*/false,
                          std::chrono::microseconds(interval_us));
  });
  // Readers and writers are both joined before the stop, so the flusher keeps working against them
  // until the last one has finished.
  for (auto& t : reader_threads) t.join();
  for (auto& t : writer_threads) t.join();
  stop.store(true);
  flusher.join();
  TAVRIN_RETURN_IF_ERROR(first_failure(results));
  return ReaderWriterFlusher{reads_done.load(), writes_done.load(), flushes,
                             torn.load()};
}

}  // namespace tavrin::metadata_index::lsm
