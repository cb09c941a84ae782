// JavaScript class NativeLsmEngine: options, the constructor and three
// opening factories, writes, snapshots and reads, accounting, flushes and
// log settings. Converts and delegates to LsmEngine; the table members live
// in lsm_engine_tables_napi.cpp.
#include "metadata_index/lsm/lsm_engine_napi.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "common/text.h"

namespace tavrin::metadata_index::lsm::binding {

using boundary::BoundaryError;
using boundary::Call;
using boundary::Expected;

Expected<napi_value> js_posting_list(napi_env env, const PostingList& list) {
  return boundary::js_buffer(env, list.to_bytes());
}

namespace {

constexpr std::string_view kNegative = "bigint must be non-negative";
constexpr std::string_view kTooWide = "bigint exceeds u64::MAX";
const boundary::U64Strict kU64{kNegative, kTooWide};

// Options of every path that creates an engine; a value that is not an
// object (undefined, null, a number) gives every default.
Expected<LsmEngineConfig> read_config(napi_env env, napi_value value) {
  LsmEngineOptions o;
  const napi_valuetype kind = boundary::kind_of(env, value);
  if (kind == napi_object || kind == napi_function) {
    boundary::OptionReader r(env, value, "NativeLsmEngineOptions");
    r.optional("idSpace", &o.id_space, boundary::read_string)
        .optional("emitBloom", &o.emit_bloom, boundary::read_bool)
        .optional("bloomBitsPerElement", &o.bloom_bits_per_element,
                  boundary::read_u32)
        .optional("admissionThresholdRatio", &o.admission_threshold_ratio,
                  boundary::read_f64);
    auto read = r.finish(std::move(o));
    if (!read) return std::move(read).error();
    o = std::move(*read);
  }
  auto config = lsm_engine_config_from_options(o);
  if (!config) return BoundaryError::from_status(config.error());
  return *config;
}

Expected<LsmManifest> read_manifest(const std::string& text,
                                    std::string_view context) {
  auto manifest = deserialize_manifest(text);
  if (!manifest)
    return BoundaryError::generic(std::string(context) + ": " +
                                  manifest.error().message());
  return std::move(*manifest);
}

LsmEngine* engine_of(Call& call) {
  auto* handle = call.receiver<LsmEngineHandle>();
  return handle ? handle->engine.get() : nullptr;
}

napi_value wrap(Call& call, const char* factory,
                std::shared_ptr<LsmEngine> engine) {
  return call.finish(boundary::wrap_in_new_instance(
      call.env(), call.self(), factory,
      std::make_unique<LsmEngineHandle>(LsmEngineHandle{std::move(engine)})));
}

// ---- Construction

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngineConfig config = call.arg(0, read_config);
  if (call.failed()) return call.throw_error();
  return call.attach(std::make_unique<LsmEngineHandle>(
      LsmEngineHandle{LsmEngine::create(config)}));
}

napi_value open_over_dir(Call& call, const char* name, const std::string& dir,
                         std::optional<uint64_t> generation,
                         const std::optional<std::string>& manifest_text,
                         const LsmEngineConfig& config) {
  std::optional<LsmManifest> manifest;
  if (manifest_text) manifest = call.take(read_manifest(*manifest_text, name));
  if (call.failed()) return call.throw_error();
  auto engine = LsmEngine::open(config, dir, manifest ? &*manifest : nullptr,
                                generation);
  if (!engine) {
    call.fail(engine.error().with_prefix(std::string(name) + "(" + dir + "): "));
    return call.throw_error();
  }
  return wrap(call, name, std::move(*engine));
}

napi_value open_with_dir(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  std::string dir = call.arg(0, boundary::read_path);
  auto manifest = call.optional_arg(1, boundary::read_string);
  LsmEngineConfig config = call.arg(2, read_config);
  if (call.failed()) return call.throw_error();
  return open_over_dir(call, "openWithDir", dir, std::nullopt, manifest,
                       config);
}

napi_value open_with_dir_at_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  std::string dir = call.arg(0, boundary::read_path);
  BigIntWord generation = call.arg(1, boundary::read_bigint_word);
  auto manifest = call.optional_arg(2, boundary::read_string);
  LsmEngineConfig config = call.arg(3, read_config);
  if (call.failed()) return call.throw_error();
  std::optional<LsmManifest> parsed;
  if (manifest)
    parsed = call.take(read_manifest(*manifest, "openWithDirAtGeneration"));
  if (call.failed()) return call.throw_error();
  auto g = call.value(lsm_bigint_to_u64(generation));
  if (!g) return call.throw_error();
  const char* name = "openWithDirAtGeneration";
  auto engine =
      LsmEngine::open(config, dir, parsed ? &*parsed : nullptr, *g);
  if (!engine) {
    call.fail(engine.error().with_prefix(std::string(name) + "(" + dir + "): "));
    return call.throw_error();
  }
  return wrap(call, name, std::move(*engine));
}

