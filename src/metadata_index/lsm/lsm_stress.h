// Measured workloads that drive one LsmEngine from threads of their own:
// concurrent admission, snapshot isolation under writers and a flusher,
// admission latency, writer throughput and flush-plus-fsync throughput.
// They use only the engine's ordinary operations (single inserts without a
// generation tag, flush with the table thrown away, snapshots over no
// tables) and leave their effects in it: postings in the memtable and its
// logs, flushed rows gone without a table, the allowed bytes they set.
//
// Each call starts its threads, joins every one of them and then returns:
// no thread outlives it. Thread and iteration counts are capped (kLimits)
// and refused beyond before anything changes. Worker failures: a worker
// stops at its first failing insert; the first failure in start order is
// returned after all threads are joined.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "metadata_index/lsm/lsm_engine.h"

namespace tavrin::metadata_index::lsm {

struct LsmStressLimits {
  static constexpr uint32_t kMaxThreads = 64;         // per role
  static constexpr uint32_t kMaxPerThread = 1000000;  // inserts, reads
  static constexpr uint32_t kMaxPreloadKeys = 1000000;
  static constexpr uint32_t kMaxFlushIntervalUs = 1000000;
  static constexpr uint32_t kMaxTargetMiB = 256;
};

struct WriterThroughput {
  uint64_t elapsed_ns = 0;
  uint64_t total_inserts = 0;
};
// Budget removed, one flush; workers insert into "p31_field_{w}", value
// "v{i}", int inserts * w + i. Timed from the barrier to the last join.
Result<WriterThroughput> stress_writer_throughput(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts_per_worker);

struct FlushThroughput {
  uint64_t elapsed_ns = 0;
  uint64_t sstable_bytes = 0;
  uint64_t memtable_bytes_pre = 0;
};
// Budget removed, one flush; fills the memtable to target_mib MiB ("field_{i
// mod 8}", "value_{(i div 8) mod 64}", int i), then times one flush and
// writing its table to `path` (created or truncated, synced). `path` must
// pass check_table_destination. Errors: "LsmEngine.write: flush returned
// None", "LsmEngine.write: _test_flush_throughput_with_fsync:
// create|write|fsync({path}): {}".
Result<FlushThroughput> stress_flush_throughput_with_fsync(
    const std::shared_ptr<LsmEngine>& engine, uint32_t target_mib,
    const std::string& path);

struct ConcurrentAdmission {
  uint64_t peak_memtable_bytes = 0;
  uint64_t n_blocked = 0;
};
// Budget = allowed, one flush; workers insert into "stress_field_{w}",
// counting inserts begun over the admission threshold and the peak
// memtable bytes; a flusher flushes whenever over the threshold (50 us
// apart) and once more at the end.
Result<ConcurrentAdmission> stress_concurrent_admission(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts_per_worker, uint64_t allowed_bytes);

// Budget = allowed, one flush; workers insert into "p32_field_{w}" and time
// each insert in whole microseconds; a flusher as above (100 us apart).
// Returns every latency, ascending.
Result<std::vector<uint64_t>> stress_admission_latency(
    const std::shared_ptr<LsmEngine>& engine, uint32_t workers,
    uint32_t inserts_per_worker, uint64_t allowed_bytes);

struct ReaderWriterFlusher {
  uint64_t reads_done = 0;
  uint64_t writes_done = 0;
  uint64_t flushes_done = 0;
  uint64_t torn_reads = 0;
};
// One flush, then preload_keys keys ("field", "preload-{i}", int 1000000 +
// i). Readers read one key repeatedly through one snapshot and count reads
// whose size differs from their first (torn); writers add ints 10000000 + b
// to the keys; a flusher flushes every flush_interval_us. preload_keys 0 is
// refused: "LsmEngine.write: _test_stress_reader_writer_flusher:
// n_preload_keys must be > 0".
Result<ReaderWriterFlusher> stress_reader_writer_flusher(
    const std::shared_ptr<LsmEngine>& engine, uint32_t readers,
    uint32_t reads_per_reader, uint32_t writers, uint32_t writes_per_writer,
    uint32_t preload_keys, uint32_t flush_interval_us);

}  // namespace tavrin::metadata_index::lsm
