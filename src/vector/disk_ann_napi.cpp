// JavaScript class NativeDiskAnn: converts and delegates to the build front
// ends and DiskAnnIndex.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "durable/js_number_text.h"
#include "vector/build/build_index.h"
#include "vector/build_config_napi.h"
#include "vector/disk_ann_class_napi.h"
#include "vector/disk_ann_index.h"
#include "vector/rebuild/rebuild_napi.h"

namespace tavrin::vector {
namespace {

using boundary::BoundaryError;
using boundary::Call;
using boundary::Expected;
using Index = DiskAnnIndex;

constexpr boundary::U64Lenient kNonNegative{"BigInt must be non-negative"};

Expected<std::vector<uint32_t>> read_u32_list(napi_env env, napi_value v) {
  return boundary::read_array(env, v, boundary::read_u32);
}

Expected<std::vector<BigIntWord>> read_bigint_list(napi_env env,
                                                   napi_value v) {
  return boundary::read_array(env, v, boundary::read_bigint_word);
}

// The query: each number narrowed to the nearest f32.
// NaN or an infinity (also one a finite f64 becomes as an f32) is refused:
// no distance to it means anything.
Expected<std::vector<float>> read_query(napi_env env, napi_value v) {
  auto values = boundary::read_array(env, v, boundary::read_f64);
  if (!values) return std::move(values).error();
  std::vector<float> query(values->begin(), values->end());
  for (size_t i = 0; i < query.size(); ++i)
    if (!std::isfinite(query[i]))
      return BoundaryError::from(
          napi_invalid_arg,
          "query component " + std::to_string(i) + " is " +
              durable::js_number_to_string((*values)[i]) +
              ", which is not a finite f32 number");
  return query;
}

// A result count: a whole number from 0 to 2^32 - 1 (a plain u32 read
// would take -1 for 4294967295).
Expected<uint32_t> read_k(napi_env env, napi_value v) {
  auto as_u32 = boundary::read_u32(env, v);  // a value of another type
  if (!as_u32) return std::move(as_u32).error();
  auto k = boundary::read_f64(env, v);
  if (!k) return std::move(k).error();
  if (!(*k >= 0 && *k <= 4294967295.0) || std::trunc(*k) != *k)
    return BoundaryError::from(
        napi_invalid_arg, "k must be a whole number from 0 to 4294967295, got " +
                              durable::js_number_to_string(*k));
  return static_cast<uint32_t>(*k);
}

Expected<napi_value> hits_to_js(napi_env env,
                                const std::vector<VectorSearchHit>& hits) {
  return boundary::js_array(env, hits.size(), [&](size_t i) {
    return boundary::ObjectWriter(env)
        .set("slot", boundary::js_u32(env, hits[i].slot))
        .set("distance", boundary::js_f64(env, hits[i].distance))
        .set("id", boundary::js_bigint_u64(env, hits[i].id))
        .finish();
  });
}

napi_value finish_hits(Call& call, Result<std::vector<VectorSearchHit>> r) {
  return call.finish(std::move(r), hits_to_js);
}

napi_value finish_built(Call& call, Result<BuiltIndex> built,
                        const char* name) {
  auto b = call.value(std::move(built));
  if (!b) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      call.env(), call.self(), name, Index::from_built(std::move(*b))));
}

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(
      env,
      "Use NativeDiskANN.build() or NativeDiskANN.openExisting() to create an "
      "instance");
}

napi_value build(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  boundary::BufferView vectors = call.arg(0, boundary::read_buffer);
  uint32_t dim = call.arg(1, boundary::read_u32);
  std::string output = call.arg(2, boundary::read_path);
  auto config = call.arg(3, read_optional_disk_ann_config);
  if (call.failed()) return call.throw_error();
  return finish_built(
      call,
      build_from_buffer(durable::posix_file_system(),
                        std::as_bytes(vectors.span()), dim, output, config),
      "build");
}

napi_value build_from_file(napi_env env, napi_callback_info info) {
  Call call(env, info, 5);
  std::string source = call.arg(0, boundary::read_path);
  uint32_t skip = call.arg(1, boundary::read_u32);
  uint32_t dim = call.arg(2, boundary::read_u32);
  std::string output = call.arg(3, boundary::read_path);
  auto config = call.arg(4, read_optional_disk_ann_config);
  if (call.failed()) return call.throw_error();
  return finish_built(call,
                      build_from_vector_file(durable::posix_file_system(),
                                             source, skip, dim, output, config),
                      "buildFromFile");
}

