/*
 * Builds the WordPiece vocabulary map and cuts words into ids by greedy longest match. create
 * checks the vocabulary and resolves the unknown token's id once; tokenize then looks up ever
 * shorter pieces through id_of.
 */
#include "embedding/tokenizer/wordpiece.h"

#include "common/text.h"

namespace tavrin::embedding {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so the bytes that are not continuations count
// the characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Result<std::unique_ptr<WordPiece>> WordPiece::create(const WordPieceSpec& spec) {
  auto model = std::make_unique<WordPiece>();
  model->vocab_.reserve(spec.vocab.size());
  for (const auto& [token, id] : spec.vocab)
    if (!model->vocab_.emplace(token, id).second)
      return Status::invalid_argument("WordPiece vocabulary names " +
                                      message_quote(token) + " twice");
  auto unk = model->vocab_.find(spec.unk_token);
  if (unk == model->vocab_.end())
    return Status::invalid_argument("WordPiece unk_token " +
                                    message_quote(spec.unk_token) +
                                    " is not in the vocabulary");
  model->unk_id_ = unk->second;
  model->prefix_ = spec.continuing_subword_prefix;
  model->max_chars_ = spec.max_input_chars_per_word;
  return model;
}

// The signed 64-bit result leaves -1 outside the range of 32-bit ids.
int64_t WordPiece::id_of(std::string_view token) const {
  auto it = vocab_.find(token);
  return it == vocab_.end() ? int64_t{-1} : int64_t{it->second};
}

void WordPiece::tokenize(std::string_view word, std::vector<uint32_t>* out) const {
  uint64_t chars = 0;
  for (char c : word) chars += !is_continuation(c);
  if (chars > max_chars_) {
    out->push_back(unk_id_);
    return;
  }
  // Remembers where this word's ids begin, since `out` may already hold earlier words.
  const size_t mark = out->size();
  std::string candidate;
  size_t start = 0;
  // With "un" and "##able" as the only matching entries, "unable" shrinks to "un", then matches
  // "##able" whole. An empty word appends nothing.
  while (start < word.size()) {
    size_t end = word.size();
    int64_t found = -1;
    while (end > start) {
      const std::string_view piece = word.substr(start, end - start);
      if (start == 0) {
        found = id_of(piece);
      } else {
        candidate.assign(prefix_).append(piece);
        found = id_of(candidate);
      }
      if (found >= 0) break;
      do --end;  // back one character
      while (end > start && is_continuation(word[end]));
    }
    if (found < 0) {
      // Drops the pieces already found, so the word yields one unknown id; shorter earlier pieces
      // are not retried.
      out->resize(mark);
      out->push_back(unk_id_);
      return;
    }
    out->push_back(static_cast<uint32_t>(found));
    start = end;
  }
}

}  // namespace tavrin::embedding
