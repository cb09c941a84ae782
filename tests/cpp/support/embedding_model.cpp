/*
 * Builds a complete small BERT model in memory from a shape and a seed: vocabulary, tokenizer
 * JSON, configuration JSON and a safetensors document. generate_model settles the vocabulary
 * first, since its final size is a dimension of the word embeddings and a field of the
 * configuration. It then draws the tensors one after another from a single random stream, so the
 * order of the draws is part of the result. The rounded values are handed back beside the encoded
 * bytes, so a test can compute on the numbers the document holds.
 */
#include "support/embedding_model.h"

#include <cctype>
#include <cstring>
#include <span>
#include <string_view>

#include "codecs/json_writer.h"
#include "vector/random.h"

namespace tavrin::embedding::synthetic {

namespace {

// The same numbers on every platform and library.
class Random {
 public:
  explicit Random(uint64_t seed) : mix_(seed) {}
  uint64_t next() { return mix_.next(); }
  // Uniform in [-1, 1).
  double symmetric() {
    // The shift keeps 53 bits, as many as a double holds exactly, so nothing rounds up to 1.
    // Scaling by 2^-52 gives [0, 2) before the subtraction: kept bits of 0 yield -1, 2^52 yields
    // 0, and the largest, 2^53 - 1, yields 1 - 2^-52.
    return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0;
  }

 private:
  vector::SplitMix64 mix_;
};

// The position of an entry decides its id, so an insertion shifts the ids after it. An entry must
// not repeat another one or a single letter that base_vocabulary adds itself: tokenizer_json would
// then write the same key twice.
const std::vector<std::string>& word_list() {
  static const std::vector<std::string> words = {
      "the", "an", "and", "of", "to", "in", "is", "it", "on", "for",
      "with", "as", "at", "by", "from", "this", "that", "be", "are", "was",
      "quick", "brown", "fox", "jump", "over", "lazy", "dog", "cat", "hello",
      "world", "data", "database", "vector", "search", "index", "graph",
      "node", "edge", "query", "engine", "embed", "store", "fast", "slow",
      "small", "large", "text", "word", "token", "model", "layer", "cafe",
      "river", "mountain", "city", "music", "light", "water", "stone",
      "tree", "book", "paper", "story", "night", "day", "red", "blue",
      "green", "one", "two", "three", "time", "people", "year", "way",
      "un", "##ed", "##ing", "##ly", "##er", "##est", "##able",
      "##ment", "##ness", "##tion", "##ize", "##ful",
  };
  return words;
}

std::string json_text(std::string_view s) {
  std::string out;
  codecs::append_json_string(&out, s);
  return out;
}

// The values of one tensor, rounded to `dtype`, with their bytes.
struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<double> values;
  std::string bytes;
};

// Takes one draw per element whatever the dtype, so tensors of different float dtypes start from
// the same floats for one seed. An empty shape counts as one element; a dimension of 0 gives no
// elements and no draws. The dtype must be one of the three float ones, as the last branch writes
// 4 bytes per element.
Tensor make_tensor(std::string name, std::vector<uint64_t> shape, TensorDtype dtype,
                   Random& rng, double center, double spread) {
  Tensor t{std::move(name), std::move(shape), {}, {}};
  uint64_t count = 1;
  for (uint64_t d : t.shape) count *= d;
  t.values.resize(count);
  t.bytes.resize(count * dtype_size(dtype));
  for (uint64_t i = 0; i < count; ++i) {
    const auto f = static_cast<float>(center + spread * rng.symmetric());
    double stored;
    if (dtype == TensorDtype::kF16) {
      const uint16_t bits = f32_to_f16(f);
      std::memcpy(&t.bytes[2 * i], &bits, 2);
      // Decoding the bits again gives the value a reader gets, which can differ from the one
      // drawn.
      stored = f16_to_f32(bits);
    } else if (dtype == TensorDtype::kBF16) {
      const uint16_t bits = f32_to_bf16(f);
      std::memcpy(&t.bytes[2 * i], &bits, 2);
      stored = bf16_to_f32(bits);
    } else {
      std::memcpy(&t.bytes[4 * i], &f, 4);
      stored = f;
    }
    t.values[i] = stored;
  }
  return t;
}

std::string tokenizer_json(const std::vector<std::string>& vocab,
                           const ModelShape& shape) {
  // Both sections go in as they are, so each must already be valid JSON.
  std::string out = "{\"version\":\"1.0\",\"truncation\":" + shape.truncation_json +
                    ",\"padding\":" + shape.padding_json + ",\"added_tokens\":[";
  // These must match the first five entries of base_vocabulary in order: the ids written here are
  // the loop counter, and the template below names 2 and 3 for [CLS] and [SEP].
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (uint32_t id = 0; id < 5; ++id) {
    if (id) out += ',';
    out += "{\"id\":" + std::to_string(id) + ",\"content\":" + json_text(specials[id]) +
           ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
           "\"normalized\":false,\"special\":true}";
  }
  const std::string lower = shape.lowercase ? "true" : "false";
  // The template wraps one text as [CLS] A [SEP] and a pair as [CLS] A [SEP] B [SEP]. B and its
  // closing [SEP] get type 1, so pairs need a type_vocab of at least 2. A null strip_accents makes
  // accent stripping follow the lowercase flag.
  out += "],\"normalizer\":{\"type\":\"BertNormalizer\",\"clean_text\":true,"
         "\"handle_chinese_chars\":true,\"strip_accents\":null,\"lowercase\":" +
         lower +
         "},\"pre_tokenizer\":{\"type\":\"BertPreTokenizer\"},"
         "\"post_processor\":{\"type\":\"TemplateProcessing\","
         "\"single\":[{\"SpecialToken\":{\"id\":\"[CLS]\",\"type_id\":0}},"
         "{\"Sequence\":{\"id\":\"A\",\"type_id\":0}},"
         "{\"SpecialToken\":{\"id\":\"[SEP]\",\"type_id\":0}}],"
         "\"pair\":[{\"SpecialToken\":{\"id\":\"[CLS]\",\"type_id\":0}},"
         "{\"Sequence\":{\"id\":\"A\",\"type_id\":0}},"
         "{\"SpecialToken\":{\"id\":\"[SEP]\",\"type_id\":0}},"
         "{\"Sequence\":{\"id\":\"B\",\"type_id\":1}},"
         "{\"SpecialToken\":{\"id\":\"[SEP]\",\"type_id\":1}}],"
         "\"special_tokens\":{"
         "\"[CLS]\":{\"id\":\"[CLS]\",\"ids\":[2],\"tokens\":[\"[CLS]\"]},"
         "\"[SEP]\":{\"id\":\"[SEP]\",\"ids\":[3],\"tokens\":[\"[SEP]\"]}}},"
         "\"decoder\":{\"type\":\"WordPiece\",\"prefix\":\"##\",\"cleanup\":true},"
         "\"model\":{\"type\":\"WordPiece\",\"unk_token\":\"[UNK]\","
         "\"continuing_subword_prefix\":\"##\",\"max_input_chars_per_word\":100,"
         "\"vocab\":{";
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (id) out += ',';
    out += json_text(vocab[id]) + ":" + std::to_string(id);
  }
  out += "}}}";
  return out;
}

