// The tokenizer JSON description (docs/formats/tokenizer_json.md), read
// into plain settings. The subset understood is the BERT family's: the
// BertNormalizer; the BertPreTokenizer and Split pre-tokenizers, alone or
// in a Sequence; the WordPiece model; the TemplateProcessing and
// BertProcessing post-processors; the truncation, padding and added_tokens
// sections. Anything else (another type, a malformed field) is refused
// here, before a tokenizer is built; the decoder section is never used and
// may hold anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

struct NormalizerSpec {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;  // absent: as lowercase
  bool lowercase = true;
};

enum class SplitBehavior : uint8_t {
  kRemoved,
  kIsolated,
  kMergedWithPrevious,
  kMergedWithNext,
  kContiguous,
};

struct PreTokenizerSpec {
  enum class Kind : uint8_t { kBert, kSplit };
  Kind kind = Kind::kBert;
  // Split only.
  std::string pattern;
  bool pattern_is_regex = false;  // else a literal text
  SplitBehavior behavior = SplitBehavior::kRemoved;
  bool invert = false;
};

struct WordPieceSpec {
  std::vector<std::pair<std::string, uint32_t>> vocab;  // document order
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  uint64_t max_input_chars_per_word = 100;
};

// One piece of the single-sequence template: a special token by its id in
// special_tokens, or the sequence itself.
struct TemplatePiece {
  bool is_special = false;
  std::string special_id;
  uint32_t type_id = 0;
};

struct SpecialTokenSpec {
  std::string id;
  std::vector<uint32_t> ids;
};

struct PostProcessorSpec {
  std::vector<TemplatePiece> single;
  std::vector<SpecialTokenSpec> special_tokens;
};

struct TruncationSpec {
  uint64_t max_length = 0;
  bool from_left = false;
};

struct PaddingSpec {
  std::optional<uint64_t> fixed_length;  // absent: the batch's longest
  bool on_left = false;
  std::optional<uint64_t> multiple_of;
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
};

struct AddedTokenSpec {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

struct TokenizerSpec {
  std::optional<NormalizerSpec> normalizer;
  // Applied in order; empty: the normalised text is one word.
  std::vector<PreTokenizerSpec> pre_tokenizers;
  WordPieceSpec model;
  std::optional<PostProcessorSpec> post_processor;
  std::optional<TruncationSpec> truncation;
  std::optional<PaddingSpec> padding;
  std::vector<AddedTokenSpec> added_tokens;
};

// Reads a tokenizer description. Failure (corruption): the JSON reader's
// description, or what is outside the subset ("unsupported normalizer type
// \"NFKC\"", "model: missing field `vocab`", ...).
Result<TokenizerSpec> parse_tokenizer_json(std::string_view json);

}  // namespace tavrin::embedding
