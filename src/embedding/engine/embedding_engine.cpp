/*
 * Turns texts into normalised embeddings and loads the model and tokenizer that do it. A load
 * builds both parts in local variables and hands them to install() last, so an early return leaves
 * the running state alone. Embedding goes from the tokenizer through pack_encodings() to the
 * encoder and then to pooling, with embed_timed() adding the lock and the statistics around
 * embed_batch(). Loads, embeddings and the status getters share one mutex, so a getter also waits
 * for a running inference.
 */
#include "embedding/engine/embedding_engine.h"

#include <algorithm>
#include <chrono>

#include "embedding/engine/pooling.h"
#include "embedding/model/bert_config_format.h"
#include "embedding/model/mapped_safetensors.h"
#include "embedding/model/model_files.h"
#include "embedding/model/safetensors_format.h"

namespace tavrin::embedding {

namespace {

// Names the step that failed in front of its cause; the prefixes passed here form the messages the
// header lists.
Status failed(std::string_view prefix, const Status& cause) {
  return cause.with_prefix(prefix);
}

}  // namespace

const char* weights_source_name(WeightsSource source) {
  switch (source) {
    case WeightsSource::kUnloaded: return "unloaded";
    case WeightsSource::kByteBuffer: return "byte-buffer";
    case WeightsSource::kMmappedFile: return "mmapped-file";
  }
  // Reached only for a value outside the enumerators. Leaving out a `default` lets the compiler
  // warn when a new enumerator has no case.
  return "unloaded";
}

// For encodings of 3 and 300 ids, t becomes 256: the first row gets 253 padding cells and the
// second keeps its first 256 ids. No encodings give n = 0, t = 0 and empty arrays.
PackedBatch pack_encodings(std::span<const Encoding> encodings) {
  PackedBatch batch;
  batch.n = encodings.size();
  for (const Encoding& e : encodings) batch.t = std::max(batch.t, e.ids.size());
  batch.t = std::min(batch.t, kMaxSequenceLength);
  const size_t cells = batch.n * batch.t;
  // Zeroing every cell first makes the padding, so the loop below writes only the real tokens.
  batch.input_ids.assign(cells, 0);
  batch.attention_mask.assign(cells, 0);
  batch.token_type_ids.assign(cells, 0);
  for (size_t b = 0; b < batch.n; ++b) {
    const Encoding& e = encodings[b];
    // The length comes from ids alone, so each encoding's mask and type ids must be at least as
    // long as its ids.
    const size_t len = std::min(batch.t, e.ids.size());
    for (size_t s = 0; s < len; ++s) {
      batch.input_ids[b * batch.t + s] = e.ids[s];
      batch.attention_mask[b * batch.t + s] = e.attention_mask[s];
      batch.token_type_ids[b * batch.t + s] = e.type_ids[s];
    }
  }
  return batch;
}

Result<std::vector<float>> embed_batch(const EmbeddingEngineState& state,
                                       std::span<const std::string> texts) {
  if (!state.model)
    return Status::failed_precondition("Model not loaded. Call load() first.");
  if (!state.tokenizer)
    return Status::failed_precondition("Tokenizer not loaded. Call load() first.");
  auto encodings = state.tokenizer->encode_batch(texts, /*add_special_tokens=*/true);
  if (!encodings) return failed("Tokenization failed: ", encodings.error());

  const PackedBatch batch = pack_encodings(*encodings);
  const size_t n = batch.n, t = batch.t;
  const auto& mask = batch.attention_mask;

  const BertEncoder& model = *state.model;
  // The input only views the arrays of `batch`, which must stay alive and unchanged until pooling
  // is done.
  const EncoderInput input{n, t, batch.input_ids, batch.token_type_ids, mask};
  Status checked = model.check_input(input);
  if (!checked.is_ok()) return failed("Model inference failed: ", checked);
  // A model of another width skips the costly forward pass: pooling gets no hidden states and is
  // called only for the error it reports about the sizes.
  if (model.hidden_size() != kEmbeddingDimension)
    return mean_pool_normalized({}, mask, n, t, model.hidden_size(),
                                kEmbeddingDimension);
  auto hidden = model.forward(input);
  if (!hidden) return failed("Model inference failed: ", hidden.error());
  // Pooling folds the token axis away: 2 texts of 5 tokens go in as 2 × 5 × 384 = 3840 floats and
  // come out as 768.
  return mean_pool_normalized(*hidden, mask, n, t, model.hidden_size(),
                              kEmbeddingDimension);
}

// The file system is held by reference, so it must outlive the engine; the clock is shared.
EmbeddingEngine::EmbeddingEngine(std::shared_ptr<const Clock> clock,
                                 durable::FileSystem& fs)
    : clock_(std::move(clock)), fs_(fs) {}

// Call this only once both parts are built, since nothing here can be undone. The usage counters
// are not reset, so statistics run on across reloads.
void EmbeddingEngine::install(std::shared_ptr<const BertEncoder> model,
                              std::shared_ptr<const Tokenizer> tokenizer,
                              WeightsSource source) {
  state_.model = std::move(model);
  state_.tokenizer = std::move(tokenizer);
  state_.weights_source = source;
}

Status EmbeddingEngine::load_from_bytes(std::span<const std::byte> weights,
                                        std::string_view tokenizer_json,
                                        std::string_view config_json) {
  MutexLock lock(&mu_);
  auto config = parse_bert_config(config_json);
  if (!config) return failed("Failed to parse config: ", config.error());
  auto tensors = SafetensorsView::parse(weights);
  if (!tensors) return failed("Failed to load safetensors: ", tensors.error());
  // The tensors are copied out of the caller's bytes, which this engine
  // does not keep.
  auto model = BertEncoder::create(*tensors, *config, /*keep_alive=*/nullptr);
  if (!model) return failed("Failed to create model: ", model.error());
  auto tokenizer = Tokenizer::from_json(tokenizer_json);
  if (!tokenizer) return failed("Failed to load tokenizer: ", tokenizer.error());
  install(std::move(model).value(), std::move(tokenizer).value(),
          WeightsSource::kByteBuffer);
  return Status::ok();
}

// The tokenizer is built before the weights are opened, the reverse of load_from_bytes(), so with
// several bad inputs the two loads can report different faults.
Status EmbeddingEngine::load_from_paths(const std::string& weights_path,
                                        const std::string& tokenizer_path,
                                        const std::string& config_path) {
  MutexLock lock(&mu_);
  auto config_bytes = read_model_file(fs_, config_path);
  if (!config_bytes)
    return failed("Failed to read config at " + config_path + ": ", config_bytes.error());
  auto config = parse_bert_config(*config_bytes);
  if (!config) return failed("Failed to parse config: ", config.error());
  auto tokenizer_bytes = read_model_file(fs_, tokenizer_path);
  if (!tokenizer_bytes)
    return failed("Failed to read tokenizer at " + tokenizer_path + ": ",
                  tokenizer_bytes.error());
  auto tokenizer = Tokenizer::from_json(*tokenizer_bytes);
  if (!tokenizer) return failed("Failed to load tokenizer: ", tokenizer.error());
  auto mapped = MappedSafetensors::open(fs_, weights_path);
  if (!mapped)
    return failed("Failed to memory-map safetensors at " + weights_path + ": ",
                  mapped.error());
  // Aligned F32 weights are read in place; the encoder keeps the map.
  auto model = BertEncoder::create((*mapped)->view(), *config, *mapped);
  if (!model) return failed("Failed to create model: ", model.error());
  install(std::move(model).value(), std::move(tokenizer).value(),
          WeightsSource::kMmappedFile);
  return Status::ok();
}

Result<std::vector<float>> EmbeddingEngine::embed_timed(
    std::span<const std::string> texts) {
  // Read before locking, so time spent waiting for another load or batch counts as processing
  // time.
  const std::chrono::nanoseconds start = clock_->monotonic();
  MutexLock lock(&mu_);
  auto result = embed_batch(state_, texts);
  // A failed batch leaves both counters as they were, which keeps the average over successful
  // texts only.
  if (!result) return result;
  // Clamped at zero so that the total can never shrink.
  const std::chrono::nanoseconds elapsed =
      std::max(clock_->monotonic() - start, std::chrono::nanoseconds(0));
  state_.embed_count += texts.size();
  // Nanoseconds to milliseconds: 2,500,000 ns adds 2.5.
  state_.total_processing_ms +=
      static_cast<double>(elapsed.count()) / 1e6;
  return result;
}

Result<std::vector<float>> EmbeddingEngine::embed_texts(
    std::span<const std::string> texts) {
  // This comes before the model check, so an empty list succeeds even on an unloaded engine.
  if (texts.empty()) return std::vector<float>();
  return embed_timed(texts);
}

// Runs as a batch of one, so it adds one to the count. An empty string is still one text and is
// not short-circuited.
Result<std::vector<float>> EmbeddingEngine::embed_text(std::string_view text) {
  const std::string one(text);
  auto result = embed_timed(std::span<const std::string>(&one, 1));
  if (!result) return result;
  // Without this check the resize below would pad a short result with zeros and pass it off as an
  // embedding.
  if (result->size() < kEmbeddingDimension)
    return Status::failed_precondition("No embedding generated");
  result->resize(kEmbeddingDimension);
  return result;
}

bool EmbeddingEngine::is_ready() {
  MutexLock lock(&mu_);
  return state_.model && state_.tokenizer;
}

WeightsSource EmbeddingEngine::weights_source() {
  MutexLock lock(&mu_);
  return state_.weights_source;
}

// All three values are read under one lock, so count and time belong to the same set of finished
// batches.
EngineStats EmbeddingEngine::stats() {
  MutexLock lock(&mu_);
  return {state_.model && state_.tokenizer, state_.embed_count,
          state_.total_processing_ms};
}

}  // namespace tavrin::embedding
