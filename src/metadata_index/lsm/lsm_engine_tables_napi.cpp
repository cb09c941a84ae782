// Members of NativeLsmEngine over tables: registration, the reader cache,
// inspection and the body-hashing and cache figures. Converts and delegates
// to LsmEngine and its LsmReaderCache.
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"

namespace tavrin::metadata_index::lsm::binding {

using boundary::Call;
using boundary::Expected;

namespace {

const boundary::U64Strict kU64{"bigint must be non-negative",
                               "bigint exceeds u64::MAX"};

LsmEngine* engine_of(Call& call) {
  auto* handle = call.receiver<LsmEngineHandle>();
  return handle ? handle->engine.get() : nullptr;
}

template <class F>
napi_value figure(napi_env env, napi_callback_info info, F read) {
  Call call(env, info, 0);
  LsmEngine* e = engine_of(call);
  if (call.failed()) return call.throw_error();
  return call.finish(read(env, *e));
}

Expected<napi_value> scan_row(napi_env env, const MaterializedEntry& row) {
  boundary::ObjectWriter w(env);
  w.set("field", boundary::js_string(env, row.field))
      .set("value", boundary::js_string(env, row.value))
      .set("additionsBytes", js_posting_list(env, row.additions))
      .set("deletionsBytes", js_posting_list(env, row.deletions))
      .set("additionCount", boundary::js_bigint_u64(env, row.additions.len()))
      .set("deletionCount", boundary::js_bigint_u64(env, row.deletions.len()))
      .set("epoch", boundary::js_bigint_u64(env, row.epoch))
      .set("isTombstone", boundary::js_bool(env, row.tombstone));
  return w.finish();
}

}  // namespace

napi_value register_sstable_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  return call.finish_status(e->register_sstable_path(path));
}

napi_value register_sstable_path_deferred(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 5);
  LsmEngine* e = engine_of(call);
  std::string path = call.arg(0, boundary::read_path);
  uint64_t byte_size = call.arg(1, kU64);
  std::string sha256 = call.arg(2, boundary::read_string);
  // The two attribution labels are read for their type; the reader records
  // the operation that first hashes its body instead.
  call.arg(3, boundary::read_string);
  call.arg(4, boundary::read_string);
  if (call.failed()) return call.throw_error();
  DeferredTableFacts facts;
  facts.sha256 = std::move(sha256);
  facts.byte_size = byte_size;
  auto reader = e->reader_cache().get_or_open_mmap_deferred(path, facts);
  if (!reader) {
    call.fail(reader.error().with_prefix("registerSstablePathDeferred(" +
                                         path + "): "));
    return call.throw_error();
  }
  e->register_sstable(std::move(*reader));
  e->release_frozen(path);
  return call.finish_undefined();
}

napi_value open_sstable_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  auto reader = e->reader_cache().get_or_open_mmap(path);
  if (!reader) {
    call.fail(reader.error().with_prefix("openSstablePath(" + path + "): "));
    return call.throw_error();
  }
  return call.finish_undefined();
}

napi_value evict_reader_cache_by_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  e->reader_cache().evict_by_path(path);
  return call.finish_undefined();
}

napi_value scan_sstable(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  boundary::BufferView bytes = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(
      e->scan_sstable(bytes.span()),
      [](napi_env env, const std::vector<MaterializedEntry>& rows) {
        return boundary::js_array(env, rows.size(),
                                  [&](size_t i) { return scan_row(env, rows[i]); });
      });
}

napi_value torn_sstable_paths(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_string_array(env, e.torn_sstable_paths());
  });
}

napi_value read_posting_list_from_paths(napi_env env,
                                        napi_callback_info info) {
  Call call(env, info, 3);
  LsmEngine* e = engine_of(call);
  std::string field = call.arg(0, boundary::read_string);
  std::string value = call.arg(1, boundary::read_string);
  auto paths = call.arg(2, [](napi_env env, napi_value v) {
    return boundary::read_array(env, v, boundary::read_path);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(e->read_posting_list_paths(field, value, paths),
                     [](napi_env env, const PostingList& list) {
                       return js_posting_list(env, list);
                     });
}

napi_value replay_stats_json(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_string(env, lsm::replay_stats_json(e.replay_stats()));
  });
}

napi_value posting_key_typing_json(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_string(env, e.posting_key_typing_json());
  });
}

// ---- Body hashing and reader-cache figures

napi_value lsm_body_hashed_bytes(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.body_hashed_bytes());
  });
}

napi_value lsm_body_hash_attribution_json(napi_env env,
                                          napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_string(env, e.body_hash_attribution_json());
  });
}

template <uint64_t LsmReaderCache::Counters::*kField>
napi_value cache_counter(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    return boundary::js_bigint_u64(env, e.reader_cache().counters().*kField);
  });
}
#define TAVRIN_CACHE_COUNTER(name)                                \
  template napi_value cache_counter<&LsmReaderCache::Counters::name>( \
      napi_env, napi_callback_info);
TAVRIN_CACHE_COUNTER(total_bytes)
TAVRIN_CACHE_COUNTER(budget)
TAVRIN_CACHE_COUNTER(hits)
TAVRIN_CACHE_COUNTER(misses)
TAVRIN_CACHE_COUNTER(sha256_walks)
TAVRIN_CACHE_COUNTER(open_invocations)
TAVRIN_CACHE_COUNTER(pinned_overshoot)
TAVRIN_CACHE_COUNTER(pinned_overshoot_high_water)
#undef TAVRIN_CACHE_COUNTER

napi_value reader_cache_len(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    const uint64_t n = e.reader_cache().counters().readers;
    return boundary::js_u32(env, n > UINT32_MAX ? UINT32_MAX
                                                : static_cast<uint32_t>(n));
  });
}

napi_value reader_cache_clear(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env env, LsmEngine& e) {
    e.reader_cache().clear();
    return boundary::js_undefined(env);
  });
}

napi_value reader_cache_is_mmap(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  LsmEngine* e = engine_of(call);
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  auto reader = e->reader_cache().get_or_open_mmap(path);
  return call.finish(boundary::js_bool(env, reader && (*reader)->is_mapped()));
}

napi_value has_bloom(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  if (!engine_of(call)) return call.throw_error();
  boundary::BufferView bytes = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(table_has_bloom(bytes.span()), boundary::js_bool);
}

napi_value bloom_rejection_rate(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  if (!engine_of(call)) return call.throw_error();
  boundary::BufferView bytes = call.arg(0, boundary::read_buffer);
  std::string field = call.arg(1, boundary::read_string);
  auto values = call.arg(2, [](napi_env env, napi_value v) {
    return boundary::read_array(env, v, boundary::read_string);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(lsm::bloom_rejection_rate(bytes.span(), field, values),
                     boundary::js_f64);
}

}  // namespace tavrin::metadata_index::lsm::binding
