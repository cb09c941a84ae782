// Probes of the embedding engine for the JavaScript tests, the benchmark
// and the demo: the seeded model generator the C++ units use, and the
// tokenizer's ids for a description and texts.
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/tokenizer/tokenizer.h"
#include "support/embedding_model.h"

namespace tavrin::boundary::probes {
namespace {

using embedding::TensorDtype;
using embedding::synthetic::ModelShape;

Expected<ModelShape> read_shape(napi_env env, napi_value value) {
  ModelShape s;
  if (kind_of(env, value) == napi_undefined) return s;
  uint32_t vocab = 0, hidden = 384, layers = 1, heads = 4, inter = 64, positions = 512,
           seed = 1;
  std::string dtype = "F32";
  OptionReader r(env, value, "EmbeddingModelShape");
  r.optional("vocabSize", &vocab, read_u32)
      .optional("hidden", &hidden, read_u32)
      .optional("layers", &layers, read_u32)
      .optional("heads", &heads, read_u32)
      .optional("intermediate", &inter, read_u32)
      .optional("maxPositions", &positions, read_u32)
      .optional("seed", &seed, read_u32)
      .optional("hiddenAct", &s.hidden_act, read_string)
      .optional("dtype", &dtype, read_string)
      .optional("modelType", &s.model_type, read_string)
      .optional("prefixedNames", &s.prefixed_names, read_bool)
      .optional("lowercase", &s.lowercase, read_bool)
      .optional("truncation", &s.truncation_json, read_string)
      .optional("padding", &s.padding_json, read_string);
  s.vocab_size = vocab;
  s.hidden = hidden;
  s.layers = layers;
  s.heads = heads;
  s.intermediate = inter;
  s.max_positions = positions;
  s.seed = seed;
  s.dtype = dtype == "F16" ? TensorDtype::kF16 : dtype == "BF16" ? TensorDtype::kBF16
                                                                 : TensorDtype::kF32;
  return r.finish(std::move(s));
}

// generateEmbeddingModel(shape?) -> {weights: Buffer, tokenizer: string,
// config: string}
napi_value generate_embedding_model(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  ModelShape shape = call.arg(0, read_shape);
  if (call.failed()) return call.throw_error();
  auto model = embedding::synthetic::generate_model(shape);
  return call.finish(ObjectWriter(env)
                         .set("weights", js_buffer(env, std::move(model.weights)))
                         .set("tokenizer", js_string(env, model.tokenizer))
                         .set("config", js_string(env, model.config))
                         .finish());
}

// embeddingTokenize(tokenizerJson, texts) -> array of arrays of token ids
// (special tokens added, the description's padding applied).
napi_value embedding_tokenize(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string json = call.arg(0, read_string);
  auto texts = call.arg(1, [](napi_env e, napi_value v) {
    return read_array(e, v, read_string);
  });
  if (call.failed()) return call.throw_error();
  auto tokenizer = call.value(embedding::Tokenizer::from_json(json));
  if (!tokenizer) return call.throw_error();
  auto batch = call.value((*tokenizer)->encode_batch(texts, true));
  if (!batch) return call.throw_error();
  return call.finish(js_array(env, batch->size(), [&](size_t i) {
    const auto& ids = (*batch)[i].ids;
    return js_f64_array(env, std::vector<double>(ids.begin(), ids.end()));
  }));
}

const auto kGenerate = register_probe<generate_embedding_model>("generateEmbeddingModel");
const auto kTokenize = register_probe<embedding_tokenize>("embeddingTokenize");

}  // namespace
}  // namespace tavrin::boundary::probes
