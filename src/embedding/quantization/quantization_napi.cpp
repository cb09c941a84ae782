// Module functions of scalar quantisation, the quantised cosine distances
// and the connection-list codec.
#include <optional>
#include <span>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/bulk_arrays_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/quantization/connection_list_format.h"
#include "embedding/quantization/quantized_cosine.h"
#include "embedding/quantization/scalar_quantization.h"
#include "embedding/quantization/sq8_format.h"

namespace tavrin::embedding::binding {
namespace {

using namespace ::tavrin::boundary;

using embedding::Sq4Operand;
using embedding::Sq8Operand;
using Bytes = std::span<const uint8_t>;
using Numbers = Arg<read_f64_bulk>;
using Counts = Arg<read_u32_bulk>;

// { quantized, min, max }, then dim for SQ4.
Expected<napi_value> quantize_result(napi_env env, std::vector<uint8_t> codes,
                                     double min, double max,
                                     std::optional<uint32_t> dim) {
  // Both quantisers and the SQ8 deserialiser end here, so JavaScript sees the same property names
  // whichever call produced the codes.
  ObjectWriter out(env);
  out.set("quantized", js_result_buffer(env, std::move(codes)))
      .set("min", js_f64(env, min))
      .set("max", js_f64(env, max));
  // Tests whether a dim was passed, not its value: a dim of 0 would still be written, while SQ8
  // results have no such property at all.
  if (dim) out.set("dim", js_u32(env, *dim));
  return out.finish();
}
// Used for quantizeSq8 and deserializeSq8 alike. Taking `q` by value lets the code bytes be moved
// onwards instead of copied.
Expected<napi_value> sq8_to_js(napi_env env, embedding::Sq8Codes q) {
  return quantize_result(env, std::move(q.codes), q.min, q.max, std::nullopt);
}
// The dim has to travel with the codes because packing loses it: five and six elements both give
// three bytes.
Expected<napi_value> sq4_to_js(napi_env env, embedding::Sq4Codes q) {
  return quantize_result(env, std::move(q.codes), q.min, q.max, q.dim);
}

// These adapters take the number span out of the bulk argument. The `embedding::` qualifier is
// needed, since an unqualified name would find the adapter itself. `auto` keeps the Result type,
// so the refusal of an empty vector reaches the binder.
auto quantize_sq8(Numbers v) { return embedding::quantize_sq8(v->values); }
auto quantize_sq4(Numbers v) { return embedding::quantize_sq4(v->values); }

// The table pairs this with kResultBuffer, so the bytes need no converter of their own here.
std::vector<uint8_t> serialize_sq8(Bytes codes, double min, double max) {
  return embedding::serialize_sq8(codes, min, max);
}

// JavaScript passes the operands flat, and the braces regroup them in the field order of
// Sq8Operand. The ranges are all plain doubles, so a swapped min and max would still compile.
Result<double> cosine_distance_sq8(Bytes a, double min_a, double max_a,
                                   Bytes b, double min_b, double max_b) {
  return embedding::sq8_cosine_distance({a, min_a, max_a}, {b, min_b, max_b});
}

// As for SQ8, with each side's dim after its max, matching the last field of Sq4Operand.
Result<double> cosine_distance_sq4(Bytes a, double min_a, double max_a,
                                   uint32_t dim_a, Bytes b, double min_b,
                                   double max_b, uint32_t dim_b) {
  return embedding::sq4_cosine_distance({a, min_a, max_a, dim_a},
                                        {b, min_b, max_b, dim_b});
}

Result<std::vector<double>> cosine_distance_sq8_batch(
    Bytes query, double query_min, double query_max,
    const std::vector<BufferView>& vectors, Numbers mins, Numbers maxs) {
  // Has to come before the loop below, which indexes `mins` and `maxs` by the position in
  // `vectors` without a bounds check.
  if (vectors.size() != mins->values.size() ||
      vectors.size() != maxs->values.size())
    return Status::invalid_argument(
        "vectors, mins, and maxs must have the same length");
  // Each operand holds a span over the code bytes, not a copy, so `vectors` must stay alive until
  // the batch call returns.
  std::vector<Sq8Operand> items(vectors.size());
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = {vectors[i].span(), mins->values[i], maxs->values[i]};
  return embedding::sq8_cosine_distance_batch({query, query_min, query_max},
                                              items);
}

Result<std::vector<double>> cosine_distance_sq4_batch(
    Bytes query, double query_min, double query_max, uint32_t query_dim,
    const std::vector<BufferView>& vectors, Numbers mins, Numbers maxs,
    Counts dims) {
  // All three side arrays are checked, for the same reason as in the SQ8 batch. Whether each dim
  // equals `query_dim` is left to the distance function, where one differing item fails the whole
  // batch.
  if (vectors.size() != mins->values.size() ||
      vectors.size() != maxs->values.size() ||
      vectors.size() != dims->values.size())
    return Status::invalid_argument(
        "vectors, mins, maxs, and dims must have the same length");
  std::vector<Sq4Operand> items(vectors.size());
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = {vectors[i].span(), mins->values[i], maxs->values[i],
                dims->values[i]};
  return embedding::sq4_cosine_distance_batch(
      {query, query_min, query_max, query_dim}, items);
}

// The ids may come in any order, as the codec sorts its own copy: 7, 3, 7 becomes the differences
// 3, 4, 0 and so three bytes.
std::vector<uint8_t> encode_connections(Counts ids) {
  return embedding::encode_connections(ids->values);
}

// Unqualified names pick the adapters above, which hide the functions of the same name in
// `embedding`; entries spelled with `embedding::` bind the library function directly. A second
// template argument says how the result is turned into a JavaScript value.
const FunctionRegistration kQuantizationFunctions[] = {
    register_function<quantize_sq4, sq4_to_js>("quantizeSq4"),
    register_function<quantize_sq8, sq8_to_js>("quantizeSq8"),
    register_function<serialize_sq8, kResultBuffer>("serializeSq8"),
    register_function<embedding::dequantize_sq4>("dequantizeSq4"),
    register_function<embedding::dequantize_sq8>("dequantizeSq8"),
    register_function<embedding::deserialize_sq8, sq8_to_js>("deserializeSq8"),
    register_function<embedding::decode_connections>("decodeConnections"),
    register_function<encode_connections, kResultBuffer>("encodeConnections"),
    register_function<cosine_distance_sq4>("cosineDistanceSq4"),
    register_function<cosine_distance_sq8>("cosineDistanceSq8"),
    register_function<cosine_distance_sq4_batch>("cosineDistanceSq4Batch"),
    register_function<cosine_distance_sq8_batch>("cosineDistanceSq8Batch"),
};

}  // namespace
}  // namespace tavrin::embedding::binding
