// Members of NativeLsmEngine over tables: registration, the reader cache,
// inspection and the body-hashing and cache figures. Converts and delegates
// to LsmEngine and its LsmReaderCache.
#include <span>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"

namespace tavrin::metadata_index::lsm {
namespace {

using boundary::Expected;
using boundary::Path;
using Handle = LsmEngineHandle;
using Bytes = std::span<const uint8_t>;

Expected<napi_value> scan_row(napi_env env, const MaterializedEntry& row) {
  // Each list is given twice: serialised through posting_list_to_js, and as its len(), so a caller
  // can read the count without decoding the Buffer. A tombstone row has the same shape as any
  // other and differs only in isTombstone. Failed conversions surface from finish, so the chain
  // needs no checks in between.
  boundary::ObjectWriter w(env);
  w.set("field", boundary::js_string(env, row.field))
      .set("value", boundary::js_string(env, row.value))
      .set("additionsBytes", posting_list_to_js(env, row.additions))
      .set("deletionsBytes", posting_list_to_js(env, row.deletions))
      .set("additionCount", boundary::js_bigint_u64(env, row.additions.len()))
      .set("deletionCount", boundary::js_bigint_u64(env, row.deletions.len()))
      .set("epoch", boundary::js_bigint_u64(env, row.epoch))
      .set("isTombstone", boundary::js_bool(env, row.tombstone));
  return w.finish();
}

Expected<std::vector<std::string>> read_paths(napi_env env, napi_value value) {
  // Applies the same path reader to each element that flushAsync uses for its single path.
  return boundary::read_array(env, value, boundary::read_path);
}

// The two attribution labels are read for their type; the reader records
// the operation that first hashes its body instead.
Status register_sstable_path_deferred(Handle& h, Path path,
                                      EngineU64 byte_size,
                                      std::string sha256, const std::string&,
                                      const std::string&) {
  // The size and digest come from the caller, typically from the result of flushAsync, and are
  // passed to the cache as the facts expected of this file.
  DeferredTableFacts facts;
  facts.sha256 = std::move(sha256);
  facts.byte_size = *byte_size;
  // A failed open returns before the engine is changed: the table is not registered and the frozen
  // rows for this path are kept.
  auto reader = h.engine->reader_cache().get_or_open_mmap_deferred(*path, facts);
  if (!reader)
    return reader.error().with_prefix("registerSstablePathDeferred(" + *path +
                                      "): ");
  h.engine->register_sstable(std::move(*reader));
  // Must come after the registration. The frozen rows and the table hold the same data, so
  // releasing first would leave a moment in which neither serves it. The path has to be the one
  // given to flushAsync, since it identifies the rows to release.
  h.engine->release_frozen(*path);
  return Status::ok();
}

Status open_sstable_path(Handle& h, Path path) {
  // The reader is used only to learn whether the open succeeded and is then dropped. The table is
  // opened through the cache but not registered with the engine, which is the difference from
  // registerSstablePath.
  auto reader = h.engine->reader_cache().get_or_open_mmap(*path);
  if (!reader)
    return reader.error().with_prefix("openSstablePath(" + *path + "): ");
  return Status::ok();
}

using Counters = LsmReaderCache::Counters;

// The counter is chosen at compile time by a pointer to member, so one body serves each uint64_t
// figure registered below. Each call from JavaScript asks for the counters again, so hits and
// misses read by two calls may belong to different moments.
template <uint64_t Counters::*kField>
uint64_t cache_counter(Handle& h) {
  return h.engine->reader_cache().counters().*kField;
}

const boundary::ClassMembers kTableMembers{
    boundary::ClassSpec::of<Handle>()
        .method<[](Handle& h, Path path) {
          // Delegates the whole registration to the engine, whereas the deferred form opens,
          // registers and releases step by step in this file.
          return h.engine->register_sstable_path(*path);
        }>("registerSstablePath")
        .method<register_sstable_path_deferred>("registerSstablePathDeferred")
        .method<open_sstable_path>("openSstablePath")
        .method<[](Handle& h, Path path) {
          h.engine->reader_cache().evict_by_path(*path);
        }>("evictReaderCacheByPath")
        .method<[](Handle& h, Bytes table) {
          return h.engine->scan_sstable(table);
        },
                scan_row>("scanSstable")
        .method<[](Handle& h) { return h.engine->torn_sstable_paths(); }>(
            "tornSstablePaths")
        .method<[](Handle& h, std::string_view field, std::string_view value,
                   boundary::Arg<read_paths> paths) {
          // The tables are named by path here; readPostingList in the main binding takes their
          // bytes as buffers.
          return h.engine->read_posting_list_paths(field, value, *paths);
        }>("readPostingListFromPaths")
        .method<[](Handle& h) {
          return replay_stats_json(h.engine->replay_stats());
        }>("replayStatsJson")
        .method<[](Handle& h) { return h.engine->posting_key_typing_json(); }>(
            "postingKeyTypingJson")
        // Body hashing and reader-cache figures.
        .method<[](Handle& h) { return h.engine->body_hashed_bytes(); }>(
            "lsmBodyHashedBytes")
        .method<[](Handle& h) {
          return h.engine->body_hash_attribution_json();
        }>("lsmBodyHashAttributionJson")
        .method<[](Handle& h) {
          // The number of readers is converted to a plain number with saturation, which is why it
          // does not go through cache_counter as the other figures do.
          return h.engine->reader_cache().counters().readers;
        },
                boundary::js_u32_saturating>("_testReaderCacheLen")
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
        .method<[](Handle& h) { h.engine->reader_cache().clear(); }>(
            "_testReaderCacheClear")
        .method<[](Handle& h, Path path) {
          // Asking is not passive: a table that is not cached is opened by this call, which can
          // change the figures reported above. False means either that the open failed or that the
          // reader is not mapped; the error itself is not reported.
          auto reader = h.engine->reader_cache().get_or_open_mmap(*path);
          return reader && (*reader)->is_mapped();
        }>("_testReaderCacheIsMmap")
        .method<[](Handle&, Bytes table) { return table_has_bloom(table); }>(
            "_testHasBloom")
        .method<[](Handle&, Bytes table, std::string_view field,
                   const std::vector<std::string>& values) {
          // Works on the passed bytes alone and ignores the engine; the handle parameter is there
          // only because the function is registered as a method.
          return bloom_rejection_rate(table, field, values);
        }>("_testBloomRejectionRate")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm
