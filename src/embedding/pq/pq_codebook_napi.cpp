// JavaScript class NativePqCodebook: converts and delegates to PqCodebook.
#include <memory>
#include <vector>

#include "boundary/bulk_arrays_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/pq/pq_codebook.h"
#include "embedding/pq/pq_codebook_format.h"

TAVRIN_DECLARE_CLASS(tavrin::embedding::PqCodebook, "NativePqCodebook",
                     "NativePQCodebook");

namespace tavrin::embedding {
namespace {

using boundary::BufferView;
using boundary::Call;
using boundary::Expected;

Expected<napi_value> js_numbers(napi_env env, const std::vector<double>& v) {
  return boundary::js_f64_array(env, v);
}
Expected<napi_value> js_bytes(napi_env env, std::vector<uint8_t> bytes) {
  return boundary::js_result_buffer(env, std::move(bytes));
}

// A static factory's result: a new instance of `this` holding `codebook`.
napi_value finish_factory(Call& call, const char* name,
                          Result<PqCodebook> codebook) {
  auto made = call.value(std::move(codebook));
  if (!made) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      call.env(), call.self(), name,
      std::make_unique<PqCodebook>(std::move(*made))));
}

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(
      env,
      "Use NativePQCodebook.train() or NativePQCodebook.deserialize() to "
      "create a codebook");
}

napi_value train(napi_env env, napi_callback_info info) {
  Call call(env, info, 5);
  auto vectors = call.arg(0, boundary::read_f64_bulk);
  uint32_t dim = call.arg(1, boundary::read_u32);
  uint32_t m = call.arg(2, boundary::read_u32);
  uint32_t ksub = call.arg(3, boundary::read_u32);
  uint32_t iterations = call.arg(4, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return finish_factory(
      call, "train",
      PqCodebook::train(vectors.values, dim, m, ksub, iterations));
}

napi_value deserialize(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView bytes = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return finish_factory(call, "deserialize",
                        deserialize_pq_codebook(bytes.span()));
}

napi_value encode(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  auto vector = call.arg(0, boundary::read_f64_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->encode(vector.values), js_bytes);
}

napi_value encode_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  auto vectors = call.arg(0, boundary::read_f64_bulk);
  uint32_t dim = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->encode_batch(vectors.values, dim), js_bytes);
}

napi_value decode(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  BufferView code = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->decode(code.span()), js_numbers);
}

napi_value params(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  if (call.failed()) return call.throw_error();
  const PqParams& p = cb->params();
  boundary::ObjectWriter out(env);
  out.set("m", boundary::js_u32(env, p.m))
      .set("ksub", boundary::js_u32(env, p.ksub))
      .set("dsub", boundary::js_u32(env, p.dsub))
      .set("dim", boundary::js_u32(env, p.dim));
  return call.finish(out.finish());
}

napi_value compute_adc_table(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  auto query = call.arg(0, boundary::read_f64_bulk);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->adc_table(query.values), js_numbers);
}

napi_value distance_adc(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  auto table = call.arg(0, boundary::read_f64_bulk);
  BufferView code = call.arg(1, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->distance_adc(table.values, code.span()),
                     boundary::js_f64);
}

napi_value distance_adc_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  auto table = call.arg(0, boundary::read_f64_bulk);
  BufferView codes = call.arg(1, boundary::read_buffer);
  uint32_t n = call.arg(2, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(cb->distance_adc_batch(table.values, codes.span(), n),
                     js_numbers);
}

napi_value serialize(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  const PqCodebook* cb = call.receiver<PqCodebook>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_bytes(env, serialize_pq_codebook(*cb)));
}

const boundary::ClassRegistration kPqCodebookClass{
    boundary::ClassSpec::of<PqCodebook>()
        .constructor<construct>()
        .static_method<train>("train")
        .static_method<deserialize>("deserialize")
        .method<encode>("encode")
        .method<encode_batch>("encodeBatch")
        .method<decode>("decode")
        .getter<params>("params")
        .method<compute_adc_table>("computeAdcTable")
        .method<distance_adc>("distanceAdc")
        .method<distance_adc_batch>("distanceAdcBatch")
        .method<serialize>("serialize")};

}  // namespace
}  // namespace tavrin::embedding
