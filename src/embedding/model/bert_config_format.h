// The model configuration JSON of a BERT encoder
// (docs/formats/bert_config.md): one object of the encoder's sizes and
// settings. Keys outside the known set are ignored; a missing required key,
// a repeated key or a value of the wrong JSON type fails the whole document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::embedding {

// The feed-forward activation.
enum class HiddenAct : uint8_t {
  kGelu,             // x * Φ(x), through erf
  kGeluApproximate,  // the tanh approximation of gelu
  kRelu,
};

struct BertConfig {
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::kGelu;
  double hidden_dropout_prob = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  uint64_t pad_token_id = 0;
  // Optional keys (the only position embedding type is "absolute").
  std::optional<bool> use_cache;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

// Parses a configuration document. Failure (corruption): the JSON reader's description
// of a malformed document, or "missing field `hidden_act`", "duplicate field
// `vocab_size`", "invalid type for `hidden_size`: expected an unsigned
// integer, found a string", "unknown variant `swish` for `hidden_act`,
// expected one of `gelu`, `geluapproximate`, `relu`".
Result<BertConfig> parse_bert_config(std::string_view json);

}  // namespace tavrin::embedding
