// A tokenizer built from a tokenizer JSON description: added tokens split
// out first, then the normaliser, the pre-tokenisers and WordPiece, then
// truncation, the post-processor's special tokens and, for a batch, padding,
// each as the description says.
//
// Thread safety: immutable once built; encode and encode_batch may run on
// many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "embedding/tokenizer/bert_normalizer.h"
#include "embedding/tokenizer/split_pattern.h"
#include "embedding/tokenizer/tokenizer_json_format.h"
#include "embedding/tokenizer/wordpiece.h"

namespace tavrin::embedding {

// One text's tokens: ids, type ids and attention mask (1 for a token, 0
// for padding), all of one length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> attention_mask;
};

class Tokenizer {
 public:
  // Failure: the description's fault (parse_tokenizer_json), a Split
  // pattern that does not compile, or a vocabulary WordPiece refuses.
  static Result<std::unique_ptr<Tokenizer>> from_json(std::string_view json);
  static Result<std::unique_ptr<Tokenizer>> create(const TokenizerSpec& spec);

  // One text, truncated as the description says, with the post-processor's
  // special tokens when `add_special_tokens`; never padded. Failure: a
  // Split pattern over its retry limit, or a truncation length too short
  // for the special tokens.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;

  // Every text as encode() makes it, then padded as the description says;
  // in input order. Runs on the shared pool from a few texts on. The first
  // failing text (in input order) fails the batch.
  Result<std::vector<Encoding>> encode_batch(std::span<const std::string> texts,
                                             bool add_special_tokens) const;

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

 private:
  Tokenizer() = default;

  struct PreTokenizer {
    PreTokenizerSpec::Kind kind;
    SplitBehavior behavior;
    bool invert;
    std::unique_ptr<SplitPattern> pattern;  // Split only
  };
  struct AddedToken {
    std::string content;  // as matched: normalised for normalised tokens
    uint32_t id;
    bool single_word, lstrip, rstrip;
  };
  // A run of text, or an added token's id.
  struct Segment {
    std::string_view text;
    int64_t added_id = -1;
  };
  // A template step: special ids, or the sequence (ids empty), with a type.
  struct TemplateStep {
    bool is_sequence;
    std::vector<uint32_t> ids;
    uint32_t type_id;
  };

  static std::vector<Segment> split_added(std::string_view text,
                                          const std::vector<AddedToken>& tokens);
  Status pre_tokenize(std::string_view text, std::vector<std::string>* words) const;
  Status tokenize_text(std::string_view text, std::vector<uint32_t>* ids) const;
  void pad(std::vector<Encoding>* batch) const;

  std::optional<BertNormalizer> normalizer_;
  std::vector<PreTokenizer> pre_tokenizers_;
  std::unique_ptr<WordPiece> model_;
  std::optional<std::vector<TemplateStep>> single_template_;
  size_t template_special_count_ = 0;
  std::optional<TruncationSpec> truncation_;
  std::optional<PaddingSpec> padding_;
  std::vector<AddedToken> raw_added_;         // matched before normalising
  std::vector<AddedToken> normalized_added_;  // matched after
};

}  // namespace tavrin::embedding
