// JavaScript class NativeDiskAnn: converts and delegates to the build front
// ends and DiskAnnIndex; the two rebuild factories are added by
// rebuild/rebuild_napi.cpp.
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/bulk_arrays_napi.h"
#include "boundary/path_napi.h"
#include "boundary/record_array_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "codecs/js_number_text.h"
#include "vector/build/build_index.h"
#include "vector/build_config_napi.h"
#include "vector/disk_ann_class_napi.h"
#include "vector/disk_ann_index.h"

namespace tavrin::vector {
namespace {

using boundary::Arg;
using boundary::BoundaryError;
using boundary::Expected;
using boundary::Path;
using Index = DiskAnnIndex;
using Config = std::optional<DiskAnnConfig>;

// The message for JavaScript code that calls the constructor itself; instances come from factories
// only. It is a namespace-scope constant because the registration below passes it as a template
// argument.
constexpr std::string_view kConstructorRefusal =
    "Use NativeDiskANN.build() or NativeDiskANN.openExisting() to create an "
    "instance";

// The query: each number narrowed to the nearest f32.
// NaN or an infinity (also one a finite f64 becomes as an f32) is refused:
// no distance to it means anything. Read in one host call: element by
// element, the reading cost more than a short walk.
Expected<std::vector<float>> read_query(napi_env env, napi_value v) {
  // Has to stay alive to the end of the function: `values` is only a view, and the loop reads it
  // again for the error text.
  auto bulk = boundary::read_f64_bulk(env, v);
  if (!bulk) return std::move(bulk).error();
  const std::span<const double> values = bulk->values;
  // Narrowing comes before the finite check on purpose. 1e39 is finite as an f64 but above the f32
  // maximum of about 3.4e38, so only the narrowed copy shows the problem. The message quotes the
  // original f64, so the caller sees the number that was passed in.
  std::vector<float> query(values.begin(), values.end());
  for (size_t i = 0; i < query.size(); ++i)
    if (!std::isfinite(query[i]))
      return BoundaryError::from(
          napi_invalid_arg,
          "query component " + std::to_string(i) + " is " +
              codecs::js_number_to_string(values[i]) +
              ", which is not a finite f32 number");
  return query;
}
using Query = Arg<read_query>;

// A result count: a whole number from 0 to 2^32 - 1 (a plain u32 read
// would take -1 for 4294967295).
Expected<uint32_t> read_k(napi_env env, napi_value v) {
  // Read only for its error: a value that is not a number is refused here with the usual type
  // message. The converted number is not used, because the u32 conversion wraps and drops
  // fractions.
  auto as_u32 = boundary::read_u32(env, v);  // a value of another type
  if (!as_u32) return std::move(as_u32).error();
  auto k = boundary::read_f64(env, v);
  if (!k) return std::move(k).error();
  // The range test is written as a negation so that NaN, which fails both comparisons, is refused
  // too. 2.5 is in range but differs from its truncation 2 and is refused; 4294967295 is the
  // largest value accepted.
  if (!(*k >= 0 && *k <= 4294967295.0) || std::trunc(*k) != *k)
    return BoundaryError::from(
        napi_invalid_arg, "k must be a whole number from 0 to 4294967295, got " +
                              codecs::js_number_to_string(*k));
  // Exact after the checks above: the value is whole and fits in 32 bits.
  return static_cast<uint32_t>(*k);
}
using K = Arg<read_k>;

// [{ slot, distance, id }], made in one host call: one object at a time,
// the hits of a short search cost more than the search.
Expected<napi_value> hits_to_js(napi_env env,
                                const std::vector<VectorSearchHit>& hits) {
  // The loop below pushes values without names, so its calls must keep the order and kinds of this
  // table. The id is a BigInt because a 64-bit value above 2^53 may not be exact as a JavaScript
  // number.
  static constexpr boundary::RecordField kFields[] = {
      {"slot", boundary::RecordField::kNumber},
      {"distance", boundary::RecordField::kNumber},
      {"id", boundary::RecordField::kBigInt}};
  boundary::RecordArray out(env, "vector.hit", kFields);
  for (const VectorSearchHit& hit : hits) {
    out.number(hit.slot);
    out.number(hit.distance);
    out.bigint(hit.id);
  }
  return out.finish();
}

// The property names are what scripts read, and they differ from the header's fields: n goes out
// as nodeCount, m as pqM, ksub as pqKsub. Renaming a field is free, renaming a property is not.
Expected<napi_value> header_to_js(napi_env env, const DiskAnnHeader& h) {
  return boundary::ObjectWriter(env)
      .set("version", boundary::js_u32(env, h.version))
      .set("dim", boundary::js_u32(env, h.dim))
      .set("nodeCount", boundary::js_u32(env, h.n))
      .set("pqM", boundary::js_u32(env, h.m))
      .set("pqKsub", boundary::js_u32(env, h.ksub))
      .set("pqDsub", boundary::js_u32(env, h.dsub))
      .set("maxDegree", boundary::js_u32(env, h.max_degree))
      .set("entryPoint", boundary::js_u32(env, h.entry_point))
      .finish();
}

Expected<napi_value> walk_counters_to_js(napi_env env, const WalkCounters& c) {
  // Binds env once for the 64-bit counters. They go out as plain numbers, which JavaScript keeps
  // exact up to 2^53.
  auto n = [env](uint64_t v) { return boundary::js_number_from_u64(env, v); };
  return boundary::ObjectWriter(env)
      .set("walks", n(c.walks))
      .set("scans", n(c.scans))
      .set("visited", n(c.visited))
      .set("distanceEvals", n(c.distance_evals))
      .set("expansions", n(c.expansions))
      .set("reranked", n(c.reranked))
      .set("scanned", n(c.scanned))
      .set("lastLSearch", n(c.last_l_search))
      .finish();
}

// Takes a plain outcome although last_repair_outcome returns an optional, so an index without an
// outcome never gets as far as this converter.
Expected<napi_value> repair_outcome_to_js(napi_env env,
                                          const RepairOutcome& o) {
  auto n = [env](uint64_t v) { return boundary::js_number_from_u64(env, v); };
  return boundary::ObjectWriter(env)
      .set("rounds", n(o.rounds))
      .set("repaired", n(o.repaired))
      .set("unreachable", n(o.unreachable))
      .finish();
}

// Slots are widened to f64 because a 32-bit value is exact there; the entity ints use all 64 bits
// and therefore go out as BigInts.
Expected<napi_value> fold_plan_to_js(napi_env e, const FoldPlan& plan) {
  return boundary::ObjectWriter(e)
      .set("slots", boundary::js_f64_array(e, std::vector<double>(
                                                   plan.slots.begin(),
                                                   plan.slots.end())))
      .set("ints", boundary::js_bigint_u64_array(e, plan.ints))
      .set("superseded", boundary::js_u32(e, plan.superseded))
      .set("duplicate", boundary::js_u32(e, plan.duplicate))
      .set("unresolvable", boundary::js_u32(e, plan.unresolvable))
      .finish();
}

// The index a build made, opened.
Result<std::unique_ptr<Index>> opened(Result<BuiltIndex> built) {
  // A failed build hands its error on, and no index object is made for it.
  if (!built) return built.error();
  return Index::from_built(std::move(*built));
}

// As in the other factories below, the parameters are the arguments a script passes, in this
// order, so reordering them changes the JavaScript interface. An absent config is passed on as an
// empty optional, with no defaults filled in here.
Result<std::unique_ptr<Index>> build(std::span<const uint8_t> vectors,
                                     uint32_t dim, Path output,
                                     const Config& config) {
  // std::as_bytes only changes the element type of the view; the caller's buffer is not copied at
  // this point.
  return opened(build_from_buffer(durable::posix_file_system(),
                                  std::as_bytes(vectors), dim, *output,
                                  config));
}

Result<std::unique_ptr<Index>> build_from_file(Path source, uint32_t skip,
                                               uint32_t dim, Path output,
                                               const Config& config) {
  return opened(build_from_vector_file(durable::posix_file_system(), *source,
                                       skip, dim, *output, config));
}

Result<std::unique_ptr<Index>> build_from_bvecs(Path source, uint32_t dim,
                                                uint32_t count, Path side,
                                                Path output,
                                                const Config& config) {
  return opened(build_from_bvecs_file(durable::posix_file_system(), *source,
                                      dim, count, *side, *output, config));
}

Result<std::unique_ptr<Index>> open_existing(
    Path path, const std::optional<std::string>& mode_text) {
  // The mode text is parsed before the path is used, so an unknown mode is refused without opening
  // the index.
  auto mode = parse_mode(mode_text);
  if (!mode) return mode.error();
  return Index::open_existing(durable::posix_file_system(), *path, *mode);
}

using Int = Arg<boundary::read_u64_lenient<"BigInt must be non-negative">>;
using Slots = std::vector<uint32_t>;

// Built during static initialisation, one entry per JavaScript method. An entry names the C++
// function and, where the result needs its own object shape, a converter as second template
// argument. Lambdas stand where a member function does not fit directly, mostly to unwrap the
// checked argument types Query, K and Int with `*`, which keeps those checks at the boundary and
// out of DiskAnnIndex.
const boundary::ClassRegistration kDiskAnnClass{
    boundary::ClassSpec::of<Index>()
        .constructor<boundary::refused_constructor<kConstructorRefusal>>()
        .static_method<build>("build")
        .static_method<build_from_bvecs>("buildFromBvecsFile")
        .static_method<build_from_file>("buildFromFile")
        .static_method<open_existing>("openExisting")
        .method<&Index::path>("filePath")
        .method<[](Index& i, const std::vector<BigIntWord>& superseded,
                   const std::optional<std::vector<BigIntWord>>& unresolvable) {
          // A missing second list means nothing is unresolvable. The conditional yields a
          // temporary vector that lives until the call has returned, so the span made from it
          // stays valid throughout.
          return i.fold_retained_slots(
              superseded, unresolvable ? *unresolvable
                                       : std::vector<BigIntWord>());
        },
                fold_plan_to_js>("foldRetainedSlots")
        .method<[](Index& i, Int value) { return i.has_int(*value); }>(
            "hasInt")
        .method<&Index::has_int_batch>("hasIntBatch")
        .method<&Index::batch_counters>("hasIntBatchCounters")
        .method<&Index::header, header_to_js>("header")
        .method<&Index::last_repair_outcome, repair_outcome_to_js>(
            "lastRepairOutcome")
        .method<&Index::read_vector_chunk>("readVectorChunk")
        .method<[](Index& i, Query query, K k,
                   std::optional<uint32_t> list_size,
                   std::optional<double> rerank) {
          // The query vector is owned by the lambda's parameter and outlives the search that views
          // it. Options the script left out travel on as empty optionals.
          return i.search(*query, *k, list_size, rerank);
        },
                hits_to_js>("search")
        .method<[](Index& i, Query query, K k) {
          // Takes no list size or rerank factor, unlike search, because search_exact has no such
          // parameters.
          return i.search_exact(*query, *k);
        },
                hits_to_js>("searchExact")
        .method<[](Index& i, Query query, K k, const Slots& slots) {
          return i.search_exact_slots(*query, *k, slots);
        },
                hits_to_js>("searchExactSlots")
        .method<[](Index& i, Query query, K k, const Slots& allowed,
                   std::optional<uint32_t> list_size,
                   std::optional<double> rerank) {
          // The allowed slots are required and come before the two optional arguments, so a script
          // can leave those off the end.
          return i.search_filtered(*query, *k, allowed, list_size, rerank);
        },
                hits_to_js>("searchFiltered")
        .method<&Index::size, boundary::js_number_from_u64>("size")
        .method<&Index::slot_ids_for_slots>("slotIdsForSlots")
        .method<&Index::slotmap_ready>("slotmapReady")
        .method<&Index::slots_for_ints>("slotsForInts")
        .method<&Index::walk_counters, walk_counters_to_js>("walkCounters")
        .method<[](Index& i) {
          // Wrapped because watermark needs a file system, which a script cannot supply; the stamp
          // is read through the same one the factories use.
          return i.watermark(durable::posix_file_system());
        }>("watermark")};

}  // namespace
}  // namespace tavrin::vector