napi_value open_with_manifest(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string text = call.arg(0, boundary::read_string);
  LsmEngineConfig config = call.arg(1, read_config);
  if (call.failed()) return call.throw_error();
  LsmManifest manifest = call.take(read_manifest(text, "openWithManifest"));
  if (call.failed()) return call.throw_error();
  return wrap(call, "openWithManifest",
              LsmEngine::create_with_manifest(config, manifest));
}

// ---- Writes

template <bool kInsert>
napi_value write_u32(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  LsmEngine* e = engine_of(call);
  std::string field = call.arg(0, boundary::read_string);
  std::string value = call.arg(1, boundary::read_string);
  uint32_t id = call.arg(2, boundary::read_u32);
  auto generation = call.optional_arg(3, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  uint64_t tag = 0;
  if (generation) {
    auto g = call.value(lsm_bigint_to_u64(*generation));
    if (!g) return call.throw_error();
    tag = *g;
  }
  return call.finish_status(kInsert ? e->insert_one(field, value, id, tag)
                                    : e->delete_one(field, value, id, tag));
}

template <bool kInsert>
napi_value write_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  LsmEngine* e = engine_of(call);
  std::string field = call.arg(0, boundary::read_string);
  std::string value = call.arg(1, boundary::read_string);
  BigIntWord id = call.arg(2, boundary::read_bigint_word);
  auto generation = call.optional_arg(3, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish_status(kInsert
                                ? e->insert_big(field, value, id, generation)
                                : e->delete_big(field, value, id, generation));
}

// ---- Snapshots and reads

std::vector<std::span<const uint8_t>> spans_of(
    const std::vector<boundary::BufferView>& buffers) {
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(buffers.size());
  for (const auto& b : buffers) spans.push_back(b.span());
  return spans;
}

Expected<std::vector<boundary::BufferView>> read_buffers(napi_env env,
                                                         napi_value value) {
  return boundary::read_array(env, value, boundary::read_buffer);
}

napi_value take_snapshot(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  auto buffers = call.arg(0, read_buffers);
  if (call.failed()) return call.throw_error();
  const auto spans = spans_of(buffers);
  auto readers = e->reader_cache().get_or_open(spans);
  if (!readers) {
    call.fail(readers.error().with_prefix("takeSnapshot.openSstable: "));
    return call.throw_error();
  }
  auto handle = std::make_unique<LsmSnapshotHandle>(
      LsmSnapshotHandle{e->snapshot(std::move(*readers))});
  return call.finish(boundary::create_class_instance(env, std::move(handle)));
}

napi_value read_posting_list(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  LsmEngine* e = engine_of(call);
  std::string field = call.arg(0, boundary::read_string);
  std::string value = call.arg(1, boundary::read_string);
  auto buffers = call.arg(2, read_buffers);
  if (call.failed()) return call.throw_error();
  const auto spans = spans_of(buffers);
  return call.finish(e->read_posting_list_buffers(field, value, spans),
                     [](napi_env env, const PostingList& list) {
                       return js_posting_list(env, list);
                     });
}

// ---- Accounting

template <class F>
napi_value figure(napi_env env, napi_callback_info info, F read) {
  Call call(env, info, 0);
  LsmEngine* e = engine_of(call);
  if (call.failed()) return call.throw_error();
  return call.finish(read(env, *e));
}

uint32_t clamp_u32(uint64_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

napi_value id_space(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_string(env, id_space_lower_name(e.id_space()));
  });
}
napi_value current_epoch(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.next_epoch());
  });
}
napi_value is_persistent(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bool(env, e.persistent());
  });
}
napi_value memtable_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.memtable_bytes());
  });
}
napi_value reserved_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.reserved_bytes());
  });
}
napi_value allowed_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.allowed_bytes());
  });
}
napi_value live_sstable_count(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_u32(env, clamp_u32(e.live_sstable_count()));
  });
}
napi_value native_memory_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.native_memory_bytes());
  });
}
napi_value memtable_entry_count(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.memtable().entry_count());
  });
}
napi_value frozen_memtable_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.frozen_bytes());
  });
}
napi_value frozen_memtable_count(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_u32(env, clamp_u32(e.frozen_count()));
  });
}
napi_value is_over_admission_threshold(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bool(env, e.is_over_admission_threshold());
  });
}