napi_value build_from_bvecs_file(napi_env env, napi_callback_info info) {
  Call call(env, info, 6);
  std::string source = call.arg(0, boundary::read_path);
  uint32_t dim = call.arg(1, boundary::read_u32);
  uint32_t count = call.arg(2, boundary::read_u32);
  std::string side = call.arg(3, boundary::read_path);
  std::string output = call.arg(4, boundary::read_path);
  auto config = call.arg(5, read_optional_disk_ann_config);
  if (call.failed()) return call.throw_error();
  return finish_built(
      call,
      build_from_bvecs_file(durable::posix_file_system(), source, dim, count,
                            side, output, config),
      "buildFromBvecsFile");
}

napi_value open_existing(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string path = call.arg(0, boundary::read_path);
  auto mode_text = call.optional_arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto mode = call.value(parse_mode(mode_text));
  if (!mode) return call.throw_error();
  auto index = call.value(
      Index::open_existing(durable::posix_file_system(), path, *mode));
  if (!index) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      env, call.self(), "openExisting", std::move(*index)));
}

napi_value size(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_number_from_u64(env, index->size()));
}

napi_value header(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  const DiskAnnHeader h = index->header();
  return call.finish(boundary::ObjectWriter(env)
                         .set("version", boundary::js_u32(env, h.version))
                         .set("dim", boundary::js_u32(env, h.dim))
                         .set("nodeCount", boundary::js_u32(env, h.n))
                         .set("pqM", boundary::js_u32(env, h.m))
                         .set("pqKsub", boundary::js_u32(env, h.ksub))
                         .set("pqDsub", boundary::js_u32(env, h.dsub))
                         .set("maxDegree", boundary::js_u32(env, h.max_degree))
                         .set("entryPoint", boundary::js_u32(env, h.entry_point))
                         .finish());
}

napi_value file_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, index->path()));
}

napi_value slotmap_ready(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, index->slotmap_ready()));
}

napi_value has_int(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint64_t value = call.arg(0, kNonNegative);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, index->has_int(value)));
}

napi_value has_int_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  boundary::BufferView ints = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(index->has_int_batch(ints.span()),
                     [](napi_env e, std::vector<uint8_t> bytes) {
                       return boundary::js_buffer(e, std::move(bytes));
                     });
}

napi_value has_int_batch_counters(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::batch_counters_to_js(env, index->batch_counters()));
}

napi_value slots_for_ints(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::vector<BigIntWord> ints = call.arg(0, read_bigint_list);
  if (call.failed()) return call.throw_error();
  return call.finish(index->slots_for_ints(ints),
                     [](napi_env e, std::vector<uint32_t> slots) {
                       return boundary::js_f64_array(
                           e, std::vector<double>(slots.begin(), slots.end()));
                     });
}

napi_value slot_ids_for_slots(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::vector<uint32_t> slots = call.arg(0, read_u32_list);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_bigint_u64_array(env, index->slot_ids_for_slots(slots)));
}

napi_value read_vector_chunk(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  uint32_t start = call.arg(0, boundary::read_u32);
  uint32_t count = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_buffer(env, index->read_vector_chunk(start, count)));
}

napi_value walk_counters(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  const WalkCounters c = index->walk_counters();
  auto n = [env](uint64_t v) { return boundary::js_number_from_u64(env, v); };
  return call.finish(boundary::ObjectWriter(env)
                         .set("walks", n(c.walks))
                         .set("scans", n(c.scans))
                         .set("visited", n(c.visited))
                         .set("distanceEvals", n(c.distance_evals))
                         .set("expansions", n(c.expansions))
                         .set("reranked", n(c.reranked))
                         .set("scanned", n(c.scanned))
                         .set("lastLSearch", n(c.last_l_search))
                         .finish());
}

napi_value last_repair_outcome(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  const std::optional<RepairOutcome> o = index->last_repair_outcome();
  if (!o) return call.finish(boundary::js_null(env));
  auto n = [env](uint64_t v) { return boundary::js_number_from_u64(env, v); };
  return call.finish(boundary::ObjectWriter(env)
                         .set("rounds", n(o->rounds))
                         .set("repaired", n(o->repaired))
                         .set("unreachable", n(o->unreachable))
                         .finish());
}

