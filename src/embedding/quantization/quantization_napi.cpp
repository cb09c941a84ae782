// Module functions of scalar quantisation, the quantised cosine distances
// and the connection-list codec.
#include "boundary/bulk_arrays_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/quantization/connection_list_format.h"
#include "embedding/quantization/quantized_cosine.h"
#include "embedding/quantization/scalar_quantization.h"
#include "embedding/quantization/sq8_format.h"

namespace tavrin::boundary {
namespace {

using embedding::Sq4Operand;
using embedding::Sq8Operand;

Expected<napi_value> js_bytes(napi_env env, std::vector<uint8_t> bytes) {
  return js_result_buffer(env, std::move(bytes));
}

// { quantized, min, max }, then dim for SQ4.
Expected<napi_value> quantize_result(napi_env env, std::vector<uint8_t> codes,
                                     double min, double max,
                                     std::optional<uint32_t> dim) {
  ObjectWriter out(env);
  out.set("quantized", js_result_buffer(env, std::move(codes)))
      .set("min", js_f64(env, min))
      .set("max", js_f64(env, max));
  if (dim) out.set("dim", js_u32(env, *dim));
  return out.finish();
}

napi_value quantize_sq8(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto v = call.arg(0, read_f64_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::quantize_sq8(v.values),
                     [](napi_env e, embedding::Sq8Codes q) {
                       return quantize_result(e, std::move(q.codes), q.min,
                                              q.max, std::nullopt);
                     });
}

napi_value quantize_sq4(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto v = call.arg(0, read_f64_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::quantize_sq4(v.values),
                     [](napi_env e, embedding::Sq4Codes q) {
                       return quantize_result(e, std::move(q.codes), q.min,
                                              q.max, q.dim);
                     });
}

napi_value serialize_sq8(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  BufferView codes = call.arg(0, read_buffer);
  double min = call.arg(1, read_f64);
  double max = call.arg(2, read_f64);
  if (call.failed()) return call.throw_error();
  return call.finish(js_bytes(env, embedding::serialize_sq8(codes.span(), min, max)));
}

napi_value deserialize_sq8(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView data = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::deserialize_sq8(data.span()),
                     [](napi_env e, embedding::Sq8Codes q) {
                       return quantize_result(e, std::move(q.codes), q.min,
                                              q.max, std::nullopt);
                     });
}

napi_value dequantize_sq8(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  BufferView codes = call.arg(0, read_buffer);
  double min = call.arg(1, read_f64);
  double max = call.arg(2, read_f64);
  if (call.failed()) return call.throw_error();
  return call.finish(
      js_f64_array(env, embedding::dequantize_sq8(codes.span(), min, max)));
}

napi_value dequantize_sq4(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  BufferView codes = call.arg(0, read_buffer);
  double min = call.arg(1, read_f64);
  double max = call.arg(2, read_f64);
  uint32_t dim = call.arg(3, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(js_f64_array(
      env, embedding::dequantize_sq4(codes.span(), min, max, dim)));
}

napi_value cosine_distance_sq8(napi_env env, napi_callback_info info) {
  Call call(env, info, 6);
  Sq8Operand a, b;
  a.codes = call.arg(0, read_buffer).span();
  a.min = call.arg(1, read_f64);
  a.max = call.arg(2, read_f64);
  b.codes = call.arg(3, read_buffer).span();
  b.min = call.arg(4, read_f64);
  b.max = call.arg(5, read_f64);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::sq8_cosine_distance(a, b), js_f64);
}

napi_value cosine_distance_sq4(napi_env env, napi_callback_info info) {
  Call call(env, info, 8);
  Sq4Operand a, b;
  a.codes = call.arg(0, read_buffer).span();
  a.min = call.arg(1, read_f64);
  a.max = call.arg(2, read_f64);
  a.dim = call.arg(3, read_u32);
  b.codes = call.arg(4, read_buffer).span();
  b.min = call.arg(5, read_f64);
  b.max = call.arg(6, read_f64);
  b.dim = call.arg(7, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::sq4_cosine_distance(a, b), js_f64);
}

Expected<std::vector<BufferView>> read_buffer_list(napi_env env,
                                                   napi_value value) {
  return read_array(env, value, read_buffer);
}

Status list_lengths_differ(const char* message) {
  return Status::invalid_argument(message);
}

Expected<napi_value> js_distances(napi_env env, const std::vector<double>& d) {
  return js_f64_array(env, d);
}

napi_value cosine_distance_sq8_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 6);
  Sq8Operand query;
  query.codes = call.arg(0, read_buffer).span();
  query.min = call.arg(1, read_f64);
  query.max = call.arg(2, read_f64);
  auto vectors = call.arg(3, read_buffer_list);
  auto mins = call.arg(4, read_f64_bulk);
  auto maxs = call.arg(5, read_f64_bulk);
  if (call.failed()) return call.throw_error();
  if (vectors.size() != mins.values.size() ||
      vectors.size() != maxs.values.size()) {
    call.fail(list_lengths_differ(
        "vectors, mins, and maxs must have the same length"));
    return call.throw_error();
  }
  std::vector<Sq8Operand> items(vectors.size());
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = {vectors[i].span(), mins.values[i], maxs.values[i]};
  return call.finish(embedding::sq8_cosine_distance_batch(query, items),
                     js_distances);
}

napi_value cosine_distance_sq4_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 8);
  Sq4Operand query;
  query.codes = call.arg(0, read_buffer).span();
  query.min = call.arg(1, read_f64);
  query.max = call.arg(2, read_f64);
  query.dim = call.arg(3, read_u32);
  auto vectors = call.arg(4, read_buffer_list);
  auto mins = call.arg(5, read_f64_bulk);
  auto maxs = call.arg(6, read_f64_bulk);
  auto dims = call.arg(7, read_u32_bulk);
  if (call.failed()) return call.throw_error();
  if (vectors.size() != mins.values.size() ||
      vectors.size() != maxs.values.size() ||
      vectors.size() != dims.values.size()) {
    call.fail(list_lengths_differ(
        "vectors, mins, maxs, and dims must have the same length"));
    return call.throw_error();
  }
  std::vector<Sq4Operand> items(vectors.size());
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = {vectors[i].span(), mins.values[i], maxs.values[i],
                dims.values[i]};
  return call.finish(embedding::sq4_cosine_distance_batch(query, items),
                     js_distances);
}

napi_value encode_connections(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto ids = call.arg(0, read_u32_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(js_bytes(env, embedding::encode_connections(ids.values)));
}

napi_value decode_connections(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView data = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::decode_connections(data.span()),
                     [](napi_env e, const std::vector<uint32_t>& ids) {
                       return js_u32_array(e, ids);
                     });
}

const FunctionRegistration kFunctions[] = {
    register_function<quantize_sq4>("quantizeSq4"),
    register_function<quantize_sq8>("quantizeSq8"),
    register_function<serialize_sq8>("serializeSq8"),
    register_function<dequantize_sq4>("dequantizeSq4"),
    register_function<dequantize_sq8>("dequantizeSq8"),
    register_function<deserialize_sq8>("deserializeSq8"),
    register_function<decode_connections>("decodeConnections"),
    register_function<encode_connections>("encodeConnections"),
    register_function<cosine_distance_sq4>("cosineDistanceSq4"),
    register_function<cosine_distance_sq8>("cosineDistanceSq8"),
    register_function<cosine_distance_sq4_batch>("cosineDistanceSq4Batch"),
    register_function<cosine_distance_sq8_batch>("cosineDistanceSq8Batch"),
};

}  // namespace
}  // namespace tavrin::boundary
