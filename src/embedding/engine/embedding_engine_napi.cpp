// JavaScript class NativeEmbeddingEngine: converts and delegates to
// EmbeddingEngine. Each object holds one share of its own engine; a running
// embedBatchAsync holds another, so the engine outlives a collected object
// until the batch settles.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/engine/embedding_engine.h"

namespace tavrin::embedding {
// The wrapped state: one share of an engine.
struct EngineShare {
  std::shared_ptr<EmbeddingEngine> engine;
};
}  // namespace tavrin::embedding

TAVRIN_DECLARE_CLASS(tavrin::embedding::EngineShare, "NativeEmbeddingEngine",
                     "NativeEmbeddingEngine");

namespace tavrin::embedding {
namespace {

using boundary::Call;
using boundary::Expected;

// Rows of kEmbeddingDimension floats as an Array of Arrays of numbers (the
// floats widened exactly), all values copied to the host in one go.
Expected<napi_value> embeddings_to_js(napi_env env, std::span<const float> flat) {
  const size_t rows = flat.size() / kEmbeddingDimension;
  const std::vector<double> wide(flat.begin(), flat.end());
  boundary::NumberArrays arrays(env);
  for (size_t r = 0; r < rows; ++r)
    arrays.add(std::span<const double>(wide).subspan(r * kEmbeddingDimension,
                                                     kEmbeddingDimension));
  return boundary::js_array(env, rows, [&](size_t r) { return arrays.make(r); });
}

Expected<std::vector<std::string>> read_texts(napi_env env, napi_value value) {
  return boundary::read_array(env, value, boundary::read_string);
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.attach(
      std::make_unique<EngineShare>(EngineShare{std::make_shared<EmbeddingEngine>()}));
}

napi_value load(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  EngineShare* self = call.receiver<EngineShare>();
  const boundary::BufferView weights = call.arg(0, boundary::read_buffer);
  const boundary::BufferView tokenizer = call.arg(1, boundary::read_buffer);
  const boundary::BufferView config = call.arg(2, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  auto text = [](const boundary::BufferView& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data), b.size);
  };
  return call.finish_status(self->engine->load_from_bytes(
      std::as_bytes(weights.span()), text(tokenizer), text(config)));
}

napi_value load_from_paths(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  EngineShare* self = call.receiver<EngineShare>();
  const std::string weights = call.arg(0, boundary::read_path);
  const std::string tokenizer = call.arg(1, boundary::read_path);
  const std::string config = call.arg(2, boundary::read_path);
  if (call.failed()) return call.throw_error();
  return call.finish_status(self->engine->load_from_paths(weights, tokenizer, config));
}

napi_value embed(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  EngineShare* self = call.receiver<EngineShare>();
  const std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(self->engine->embed_text(text),
                     [](napi_env e, std::vector<float> v) {
                       const std::vector<double> wide(v.begin(), v.end());
                       return boundary::js_f64_array(e, wide);
                     });
}

napi_value embed_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  EngineShare* self = call.receiver<EngineShare>();
  const std::vector<std::string> texts = call.arg(0, read_texts);
  if (call.failed()) return call.throw_error();
  return call.finish(self->engine->embed_texts(texts),
                     [](napi_env e, std::vector<float> v) { return embeddings_to_js(e, v); });
}

napi_value embed_batch_async(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  EngineShare* self = call.receiver<EngineShare>();
  std::vector<std::string> texts = call.arg(0, read_texts);
  if (call.failed()) return call.throw_error();
  return boundary::queue_async(
      call,
      [engine = self->engine, texts = std::move(texts)]() -> Expected<std::vector<float>> {
        auto r = engine->embed_texts(texts);
        if (!r) return boundary::BoundaryError::from_status(r.error());
        return std::move(r).value();
      },
      [](napi_env e, std::vector<float> v) { return embeddings_to_js(e, v); });
}

napi_value is_ready(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  EngineShare* self = call.receiver<EngineShare>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, self->engine->is_ready()));
}

template <size_t kValue>
napi_value fixed_size(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  call.receiver<EngineShare>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_u32(env, kValue));
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  EngineShare* self = call.receiver<EngineShare>();
  if (call.failed()) return call.throw_error();
  const EngineStats s = self->engine->stats();
  const double average =
      s.embed_count == 0 ? 0.0 : s.total_processing_ms / static_cast<double>(s.embed_count);
  return call.finish(boundary::ObjectWriter(env)
                         .set("initialized", boundary::js_bool(env, s.initialized))
                         .set("embedCount", boundary::js_number_from_u64(env, s.embed_count))
                         .set("totalProcessingTimeMs", boundary::js_f64(env, s.total_processing_ms))
                         .set("avgProcessingTimeMs", boundary::js_f64(env, average))
                         .set("modelName", boundary::js_string(env, kModelName))
                         .finish());
}

napi_value weights_source(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  EngineShare* self = call.receiver<EngineShare>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, weights_source_name(self->engine->weights_source())));
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<EngineShare>()
        .constructor<construct>()
        .method<load>("load")
        .method<load_from_paths>("loadFromPaths")
        .method<embed>("embed")
        .method<embed_batch>("embedBatch")
        .method<embed_batch_async>("embedBatchAsync")
        .method<is_ready>("isReady")
        .method<fixed_size<kEmbeddingDimension>>("dimension")
        .method<fixed_size<kMaxSequenceLength>>("maxSequenceLength")
        .method<get_stats>("getStats")
        .method<weights_source>("weightsSource")};

}  // namespace
}  // namespace tavrin::embedding
