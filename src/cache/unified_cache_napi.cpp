// JavaScript class NativeUnifiedCache: converts and delegates to
// UnifiedCache. Keys and prefixes must be well-formed UTF-16: a lone
// surrogate would read as U+FFFD and alias another key.
#include <memory>
#include <optional>
#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "cache/unified_cache.h"
#include "common/saturating.h"

TAVRIN_DECLARE_CLASS(tavrin::cache::UnifiedCache, "NativeUnifiedCache",
                     "NativeUnifiedCache");

namespace tavrin::cache {
namespace {

using boundary::Call;
using boundary::Expected;

// A size or amount: a number saturated into 0 .. 2^64 - 1.
Expected<uint64_t> read_size(napi_env env, napi_value value) {
  auto v = boundary::read_f64(env, value);
  if (!v) return std::move(v).error();
  return saturating_u64_from_double(*v);
}

Expected<CacheItemType> read_type(napi_env env, napi_value value) {
  auto v = boundary::read_u32(env, value);
  if (!v) return std::move(v).error();
  return cache_item_type_from_u32(*v);
}

constexpr auto read_key = boundary::read_well_formed_text;

Expected<napi_value> report_to_js(napi_env env, const EvictionReport& r) {
  boundary::ObjectWriter w(env);
  w.set("evictedKeys", boundary::js_string_array(env, r.evicted_keys))
      .set("bytesFreed", boundary::js_number_from_u64(env, r.bytes_freed));
  return w.finish();
}

template <size_t N>
Expected<napi_value> numbers_to_js(napi_env env,
                                   const std::array<uint64_t, N>& values) {
  double d[N];
  for (size_t i = 0; i < N; ++i) d[i] = static_cast<double>(values[i]);
  return boundary::js_f64_array(env, d);
}

Expected<napi_value> stats_to_js(napi_env env, const CacheStats& s) {
  std::array<uint64_t, kCacheItemTypeCount> counts;
  for (size_t t = 0; t < counts.size(); ++t) counts[t] = s.type_counts[t];
  boundary::ObjectWriter w(env);
  w.set("totalSize", boundary::js_number_from_u64(env, s.total_size))
      .set("maxSize", boundary::js_number_from_u64(env, s.max_size))
      .set("itemCount", boundary::js_u32(env, s.item_count))
      .set("typeSizes", numbers_to_js(env, s.type_sizes))
      .set("typeCounts", numbers_to_js(env, counts))
      .set("typeAccessCounts", numbers_to_js(env, s.type_access_counts))
      .set("totalAccessCount",
           boundary::js_number_from_u64(env, s.total_access_count))
      .set("nativeMemory", numbers_to_js(env, s.native_memory))
      .set("totalManagedMemory",
           boundary::js_number_from_u64(env, s.total_managed_memory));
  return w.finish();
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const uint64_t max_size = call.arg(0, read_size);
  if (call.failed()) return call.throw_error();
  return call.attach(std::make_unique<UnifiedCache>(max_size));
}

napi_value has(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const boundary::TextArg key = call.arg(0, read_key);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, c->has(key)));
}

napi_value insert(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const boundary::TextArg key = call.arg(0, read_key);
  const CacheItemType type = call.arg(1, read_type);
  const uint64_t size = call.arg(2, read_size);
  const uint32_t rebuild_cost = call.arg(3, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(report_to_js(env, c->insert(key, type, size, rebuild_cost)));
}

napi_value remove(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const boundary::TextArg key = call.arg(0, read_key);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_number_from_u64(env, c->remove(key)));
}

napi_value remove_by_prefix(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const boundary::TextArg prefix = call.arg(0, read_key);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string_array(env, c->remove_by_prefix(prefix)));
}

napi_value clear(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const std::optional<CacheItemType> type = call.optional_arg(0, read_type);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string_array(env, type ? c->clear(*type) : c->clear()));
}

napi_value item_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_u32(env, c->item_count()));
}

napi_value evict_for_size(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const uint64_t bytes = call.arg(0, read_size);
  if (call.failed()) return call.throw_error();
  return call.finish(report_to_js(env, c->evict_for_size(bytes)));
}

napi_value check_fairness(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  if (call.failed()) return call.throw_error();
  return call.finish(report_to_js(env, c->check_fairness()));
}

napi_value record_access(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const boundary::TextArg key = call.arg(0, read_key);
  if (call.failed()) return call.throw_error();
  c->record_access(key);
  return call.finish_undefined();
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  if (call.failed()) return call.throw_error();
  return call.finish(stats_to_js(env, c->stats()));
}

napi_value report_native_memory(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const uint64_t a = call.arg(0, read_size);
  const uint64_t b = call.arg(1, read_size);
  const uint64_t d = call.arg(2, read_size);
  if (call.failed()) return call.throw_error();
  c->report_native_memory(a, b, d);
  return call.finish_undefined();
}

napi_value save_access_patterns(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, c->save_access_patterns()));
}

napi_value load_access_patterns(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  UnifiedCache* c = call.receiver<UnifiedCache>();
  const std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  c->load_access_patterns(text);
  return call.finish_undefined();
}

const boundary::ClassRegistration kUnifiedCache{
    boundary::ClassSpec::of<UnifiedCache>()
        .constructor<construct>()
        .method<has>("has")
        .method<insert>("insert")
        .method<remove>("remove")
        .method<remove_by_prefix>("removeByPrefix")
        .method<clear>("clear")
        .method<item_count>("itemCount")
        .method<evict_for_size>("evictForSize")
        .method<check_fairness>("checkFairness")
        .method<record_access>("recordAccess")
        .method<get_stats>("getStats")
        .method<report_native_memory>("reportNativeMemory")
        .method<save_access_patterns>("saveAccessPatterns")
        .method<load_access_patterns>("loadAccessPatterns")};

}  // namespace
}  // namespace tavrin::cache
