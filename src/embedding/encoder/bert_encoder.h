// A BERT encoder (docs/embedding_encoder.md): token, position and type
// embeddings with LayerNorm, then layers of masked multi-head
// self-attention and a feed-forward block, each with a residual connection
// and LayerNorm. Matrix products run on OpenBLAS, spread over the shared
// pool by rows (linear layers) and by (text, head) (attention).
//
// Thread safety: immutable once built; forward() may run on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "embedding/model/bert_config_format.h"
#include "embedding/model/safetensors_format.h"

namespace tavrin::embedding {

// A weight in row-major order: [rows × cols], or a vector when rows == 1.
struct Weight {
  const float* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
};

struct LayerWeights {
  Weight query_w, query_b, key_w, key_b, value_w, value_b;
  Weight attention_out_w, attention_out_b, attention_norm_w, attention_norm_b;
  Weight intermediate_w, intermediate_b, output_w, output_b;
  Weight output_norm_w, output_norm_b;
};

struct EncoderWeights {
  Weight word_embeddings, position_embeddings, token_type_embeddings;
  Weight embedding_norm_w, embedding_norm_b;
  std::vector<LayerWeights> layers;
};

// One batch: n rows of t tokens each, row-major (n × t values per array).
struct EncoderInput {
  size_t n = 0;
  size_t t = 0;
  std::span<const int64_t> input_ids;
  std::span<const int64_t> token_type_ids;
  std::span<const int64_t> attention_mask;  // 1: attended, 0: padding
};

class BertEncoder {
 public:
  // Builds the encoder from `tensors`, found under "embeddings.*" and
  // "encoder.layer.<i>.*", or else under "<model_type>.embeddings.*" ...
  // when the configuration names a model type. Every weight must have the
  // shape the configuration gives. With `keep_alive` (the owner of the
  // tensors' bytes, e.g. a mapped file), F32 tensors that are 4-byte
  // aligned are used in place; every other tensor is converted into memory
  // of the encoder's own. Failure: the missing or misshapen tensor, a dtype
  // that is not a float, or sizes the configuration cannot hold.
  static Result<std::unique_ptr<BertEncoder>> create(
      const SafetensorsView& tensors, const BertConfig& config,
      std::shared_ptr<const void> keep_alive);

  const BertConfig& config() const { return config_; }
  size_t hidden_size() const { return hidden_; }

  // Checks a batch before any work: array sizes, token ids within the
  // vocabulary, type ids within the type vocabulary, the sequence length
  // within the position table, mask values 0 or 1.
  Status check_input(const EncoderInput& input) const;

  // The hidden states (n × t × hidden_size) of the batch. Position s of a
  // row uses position embedding s. Positions whose mask is 0 take part in
  // nothing: they are left zero, and no other position depends on them
  // (they are the keys attention masks out).
  Result<std::vector<float>> forward(const EncoderInput& input) const;

  // Floating-point operations of the matrix products forward() does for a
  // batch whose texts have `lengths` attended tokens each.
  double forward_flops(std::span<const size_t> lengths) const;

  BertEncoder(const BertEncoder&) = delete;
  BertEncoder& operator=(const BertEncoder&) = delete;

 private:
  BertEncoder() = default;

  BertConfig config_;
  size_t hidden_ = 0;
  size_t heads_ = 0;
  size_t intermediate_ = 0;
  float norm_eps_ = 0;
  EncoderWeights weights_;
  std::shared_ptr<const void> keep_alive_;
  std::vector<float> owned_;  // converted tensors, back to back
};

}  // namespace tavrin::embedding