std::string config_json(const ModelShape& s) {
  std::string out = "{\"architectures\":[\"BertModel\"],";
  out += "\"vocab_size\":" + std::to_string(s.vocab_size) +
         ",\"hidden_size\":" + std::to_string(s.hidden) +
         ",\"num_hidden_layers\":" + std::to_string(s.layers) +
         ",\"num_attention_heads\":" + std::to_string(s.heads) +
         ",\"intermediate_size\":" + std::to_string(s.intermediate) +
         ",\"hidden_act\":" + json_text(s.hidden_act) +
         ",\"hidden_dropout_prob\":0.1,\"attention_probs_dropout_prob\":0.1"
         ",\"max_position_embeddings\":" + std::to_string(s.max_positions) +
         ",\"type_vocab_size\":" + std::to_string(s.type_vocab) +
         ",\"initializer_range\":0.02,\"layer_norm_eps\":1e-12,\"pad_token_id\":0"
         ",\"position_embedding_type\":\"absolute\",\"use_cache\":true"
         ",\"classifier_dropout\":null";
  if (!s.model_type.empty()) out += ",\"model_type\":" + json_text(s.model_type);
  return out + "}";
}

}  // namespace

const std::vector<std::string>& vocabulary_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    // rfind from position 0 can match only at the start, so this drops the suffix pieces.
    for (const std::string& w : word_list())
      if (w.rfind("##", 0) != 0) out.push_back(w);
    return out;
  }();
  return words;
}

// The ids come out as 0-4 special tokens, 5-36 punctuation, 37-46 digits, 47-72 letters, 73-108
// their ## forms, 109-113 ideographs and 114-200 the word list, 201 entries in all. Capital
// letters fail the punctuation test and are not added later, so they have no entry of their own
// when lowercase is off.
std::vector<std::string> base_vocabulary() {
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (char c = 33; c < 127; ++c)
    if (!std::isalnum(static_cast<unsigned char>(c))) v.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("##") + c);
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string("##") + c);
  for (const char* cjk : {"中", "文", "日", "本", "語"}) v.emplace_back(cjk);
  for (const std::string& w : word_list()) v.push_back(w);
  return v;
}