napi_value set_allowed_bytes(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  uint64_t bytes = call.arg(0, kU64);
  if (call.failed()) return call.throw_error();
  e->set_allowed_bytes(bytes);
  return call.finish_undefined();
}

// ---- Flushes

Expected<napi_value> flush_result(napi_env env, FlushOutput out) {
  boundary::ObjectWriter w(env);
  const uint64_t entries = out.entry_count;
  const uint64_t epoch = out.max_epoch;
  w.set("sstable", boundary::js_buffer(env, std::move(out.table)))
      .set("manifestEntryJson",
           boundary::js_string(
               env, lsm_sstable_manifest_entry_to_json(out.manifest_entry)))
      .set("entryCount", boundary::js_bigint_u64(env, entries))
      .set("lastDurableEpoch", boundary::js_bigint_u64(env, epoch));
  return w.finish();
}

napi_value flush(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  LsmEngine* e = engine_of(call);
  if (call.failed()) return call.throw_error();
  auto out = call.value(e->flush());
  if (!out) return call.throw_error();
  if (!*out) return call.finish(boundary::js_null(env));
  return call.finish(flush_result(env, std::move(**out)));
}

Expected<napi_value> drain_result(napi_env env, FlushOutput out) {
  boundary::ObjectWriter w(env);
  w.set("path", boundary::js_string(env, out.path))
      .set("manifestEntryJson",
           boundary::js_string(
               env, lsm_sstable_manifest_entry_to_json(out.manifest_entry)))
      .set("entryCount", boundary::js_bigint_u64(env, out.entry_count))
      .set("lastDurableEpoch", boundary::js_bigint_u64(env, out.max_epoch))
      .set("byteSize",
           boundary::js_bigint_u64(env, out.manifest_entry.byte_size))
      .set("sha256", boundary::js_string(env, out.manifest_entry.sha256))
      .set("serializeMs", boundary::js_number_from_u64(env, out.serialize_ms))
      .set("writeMs", boundary::js_number_from_u64(env, out.write_ms));
  return w.finish();
}

napi_value flush_async(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* handle = call.receiver<LsmEngineHandle>();
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  // Tables from JavaScript are written only below the engine's directory.
  Status allowed = handle->engine->check_table_destination(path, "flushAsync");
  if (!allowed.is_ok()) return call.finish_status(allowed);
  auto frozen = call.value(handle->engine->freeze_for_flush(path));
  if (!frozen) return call.throw_error();
  if (!*frozen) return call.finish(boundary::js_null(env));
  auto work = [engine = handle->engine,
               taken = *frozen]() -> Expected<FlushOutput> {
    auto out = engine->drain_frozen_to_path(taken);
    if (!out) return BoundaryError::from_status(out.error());
    return std::move(*out);
  };
  using Task = boundary::detail::AsyncTask<decltype(work),
                                           decltype(&drain_result)>;
  auto promise = boundary::detail::queue_task(
      env, std::make_unique<Task>(std::move(work), &drain_result));
  // Work that was never queued never drains: its rows go back at once.
  if (!promise) handle->engine->abandon_drain(*frozen);
  return call.finish(std::move(promise));
}

napi_value commit_flush_through(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  uint64_t epoch = call.arg(0, kU64);
  if (call.failed()) return call.throw_error();
  auto kept = e->commit_flush_through(epoch);
  if (!kept) {
    call.fail(kept.error().with_prefix("commitFlushThrough: "));
    return call.throw_error();
  }
  return call.finish(boundary::js_u32(env, clamp_u32(*kept)));
}

napi_value trim_logs(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  LsmEngine* e = engine_of(call);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::trim_reports_to_js(env, e->trim_logs()));
}

napi_value sync_dirty_logs(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  LsmEngine* e = engine_of(call);
  if (call.failed()) return call.throw_error();
  auto syncs = e->sync_dirty_logs();
  if (!syncs) {
    call.fail(syncs.error().with_prefix("syncDirtyLogs: "));
    return call.throw_error();
  }
  return call.finish(boundary::js_u32(env, clamp_u32(*syncs)));
}

