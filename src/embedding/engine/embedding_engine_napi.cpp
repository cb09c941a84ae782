// JavaScript class NativeEmbeddingEngine: converts and delegates to
// EmbeddingEngine. Each object holds one share of an engine of its own; a
// running embedBatchAsync holds another, so the engine outlives a collected
// object until the batch settles.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/engine/embedding_engine.h"

namespace tavrin::embedding {
// The wrapped state: one share of an engine.
struct EngineShare {
  // Shared rather than owned outright, so that an asynchronous batch can hold the engine without
  // holding this object.
  std::shared_ptr<EmbeddingEngine> engine;
};
}  // namespace tavrin::embedding

TAVRIN_DECLARE_CLASS(tavrin::embedding::EngineShare, "NativeEmbeddingEngine",
                     "NativeEmbeddingEngine");

namespace tavrin::embedding {
namespace {

using boundary::BufferView;
using boundary::Expected;
using boundary::Path;
using Texts = std::vector<std::string>;

// Rows of kEmbeddingDimension floats as an Array of Arrays of numbers (each
// float widened exactly), all values handed to the host in one copy.
Expected<napi_value> embeddings_to_js(napi_env env, std::vector<float> flat) {
  // Declared before `arrays` and so destroyed after it, which keeps the spans added below valid
  // for as long as `arrays` exists.
  const std::vector<double> wide(flat.begin(), flat.end());
  // The row count follows from the length: 768 values make 2 rows, and an empty result makes an
  // empty outer array.
  const size_t rows = wide.size() / kEmbeddingDimension;
  boundary::NumberArrays arrays(env);
  for (size_t r = 0; r < rows; ++r)
    arrays.add(std::span<const double>(wide).subspan(r * kEmbeddingDimension,
                                                     kEmbeddingDimension));
  return boundary::js_array(env, rows, [&](size_t r) { return arrays.make(r); });
}

// A single embedding becomes one flat array, without the outer array that embeddings_to_js()
// builds.
Expected<napi_value> embedding_to_js(napi_env env, std::vector<float> one) {
  return boundary::js_f64_array(env, std::vector<double>(one.begin(), one.end()));
}

// The average is per text, not per call: one batch of 3 texts taking 45 ms gives 15. Before the
// first success it is 0, avoiding 0/0, which would be NaN.
Expected<napi_value> stats_to_js(napi_env env, const EngineStats& s) {
  const double average =
      s.embed_count == 0 ? 0.0 : s.total_processing_ms / static_cast<double>(s.embed_count);
  return boundary::ObjectWriter(env)
      .set("initialized", boundary::js_bool(env, s.initialized))
      .set("embedCount", boundary::js_number_from_u64(env, s.embed_count))
      .set("totalProcessingTimeMs", boundary::js_f64(env, s.total_processing_ms))
      .set("avgProcessingTimeMs", boundary::js_f64(env, average))
      .set("modelName", boundary::js_string(env, kModelName))
      .finish();
}

// A view without a copy, valid only while the buffer is; that is enough for load_from_bytes(),
// which reads its input only during the call.
std::string_view text_of(const BufferView& b) {
  return {reinterpret_cast<const char*>(b.data), b.size};
}

// Binds each JavaScript method name to a lambda. Where a second template argument follows the
// lambda, that function converts the result for JavaScript.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<EngineShare>()
        .constructor<[] {
          // Each construction makes a new, unloaded engine with the default clock and file system,
          // so two objects share neither model nor statistics.
          return std::make_unique<EngineShare>(
              EngineShare{std::make_shared<EmbeddingEngine>()});
        }>()
        .method<[](EngineShare& s, BufferView weights, BufferView tokenizer,
                   BufferView config) {
          return s.engine->load_from_bytes(std::as_bytes(weights.span()),
                                           text_of(tokenizer), text_of(config));
        }>("load")
        .method<[](EngineShare& s, Path weights, Path tokenizer, Path config) {
          return s.engine->load_from_paths(*weights, *tokenizer, *config);
        }>("loadFromPaths")
        .method<[](EngineShare& s, std::string text) {
          return s.engine->embed_text(text);
        },
                embedding_to_js>("embed")
        .method<[](EngineShare& s, Texts texts) {
          // Runs the whole batch on the calling thread, including any wait for the engine's lock.
          return s.engine->embed_texts(texts);
        },
                embeddings_to_js>("embedBatch")
        .method<[](EngineShare& s, Texts texts) {
          // The task captures a copy of the engine pointer and takes over the texts. It must not
          // capture `s`, which belongs to the JavaScript object and may be gone before the task
          // runs.
          return boundary::async_work(
              [engine = s.engine, texts = std::move(texts)] {
                return engine->embed_texts(texts);
              });
        },
                embeddings_to_js>("embedBatchAsync")
        .method<[](EngineShare& s) { return s.engine->is_ready(); }>("isReady")
        .method<[](EngineShare&) {
          // A compile-time constant, so it needs neither the lock nor a loaded model; 384 fits
          // easily in the narrower type.
          return static_cast<uint32_t>(kEmbeddingDimension);
        }>("dimension")
        .method<[](EngineShare&) {
          return static_cast<uint32_t>(kMaxSequenceLength);
        }>("maxSequenceLength")
        .method<[](EngineShare& s) { return s.engine->stats(); }, stats_to_js>(
            "getStats")
        .method<[](EngineShare& s) {
          // The name is a string literal, so the returned pointer stays valid after the lock is
          // released.
          return weights_source_name(s.engine->weights_source());
        }>("weightsSource")};

}  // namespace
}  // namespace tavrin::embedding
