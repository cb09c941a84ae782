// Probes of the embedding engine for the JavaScript tests, the benchmark
// and the demo: the seeded model generator the C++ units use, and the
// tokenizer's ids for a description and texts.
#include <string>
#include <vector>

#include "boundary/binder_napi.h"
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

Expected<napi_value> model_to_js(napi_env env, embedding::synthetic::GeneratedModel m) {
  return ObjectWriter(env)
      .set("weights", js_buffer(env, std::move(m.weights)))
      .set("tokenizer", js_string(env, m.tokenizer))
      .set("config", js_string(env, m.config))
      .finish();
}

// The token ids of `texts` (special tokens added, the description's
// padding applied).
Result<std::vector<std::vector<double>>> tokenize(std::string json,
                                                  std::vector<std::string> texts) {
  auto tokenizer = embedding::Tokenizer::from_json(json);
  if (!tokenizer) return tokenizer.error();
  auto batch = (*tokenizer)->encode_batch(texts, true);
  if (!batch) return batch.error();
  std::vector<std::vector<double>> ids;
  for (const embedding::Encoding& e : *batch) ids.emplace_back(e.ids.begin(), e.ids.end());
  return ids;
}

// generateEmbeddingModel(shape?) -> {weights: Buffer, tokenizer, config}
const auto kGenerate = register_probe<[](Arg<read_shape> shape) {
  return embedding::synthetic::generate_model(*shape);
}, model_to_js>("generateEmbeddingModel");
// embeddingTokenize(tokenizerJson, texts) -> arrays of token ids
const auto kTokenize = register_probe<tokenize>("embeddingTokenize");

}  // namespace
}  // namespace tavrin::boundary::probes
