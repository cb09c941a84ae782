// The embedding engine: a BERT encoder and its tokenizer behind one lock,
// with usage statistics. Shared by reference counting (std::shared_ptr)
// among its holders: a JavaScript object, each of its running asynchronous
// batches, and C handles; it goes with its last holder.
//
// Thread safety: every method may be called from any thread. One lock
// guards the whole state and is held for each whole load and each whole
// inference, so loads and embeddings of one engine run one after another
// (an embedding waits for a running load and the other way round).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "embedding/encoder/bert_encoder.h"
#include "embedding/tokenizer/tokenizer.h"

namespace tavrin::embedding {

// Width of every embedding, fixed here whatever the model.
inline constexpr size_t kEmbeddingDimension = 384;
// Most tokens of one text that reach the encoder.
inline constexpr size_t kMaxSequenceLength = 256;
// The name getStats reports, whatever model is loaded.
inline constexpr const char* kModelName = "all-MiniLM-L6-v2";

enum class WeightsSource : uint8_t { kUnloaded, kByteBuffer, kMmappedFile };
// "unloaded", "byte-buffer" or "mmapped-file".
const char* weights_source_name(WeightsSource source);

// The compute device; nothing sets another.
enum class Device : uint8_t { kCpu };

struct EngineStats {
  bool initialized = false;  // model and tokenizer both present
  uint64_t embed_count = 0;
  double total_processing_ms = 0;
};

// The engine's state. Model and tokenizer are replaced together, by a load
// that built both; a failed load changes nothing.
struct EmbeddingEngineState {
  std::shared_ptr<const BertEncoder> model;
  std::shared_ptr<const Tokenizer> tokenizer;
  WeightsSource weights_source = WeightsSource::kUnloaded;
  uint64_t embed_count = 0;
  double total_processing_ms = 0;
  Device device = Device::kCpu;
};

// The encoder's three (n × t) arrays of a batch of encodings: t is the
// longest encoding's length but at most kMaxSequenceLength; each row holds
// its encoding's first min(t, length) ids, mask values and type ids, then
// zeros (id 0, mask 0, type 0) up to t.
struct PackedBatch {
  size_t n = 0;
  size_t t = 0;
  std::vector<int64_t> input_ids;
  std::vector<int64_t> attention_mask;
  std::vector<int64_t> token_type_ids;
};
PackedBatch pack_encodings(std::span<const Encoding> encodings);

// Embeddings of `texts` with the state's model and tokenizer: n rows of
// kEmbeddingDimension floats, back to back, in input order. Tokenises the
// batch with special tokens, cuts every row to the batch's sequence length
// (its longest text, at most kMaxSequenceLength tokens), pads with id 0,
// mask 0 and type 0, runs the encoder, pools and normalises. Changes
// nothing. Failures, in the order checked: "Model not loaded. Call load()
// first.", "Tokenizer not loaded. Call load() first.", "Tokenization
// failed: ...", "Model inference failed: ...", "Mask multiplication
// failed: ..." (a model whose hidden size is not kEmbeddingDimension).
Result<std::vector<float>> embed_batch(const EmbeddingEngineState& state,
                                       std::span<const std::string> texts);

class EmbeddingEngine {
 public:
  // An unloaded engine. `clock` times the statistics; `fs` reads the files
  // of load_from_paths.
  explicit EmbeddingEngine(
      std::shared_ptr<const Clock> clock = Clock::system(),
      durable::FileSystem& fs = durable::posix_file_system());
  EmbeddingEngine(const EmbeddingEngine&) = delete;
  EmbeddingEngine& operator=(const EmbeddingEngine&) = delete;

  // Loads a model from the bytes of its safetensors weights, tokenizer
  // JSON and configuration JSON; the bytes are read only during the call.
  // Steps and their failures, in order: "Failed to parse config: ",
  // "Failed to load safetensors: ", "Failed to create model: ", "Failed to
  // load tokenizer: ", each followed by the fault. Success: weights source
  // "byte-buffer". Failure leaves the engine as it was.
  Status load_from_bytes(std::span<const std::byte> weights,
                         std::string_view tokenizer_json,
                         std::string_view config_json);

  // Loads a model from three files; the weights are memory-mapped and
  // used in place where they are aligned F32. Steps and their failures, in
  // order: "Failed to read config at <path>: ", "Failed to parse config: ",
  // "Failed to read tokenizer at <path>: ", "Failed to load tokenizer: ",
  // "Failed to memory-map safetensors at <path>: ", "Failed to create
  // model: ". Success: weights source "mmapped-file".
  Status load_from_paths(const std::string& weights_path,
                         const std::string& tokenizer_path,
                         const std::string& config_path);

  // Embeds `texts` (embed_batch) and, on success, adds their count and the
  // call's elapsed milliseconds (clock read before the lock is taken and
  // after inference) to the statistics. An empty list returns an empty
  // result at once: no lock, no statistics, no error.
  Result<std::vector<float>> embed_texts(std::span<const std::string> texts);

  // embed_texts of one text: its embedding, or "No embedding generated".
  Result<std::vector<float>> embed_text(std::string_view text);

  bool is_ready();
  WeightsSource weights_source();
  EngineStats stats();

 private:
  // Replaces model and tokenizer under the lock.
  void install(std::shared_ptr<const BertEncoder> model,
               std::shared_ptr<const Tokenizer> tokenizer, WeightsSource source)
      TAVRIN_REQUIRES(mu_);
  Result<std::vector<float>> embed_timed(std::span<const std::string> texts);

  const std::shared_ptr<const Clock> clock_;
  durable::FileSystem& fs_;
  Mutex mu_;
  EmbeddingEngineState state_ TAVRIN_GUARDED_BY(mu_);
};

}  // namespace tavrin::embedding