napi_value set_log_durability(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto mode = durable::parse_log_durability(text);
  if (!mode) {
    call.fail(Status::invalid_argument(
        "setLogDurability: unknown mode " + debug_quote(text) +
        " — the two-mode law knows 'deferred' and 'at-ack' only"));
    return call.throw_error();
  }
  Status st = e->set_log_durability(*mode);
  return call.finish_status(st.is_ok() ? st
                                       : st.with_prefix("setLogDurability: "));
}

napi_value set_bulk_load(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  bool on = call.arg(0, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  Status st = e->set_deferred_sync(on);
  return call.finish_status(st.is_ok() ? st : st.with_prefix("setBulkLoad: "));
}

using Counters = LsmReaderCache::Counters;

const boundary::ClassRegistration kEngineClass{
    boundary::ClassSpec::of<LsmEngineHandle>()
        .constructor<construct>()
        .static_method<open_with_dir>("openWithDir")
        .static_method<open_with_dir_at_generation>("openWithDirAtGeneration")
        .static_method<open_with_manifest>("openWithManifest")
        .method<write_u32<true>>("insert")
        .method<write_u32<false>>("delete")
        .method<write_big<true>>("insertBig")
        .method<write_big<false>>("deleteBig")
        .method<id_space>("idSpace")
        .method<current_epoch>("currentEpoch")
        .method<is_persistent>("isPersistent")
        .method<take_snapshot>("takeSnapshot")
        .method<read_posting_list>("readPostingList")
        .method<memtable_bytes>("memtableBytes")
        .method<reserved_bytes>("reservedBytes")
        .method<allowed_bytes>("allowedBytes")
        .method<set_allowed_bytes>("setAllowedBytes")
        .method<live_sstable_count>("liveSstableCount")
        .method<native_memory_bytes>("nativeMemoryBytes")
        .method<memtable_entry_count>("memtableEntryCount")
        .method<frozen_memtable_bytes>("frozenMemtableBytes")
        .method<frozen_memtable_count>("frozenMemtableCount")
        .method<is_over_admission_threshold>("isOverAdmissionThreshold")
        .method<flush>("flush")
        .method<flush_async>("flushAsync")
        .method<commit_flush_through>("commitFlushThrough")
        .method<sync_dirty_logs>("syncDirtyLogs")
        .method<trim_logs>("trimLogs")
        .method<set_log_durability>("setLogDurability")
        .method<set_bulk_load>("setBulkLoad")
        .method<register_sstable_path>("registerSstablePath")
        .method<register_sstable_path_deferred>("registerSstablePathDeferred")
        .method<open_sstable_path>("openSstablePath")
        .method<evict_reader_cache_by_path>("evictReaderCacheByPath")
        .method<scan_sstable>("scanSstable")
        .method<torn_sstable_paths>("tornSstablePaths")
        .method<read_posting_list_from_paths>("readPostingListFromPaths")
        .method<replay_stats_json>("replayStatsJson")
        .method<posting_key_typing_json>("postingKeyTypingJson")
        .method<lsm_body_hashed_bytes>("lsmBodyHashedBytes")
        .method<lsm_body_hash_attribution_json>("lsmBodyHashAttributionJson")
        .method<reader_cache_len>("_testReaderCacheLen")
        .method<cache_counter<&Counters::total_bytes>>("_testReaderCacheBytes")
        .method<cache_counter<&Counters::budget>>("_testReaderCacheBudget")
        .method<cache_counter<&Counters::hits>>("_testReaderCacheHits")
        .method<cache_counter<&Counters::misses>>("_testReaderCacheMisses")
        .method<cache_counter<&Counters::sha256_walks>>(
            "_testReaderCacheSha256Walks")
        .method<cache_counter<&Counters::open_invocations>>(
            "_testReaderCacheOpenInvocations")
        .method<cache_counter<&Counters::pinned_overshoot>>(
            "_testReaderCachePinnedOvershootBytes")
        .method<cache_counter<&Counters::pinned_overshoot_high_water>>(
            "_testReaderCachePinnedOvershootHighWater")
        .method<reader_cache_clear>("_testReaderCacheClear")
        .method<reader_cache_is_mmap>("_testReaderCacheIsMmap")
        .method<has_bloom>("_testHasBloom")
        .method<bloom_rejection_rate>("_testBloomRejectionRate")
        .method<writer_throughput>("_testWriterThroughput")
        .method<flush_throughput_with_fsync>("_testFlushThroughputWithFsync")
        .method<stress_concurrent_admission>("_testStressConcurrentAdmission")
        .method<admission_latency_distribution>(
            "_testAdmissionLatencyDistribution")
        .method<stress_reader_writer_flusher>("_testStressReaderWriterFlusher")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm::binding
