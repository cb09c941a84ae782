// The five measured workloads of NativeLsmEngine (names beginning with
// _test); converts and delegates to lsm_stress.h.
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"
#include "metadata_index/lsm/lsm_stress.h"

namespace tavrin::metadata_index::lsm::binding {

using boundary::Call;
using boundary::Expected;

namespace {

std::shared_ptr<LsmEngine> engine_of(Call& call) {
  auto* handle = call.receiver<LsmEngineHandle>();
  return handle ? handle->engine : nullptr;
}

Expected<napi_value> js_u64(napi_env env, uint64_t value) {
  return boundary::js_bigint_u64(env, value);
}

}  // namespace

napi_value writer_throughput(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto e = engine_of(call);
  uint32_t workers = call.arg(0, boundary::read_u32);
  uint32_t inserts = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(stress_writer_throughput(e, workers, inserts),
                     [](napi_env env, const WriterThroughput& r) {
                       boundary::ObjectWriter w(env);
                       w.set("elapsedNs", js_u64(env, r.elapsed_ns))
                           .set("totalInserts", js_u64(env, r.total_inserts));
                       return w.finish();
                     });
}

napi_value flush_throughput_with_fsync(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto e = engine_of(call);
  uint32_t target = call.arg(0, boundary::read_u32);
  std::string path = call.arg(1, boundary::read_path);
  if (call.failed()) return call.throw_error();
  return call.finish(
      stress_flush_throughput_with_fsync(e, target, path),
      [](napi_env env, const FlushThroughput& r) {
        boundary::ObjectWriter w(env);
        w.set("elapsedNs", js_u64(env, r.elapsed_ns))
            .set("sstableBytes", js_u64(env, r.sstable_bytes))
            .set("memtableBytesPre", js_u64(env, r.memtable_bytes_pre));
        return w.finish();
      });
}

napi_value stress_concurrent_admission(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  auto e = engine_of(call);
  uint32_t workers = call.arg(0, boundary::read_u32);
  uint32_t inserts = call.arg(1, boundary::read_u32);
  uint64_t allowed = call.arg(
      2, boundary::U64Strict{"bigint must be non-negative",
                             "bigint exceeds u64::MAX"});
  if (call.failed()) return call.throw_error();
  return call.finish(
      lsm::stress_concurrent_admission(e, workers, inserts, allowed),
      [](napi_env env, const ConcurrentAdmission& r) {
        boundary::ObjectWriter w(env);
        w.set("peakMemtableBytes", js_u64(env, r.peak_memtable_bytes))
            .set("nBlocked", js_u64(env, r.n_blocked));
        return w.finish();
      });
}

napi_value admission_latency_distribution(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 3);
  auto e = engine_of(call);
  uint32_t workers = call.arg(0, boundary::read_u32);
  uint32_t inserts = call.arg(1, boundary::read_u32);
  // The lowest word, whatever the sign.
  BigIntWord allowed = call.arg(2, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish(
      stress_admission_latency(e, workers, inserts, allowed.low),
      [](napi_env env, const std::vector<uint64_t>& latencies) {
        return boundary::js_bigint_u64_array(env, latencies);
      });
}

napi_value stress_reader_writer_flusher(napi_env env,
                                        napi_callback_info info) {
  Call call(env, info, 6);
  auto e = engine_of(call);
  uint32_t n[6];
  for (size_t i = 0; i < 6; ++i) n[i] = call.arg(i, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(
      lsm::stress_reader_writer_flusher(e, n[0], n[1], n[2], n[3], n[4], n[5]),
      [](napi_env env, const ReaderWriterFlusher& r) {
        boundary::ObjectWriter w(env);
        w.set("readsDone", js_u64(env, r.reads_done))
            .set("writesDone", js_u64(env, r.writes_done))
            .set("flushesDone", js_u64(env, r.flushes_done))
            .set("tornReads", js_u64(env, r.torn_reads));
        return w.finish();
      });
}

}  // namespace tavrin::metadata_index::lsm::binding
