// The WordPiece model: each word becomes the longest vocabulary entries
// that cover it from the left, pieces after the first carrying the
// continuing-subword prefix ("##"); a word with a part no entry covers, or
// longer than the character limit, becomes the unknown token.
//
// Thread safety: immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "embedding/tokenizer/tokenizer_json_format.h"

namespace tavrin::embedding {

class WordPiece {
 public:
  // Failure: a token named twice, or an unknown token outside the vocabulary.
  static Result<std::unique_ptr<WordPiece>> create(const WordPieceSpec& spec);

  // Appends the ids of `word` to `out`.
  void tokenize(std::string_view word, std::vector<uint32_t>* out) const;

  // The id of a vocabulary entry, or -1.
  int64_t id_of(std::string_view token) const;
  uint32_t unk_id() const { return unk_id_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> vocab_;
  std::string prefix_;
  uint64_t max_chars_ = 100;
  uint32_t unk_id_ = 0;
};

}  // namespace tavrin::embedding
