// The JavaScript classes NativeLsmEngine (lsm_engine_napi.cpp, with the
// table and diagnostic members of lsm_engine_tables_napi.cpp) and
// NativeLsmSnapshot (lsm_snapshot_napi.cpp). Each instance holds one shared
// reference to its core object and nothing else; other bindings (a metadata
// index taking an engine) recover the handle to share the same engine.
#pragma once

#include <node_api.h>

#include <memory>

#include "boundary/frame_napi.h"
#include "metadata_index/lsm/lsm_engine.h"

namespace tavrin::metadata_index::lsm {

struct LsmEngineHandle {
  std::shared_ptr<LsmEngine> engine;
};

struct LsmSnapshotHandle {
  std::shared_ptr<const LsmSnapshot> snapshot;
};

}  // namespace tavrin::metadata_index::lsm

TAVRIN_DECLARE_CLASS(tavrin::metadata_index::lsm::LsmEngineHandle,
                     "NativeLsmEngine", "NativeLsmEngine");
TAVRIN_DECLARE_CLASS(tavrin::metadata_index::lsm::LsmSnapshotHandle,
                     "NativeLsmSnapshot", "NativeLsmSnapshot");

namespace tavrin::metadata_index::lsm::binding {

// A posting list as a new Buffer in its serialised form.
boundary::Expected<napi_value> js_posting_list(napi_env env,
                                               const PostingList& list);

// Members of NativeLsmEngine defined in lsm_engine_tables_napi.cpp.
napi_value register_sstable_path(napi_env env, napi_callback_info info);
napi_value register_sstable_path_deferred(napi_env env,
                                          napi_callback_info info);
napi_value open_sstable_path(napi_env env, napi_callback_info info);
napi_value evict_reader_cache_by_path(napi_env env, napi_callback_info info);
napi_value scan_sstable(napi_env env, napi_callback_info info);
napi_value torn_sstable_paths(napi_env env, napi_callback_info info);
napi_value read_posting_list_from_paths(napi_env env, napi_callback_info info);
napi_value replay_stats_json(napi_env env, napi_callback_info info);
napi_value posting_key_typing_json(napi_env env, napi_callback_info info);
napi_value lsm_body_hashed_bytes(napi_env env, napi_callback_info info);
napi_value lsm_body_hash_attribution_json(napi_env env,
                                          napi_callback_info info);
// One counter of LsmReaderCache::Counters as a BigInt.
template <uint64_t LsmReaderCache::Counters::*kField>
napi_value cache_counter(napi_env env, napi_callback_info info);
napi_value reader_cache_len(napi_env env, napi_callback_info info);
napi_value reader_cache_clear(napi_env env, napi_callback_info info);
napi_value reader_cache_is_mmap(napi_env env, napi_callback_info info);
napi_value has_bloom(napi_env env, napi_callback_info info);
napi_value bloom_rejection_rate(napi_env env, napi_callback_info info);

// The five workloads, in lsm_engine_stress_napi.cpp.
napi_value writer_throughput(napi_env env, napi_callback_info info);
napi_value flush_throughput_with_fsync(napi_env env, napi_callback_info info);
napi_value stress_concurrent_admission(napi_env env, napi_callback_info info);
napi_value admission_latency_distribution(napi_env env,
                                          napi_callback_info info);
napi_value stress_reader_writer_flusher(napi_env env, napi_callback_info info);

}  // namespace tavrin::metadata_index::lsm::binding