GeneratedModel generate_model(const ModelShape& requested) {
  ModelShape shape = requested;
  GeneratedModel model;
  model.vocab = base_vocabulary();
  // A stream of its own, so filler words take no draws from the one that fills the tensors.
  Random words(shape.seed ^ 0x5eedull);
  // Made-up filler words, distinct from the fixed ones (they hold a digit).
  while (model.vocab.size() < shape.vocab_size) {
    // The word starts with its own id, so no two fillers are equal: with 201 entries present, the
    // next is 201 followed by 2 to 6 letters.
    std::string w = std::to_string(model.vocab.size());
    const uint64_t letters = 2 + words.next() % 5;
    for (uint64_t i = 0; i < letters; ++i)
      w.push_back(static_cast<char>('a' + words.next() % 26));
    model.vocab.push_back(std::move(w));
  }
  // The word embeddings and the configuration read this field, so they agree with the tokenizer
  // even when the request was below the fixed 201 entries.
  shape.vocab_size = model.vocab.size();

  Random rng(shape.seed);
  const uint64_t h = shape.hidden, inter = shape.intermediate;
  std::vector<Tensor> tensors;
  // Each call advances the shared stream, so adding, removing or reordering tensors changes the
  // weights of those that come after.
  auto add = [&](const std::string& name, std::vector<uint64_t> dims, double center,
                 double spread) {
    tensors.push_back(make_tensor(name, std::move(dims), shape.dtype, rng, center, spread));
  };
  add("embeddings.word_embeddings.weight", {shape.vocab_size, h}, 0, 0.5);
  add("embeddings.position_embeddings.weight", {shape.max_positions, h}, 0, 0.1);
  add("embeddings.token_type_embeddings.weight", {shape.type_vocab, h}, 0, 0.1);
  add("embeddings.LayerNorm.weight", {h}, 1, 0.1);
  add("embeddings.LayerNorm.bias", {h}, 0, 0.05);
  for (uint64_t l = 0; l < shape.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    // Query and key spread wide enough that attention is far from uniform.
    for (const char* qkv : {"query", "key", "value"}) {
      const double spread = std::string_view(qkv) == "value" ? 0.05 : 0.15;
      add(p + "attention.self." + qkv + ".weight", {h, h}, 0, spread);
      add(p + "attention.self." + qkv + ".bias", {h}, 0, 0.05);
    }
    add(p + "attention.output.dense.weight", {h, h}, 0, 0.05);
    add(p + "attention.output.dense.bias", {h}, 0, 0.05);
    add(p + "attention.output.LayerNorm.weight", {h}, 1, 0.1);
    add(p + "attention.output.LayerNorm.bias", {h}, 0, 0.05);
    // Linear weights are laid out outputs first, then inputs, so with the default shape this is
    // {64, 384} and the dense layer below is {384, 64}.
    add(p + "intermediate.dense.weight", {inter, h}, 0, 0.1);
    add(p + "intermediate.dense.bias", {inter}, 0, 0.1);
    add(p + "output.dense.weight", {h, inter}, 0, 0.1);
    add(p + "output.dense.bias", {h}, 0, 0.05);
    add(p + "output.LayerNorm.weight", {h}, 1, 0.1);
    add(p + "output.LayerNorm.bias", {h}, 0, 0.05);
  }
  // A tensor the encoder does not use, of an integer dtype, as real
  // checkpoints carry.
  std::string position_ids(shape.max_positions * 8, '\0');
  for (uint64_t i = 0; i < shape.max_positions; ++i)
    std::memcpy(&position_ids[8 * i], &i, 8);

  const std::string prefix = shape.prefixed_names ? shape.model_type + "." : "";
  std::vector<TensorToWrite> writes;
  // The entries view the bytes inside tensors and position_ids without copying them, so both must
  // stay alive and unchanged until encode_safetensors returns.
  for (const Tensor& t : tensors)
    writes.push_back({prefix + t.name, shape.dtype, t.shape,
                      std::as_bytes(std::span<const char>(t.bytes))});
  writes.push_back({prefix + "embeddings.position_ids", TensorDtype::kI64,
                    {1, shape.max_positions},
                    std::as_bytes(std::span<const char>(position_ids))});
  model.weights = encode_safetensors(writes, {{"format", "pt"}});
  // Moves out the values but not the viewed bytes. The keys lack the prefix, and position_ids has
  // no entry because it was never in tensors.
  for (Tensor& t : tensors) model.values[t.name] = std::move(t.values);
  model.tokenizer = tokenizer_json(model.vocab, shape);
  model.config = config_json(shape);
  return model;
}

}  // namespace tavrin::embedding::synthetic
