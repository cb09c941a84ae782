// JavaScript class NativeUnifiedCache: converts and delegates to
// UnifiedCache. Keys and prefixes must be well-formed UTF-16: a lone
// surrogate would read as U+FFFD and alias another key.
#include <memory>
#include <optional>
#include <string>

#include "boundary/registry_napi.h"
#include "cache/unified_cache.h"
#include "common/saturating.h"

TAVRIN_DECLARE_CLASS(tavrin::cache::UnifiedCache, "NativeUnifiedCache",
                     "NativeUnifiedCache");

namespace tavrin::cache {
namespace {

using boundary::Arg;
using boundary::Expected;

// A size or amount: a number saturated into 0 .. 2^64 - 1.
Expected<uint64_t> read_size(napi_env env, napi_value value) {
  auto v = boundary::read_f64(env, value);
  if (!v) return std::move(v).error();
  // Amounts out of range are clamped and not rejected: -5 becomes 0 and 1e30 becomes 2^64 - 1.
  return saturating_u64_from_double(*v);
}

Expected<CacheItemType> read_type(napi_env env, napi_value value) {
  auto v = boundary::read_u32(env, value);
  if (!v) return std::move(v).error();
  // The ledger uses the type as an index into arrays of kCacheItemTypeCount elements, so the
  // number goes through this conversion and not through a bare cast; its result is returned
  // unchanged.
  return cache_item_type_from_u32(*v);
}

Expected<napi_value> report_to_js(napi_env env, const EvictionReport& r) {
  boundary::ObjectWriter w(env);
  w.set("evictedKeys", boundary::js_string_array(env, r.evicted_keys))
      .set("bytesFreed", boundary::js_number_from_u64(env, r.bytes_freed));
  return w.finish();
}

template <size_t N>
Expected<napi_value> numbers_to_js(napi_env env,
                                   const std::array<uint64_t, N>& values) {
  // A double holds integers exactly up to 2^53. Beyond that the value is rounded, so 2^53 + 1
  // arrives as 2^53.
  double d[N];
  for (size_t i = 0; i < N; ++i) d[i] = static_cast<double>(values[i]);
  return boundary::js_f64_array(env, d);
}

Expected<napi_value> stats_to_js(napi_env env, const CacheStats& s) {
  std::array<uint64_t, kCacheItemTypeCount> counts;
  // numbers_to_js takes arrays of uint64_t, while type_counts holds uint32_t, so these are widened
  // first. The other arrays in s already have that element type and are passed directly.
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

using Key = Arg<boundary::read_well_formed_text>;
using Size = Arg<read_size>;
using Type = Arg<read_type>;
using Cache = UnifiedCache;

// A call from JavaScript runs in three steps: the Arg types read the arguments, the lambda unwraps
// them with * and calls the ledger, and the converter named after the lambda, where there is one,
// such as report_to_js, shapes the result.
const boundary::ClassRegistration kUnifiedCache{
    boundary::ClassSpec::of<Cache>()
        .constructor<[](Size max_size) {
          // The limit is fixed here for the ledger's life, as no method changes it.
          return std::make_unique<Cache>(*max_size);
        }>()
        .method<[](const Cache& c, Key key) { return c.has(*key); }>("has")
        .method<[](Cache& c, Key key, Type type, Size size, uint32_t cost) {
          return c.insert(*key, *type, *size, cost);
        }, report_to_js>("insert")
        .method<[](Cache& c, Key key) { return c.remove(*key); },
                boundary::js_number_from_u64>("remove")
        .method<[](Cache& c, Key prefix) {
          return c.remove_by_prefix(*prefix);
        }>("removeByPrefix")
        .method<[](Cache& c, std::optional<Type> type) {
          // The first * opens the optional, the second the Arg. Without an argument the items of
          // all types go; with one, only those of that type.
          return type ? c.clear(**type) : c.clear();
        }>("clear")
        .method<&Cache::item_count>("itemCount")
        .method<[](Cache& c, Size bytes) { return c.evict_for_size(*bytes); },
                report_to_js>("evictForSize")
        .method<&Cache::check_fairness, report_to_js>("checkFairness")
        .method<[](Cache& c, Key key) { c.record_access(*key); }>(
            "recordAccess")
        .method<&Cache::stats, stats_to_js>("getStats")
        .method<[](Cache& c, Size a, Size b, Size d) {
          // The third parameter is d because c is the ledger. The order is kept, so getStats lists
          // the figures as they were given.
          c.report_native_memory(*a, *b, *d);
        }>("reportNativeMemory")
        .method<&Cache::save_access_patterns>("saveAccessPatterns")
        .method<[](Cache& c, std::string_view text) {
          c.load_access_patterns(text);
        }>("loadAccessPatterns")};

}  // namespace
}  // namespace tavrin::cache
