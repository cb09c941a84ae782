// A seeded generator of small BERT models for the embedding tests, the
// JavaScript tests (through a probe of the test module), the benchmark and
// the demo: a configuration JSON, random weights under the standard BERT
// tensor names as a safetensors document (F32, F16 or BF16), and a
// WordPiece tokenizer JSON over a fixed vocabulary. No trained weights are
// involved: the embeddings it yields are deterministic, not meaningful.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "embedding/model/safetensors_format.h"

namespace tavrin::embedding::synthetic {

struct ModelShape {
  // Vocabulary entries; the fixed vocabulary below is filled up with
  // made-up words to this size (never cut below it).
  uint64_t vocab_size = 0;
  uint64_t hidden = 384;
  uint64_t layers = 1;
  uint64_t heads = 4;
  uint64_t intermediate = 64;
  uint64_t max_positions = 512;
  uint64_t type_vocab = 2;
  std::string hidden_act = "gelu";  // "gelu", "geluapproximate" or "relu"
  TensorDtype dtype = TensorDtype::kF32;
  // The configuration's model_type, and whether tensor names carry it as
  // a prefix ("bert.embeddings...").
  std::string model_type;
  bool prefixed_names = false;
  uint64_t seed = 1;
  bool lowercase = true;
  // The tokenizer's "truncation" and "padding" sections, as JSON.
  std::string truncation_json = "null";
  std::string padding_json = "null";
};

struct GeneratedModel {
  std::string weights;    // safetensors document
  std::string tokenizer;  // tokenizer JSON
  std::string config;     // configuration JSON
  // Every weight as stored (after rounding to the dtype), by tensor name
  // without the prefix, row-major.
  std::map<std::string, std::vector<double>> values;
  std::vector<std::string> vocab;  // token by id
};

// Ids of the fixed vocabulary's special tokens.
inline constexpr uint32_t kPadId = 0;
inline constexpr uint32_t kUnkId = 1;
inline constexpr uint32_t kClsId = 2;
inline constexpr uint32_t kSepId = 3;
inline constexpr uint32_t kMaskId = 4;

// The fixed vocabulary: the special tokens, ASCII punctuation, digits and
// letters, "##" forms of digits and letters, a few CJK ideographs, then
// whole words and suffixes.
std::vector<std::string> base_vocabulary();

GeneratedModel generate_model(const ModelShape& shape);

// Words of the fixed vocabulary, for texts made of known words.
const std::vector<std::string>& vocabulary_words();

// The bytes of a document held in a string.
inline std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s));
}

}  // namespace tavrin::embedding::synthetic
