// The five measured workloads of NativeLsmEngine (names beginning with
// _test); converts and delegates to lsm_stress.h.
#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"
#include "metadata_index/lsm/lsm_stress.h"

namespace tavrin::metadata_index::lsm {
namespace {

using boundary::Expected;
using boundary::js_bigint_u64;
using Handle = LsmEngineHandle;

Expected<napi_value> writer_result(napi_env env, const WriterThroughput& r) {
  // Both figures are BigInt because a JavaScript number is exact only up to 2^53, which is about
  // 104 days in nanoseconds. The rate is left to the caller: 2000000 inserts in 500000000 ns is
  // 4000000 per second.
  return boundary::ObjectWriter(env)
      .set("elapsedNs", js_bigint_u64(env, r.elapsed_ns))
      .set("totalInserts", js_bigint_u64(env, r.total_inserts))
      .finish();
}

Expected<napi_value> flush_throughput_to_js(napi_env env,
                                            const FlushThroughput& r) {
  // Reports the table size next to the memtable size before the flush, so a caller can relate the
  // time to either one. For example, 64000000 bytes in 500000000 ns is 128000000 bytes per second.
  return boundary::ObjectWriter(env)
      .set("elapsedNs", js_bigint_u64(env, r.elapsed_ns))
      .set("sstableBytes", js_bigint_u64(env, r.sstable_bytes))
      .set("memtableBytesPre", js_bigint_u64(env, r.memtable_bytes_pre))
      .finish();
}

Expected<napi_value> admission_result(napi_env env,
                                      const ConcurrentAdmission& r) {
  return boundary::ObjectWriter(env)
      .set("peakMemtableBytes", js_bigint_u64(env, r.peak_memtable_bytes))
      .set("nBlocked", js_bigint_u64(env, r.n_blocked))
      .finish();
}

Expected<napi_value> flusher_result(napi_env env,
                                    const ReaderWriterFlusher& r) {
  // Torn reads are returned as an ordinary count. A non-zero value does not make the call throw
  // here, so a test has to check tornReads itself.
  return boundary::ObjectWriter(env)
      .set("readsDone", js_bigint_u64(env, r.reads_done))
      .set("writesDone", js_bigint_u64(env, r.writes_done))
      .set("flushesDone", js_bigint_u64(env, r.flushes_done))
      .set("tornReads", js_bigint_u64(env, r.torn_reads))
      .finish();
}

// Adds members to the class that kEngineClass registers in another source file. C++ does not fix
// the order of static initialisation between source files, so nothing here may rely on
// kEngineClass having been constructed already.
const boundary::ClassMembers kStressMembers{
    boundary::ClassSpec::of<Handle>()
        .method<[](Handle& h, uint32_t workers, uint32_t inserts) {
          // The workload receives the shared_ptr of the instance it was called on, not a fresh
          // engine, so whatever it changes is changed for the caller too.
          return stress_writer_throughput(h.engine, workers, inserts);
        },
                writer_result>("_testWriterThroughput")
        .method<[](Handle& h, uint32_t target, boundary::Path path) {
          return stress_flush_throughput_with_fsync(h.engine, target, *path);
        },
                flush_throughput_to_js>("_testFlushThroughputWithFsync")
        .method<[](Handle& h, uint32_t workers, uint32_t inserts,
                   EngineU64 allowed) {
          // The budget goes through EngineU64, so a negative value or one above 2^64 - 1 is
          // refused before the workload starts.
          return stress_concurrent_admission(h.engine, workers, inserts,
                                             *allowed);
        },
                admission_result>("_testStressConcurrentAdmission")
        // The lowest word of the budget, whatever the sign.
        .method<[](Handle& h, uint32_t workers, uint32_t inserts,
                   BigIntWord allowed) {
          // Here an oversized budget is cut down instead of refused: 2^64 + 3 arrives as 3, where
          // the method above would fail.
          return stress_admission_latency(h.engine, workers, inserts,
                                          allowed.low);
        }>("_testAdmissionLatencyDistribution")
        .method<[](Handle& h, uint32_t readers, uint32_t reads,
                   uint32_t writers, uint32_t writes, uint32_t preload,
                   uint32_t interval) {
          // Six arguments of the same type follow one another, so the compiler cannot notice a
          // swapped pair. Keep this order in step with stress_reader_writer_flusher and the
          // JavaScript callers.
          return stress_reader_writer_flusher(h.engine, readers, reads,
                                              writers, writes, preload,
                                              interval);
        },
                flusher_result>("_testStressReaderWriterFlusher")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm
