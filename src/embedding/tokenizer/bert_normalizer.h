// The BERT normaliser: cleans control characters and white space, spaces
// out CJK ideographs, strips accents (canonical decomposition, then the
// nonspacing marks dropped) and lower-cases with the full Unicode mapping,
// each step as its settings say. Unicode data comes from ICU.
#pragma once

#include <string>
#include <string_view>

#include "embedding/tokenizer/tokenizer_json_format.h"

namespace tavrin::embedding {

// Code point classes the normaliser and the BERT pre-tokeniser share.
// White space: tab, line feed, carriage return, or the White_Space property.
bool is_bert_whitespace(char32_t c);
// Control: a general category of C* other than tab, line feed and return.
bool is_bert_control(char32_t c);
// Punctuation: ASCII symbols and punctuation, or a general category of P*.
bool is_bert_punctuation(char32_t c);
// A CJK ideograph of the blocks BERT spaces out.
bool is_cjk_ideograph(char32_t c);

class BertNormalizer {
 public:
  explicit BertNormalizer(const NormalizerSpec& spec)
      : clean_text_(spec.clean_text),
        handle_chinese_chars_(spec.handle_chinese_chars),
        strip_accents_(spec.strip_accents.value_or(spec.lowercase)),
        lowercase_(spec.lowercase) {}

  // The normalised form of `text` (well-formed UTF-8 in and out).
  std::string normalize(std::string_view text) const;

 private:
  std::string normalize_ascii(std::string_view text) const;

  bool clean_text_;
  bool handle_chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

}  // namespace tavrin::embedding
