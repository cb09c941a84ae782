// Module functions of the vector distances.
#include "boundary/bulk_arrays_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/vector_math/distance.h"

namespace tavrin::boundary {
namespace {

using embedding::Vector;

// (a, b) -> number through `measure`.
template <class Measure>
napi_value pair(napi_env env, napi_callback_info info, Measure measure) {
  Call call(env, info, 2);
  auto a = call.arg(0, read_f64_bulk);
  auto b = call.arg(1, read_f64_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(measure(a.values, b.values), js_f64);
}

napi_value cosine_similarity(napi_env env, napi_callback_info info) {
  return pair(env, info, [](Vector a, Vector b) -> Result<double> {
    return embedding::cosine_similarity(a, b);
  });
}
napi_value cosine_distance(napi_env env, napi_callback_info info) {
  return pair(env, info, embedding::cosine_distance);
}
napi_value euclidean_distance(napi_env env, napi_callback_info info) {
  return pair(env, info, embedding::euclidean_distance);
}
napi_value manhattan_distance(napi_env env, napi_callback_info info) {
  return pair(env, info, embedding::manhattan_distance);
}
napi_value dot_product_distance(napi_env env, napi_callback_info info) {
  return pair(env, info, embedding::dot_product_distance);
}

// (query, vectors) -> number[] through `batch`.
template <class Batch>
napi_value batch(napi_env env, napi_callback_info info, Batch batch) {
  Call call(env, info, 2);
  auto query = call.arg(0, read_f64_bulk);
  auto vectors = call.arg(1, read_f64_array_list);
  if (call.failed()) return call.throw_error();
  return call.finish(batch(query.values, vectors.arrays),
                     [](napi_env e, const std::vector<double>& out) {
                       return js_f64_array(e, out);
                     });
}

napi_value cosine_distance_batch(napi_env env, napi_callback_info info) {
  return batch(env, info, embedding::cosine_distance_batch);
}
napi_value euclidean_distance_batch(napi_env env, napi_callback_info info) {
  return batch(env, info, embedding::euclidean_distance_batch);
}

const FunctionRegistration kFunctions[] = {
    register_function<cosine_similarity>("cosineSimilarity"),
    register_function<cosine_distance>("cosineDistance"),
    register_function<euclidean_distance>("euclideanDistance"),
    register_function<manhattan_distance>("manhattanDistance"),
    register_function<dot_product_distance>("dotProductDistance"),
    register_function<cosine_distance_batch>("cosineDistanceBatch"),
    register_function<euclidean_distance_batch>("euclideanDistanceBatch"),
};

}  // namespace
}  // namespace tavrin::boundary