napi_value watermark(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(index->watermark(durable::posix_file_system()),
                     [](napi_env e, std::optional<uint64_t> generation) {
                       return boundary::js_optional(e, generation,
                                                    boundary::js_bigint_u64);
                     });
}

napi_value search(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::vector<float> query = call.arg(0, read_query);
  uint32_t k = call.arg(1, read_k);
  auto list_size = call.optional_arg(2, boundary::read_u32);
  auto rerank = call.optional_arg(3, boundary::read_f64);
  if (call.failed()) return call.throw_error();
  return finish_hits(call, index->search(query, k, list_size, rerank));
}

napi_value search_filtered(napi_env env, napi_callback_info info) {
  Call call(env, info, 5);
  Index* index = call.receiver<Index>();
  std::vector<float> query = call.arg(0, read_query);
  uint32_t k = call.arg(1, read_k);
  std::vector<uint32_t> allowed = call.arg(2, read_u32_list);
  auto list_size = call.optional_arg(3, boundary::read_u32);
  auto rerank = call.optional_arg(4, boundary::read_f64);
  if (call.failed()) return call.throw_error();
  return finish_hits(
      call, index->search_filtered(query, k, allowed, list_size, rerank));
}

napi_value search_exact(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::vector<float> query = call.arg(0, read_query);
  uint32_t k = call.arg(1, read_k);
  if (call.failed()) return call.throw_error();
  return finish_hits(call, index->search_exact(query, k));
}

napi_value search_exact_slots(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::vector<float> query = call.arg(0, read_query);
  uint32_t k = call.arg(1, read_k);
  std::vector<uint32_t> slots = call.arg(2, read_u32_list);
  if (call.failed()) return call.throw_error();
  return finish_hits(call, index->search_exact_slots(query, k, slots));
}

napi_value fold_retained_slots(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::vector<BigIntWord> superseded = call.arg(0, read_bigint_list);
  auto unresolvable = call.optional_arg(1, read_bigint_list);
  if (call.failed()) return call.throw_error();
  const std::vector<BigIntWord> none;
  return call.finish(
      index->fold_retained_slots(superseded,
                                 unresolvable ? *unresolvable : none),
      [](napi_env e, FoldPlan plan) {
        return boundary::ObjectWriter(e)
            .set("slots",
                 boundary::js_f64_array(e, std::vector<double>(
                                               plan.slots.begin(),
                                               plan.slots.end())))
            .set("ints", boundary::js_bigint_u64_array(e, plan.ints))
            .set("superseded", boundary::js_u32(e, plan.superseded))
            .set("duplicate", boundary::js_u32(e, plan.duplicate))
            .set("unresolvable", boundary::js_u32(e, plan.unresolvable))
            .finish();
      });
}

const boundary::ClassRegistration kDiskAnnClass{
    boundary::ClassSpec::of<Index>()
        .constructor<construct>()
        .static_method<build>("build")
        .static_method<build_from_bvecs_file>("buildFromBvecsFile")
        .static_method<build_from_file>("buildFromFile")
        .method<file_path>("filePath")
        .method<fold_retained_slots>("foldRetainedSlots")
        .method<has_int>("hasInt")
        .method<has_int_batch>("hasIntBatch")
        .method<has_int_batch_counters>("hasIntBatchCounters")
        .method<header>("header")
        .method<last_repair_outcome>("lastRepairOutcome")
        .static_method<open_existing>("openExisting")
        .method<read_vector_chunk>("readVectorChunk")
        .static_method<rebuild_from_existing_js>("rebuildFromExisting")
        .static_method<rebuild_from_existing_async_js>(
            "rebuildFromExistingAsync")
        .method<search>("search")
        .method<search_exact>("searchExact")
        .method<search_exact_slots>("searchExactSlots")
        .method<search_filtered>("searchFiltered")
        .method<size>("size")
        .method<slot_ids_for_slots>("slotIdsForSlots")
        .method<slotmap_ready>("slotmapReady")
        .method<slots_for_ints>("slotsForInts")
        .method<walk_counters>("walkCounters")
        .method<watermark>("watermark")};

}  // namespace
}  // namespace tavrin::vector
