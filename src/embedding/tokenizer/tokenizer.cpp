/*
 * Turns text into token ids with type ids and an attention mask. Creation prepares the parts from
 * a parsed specification, and the encoding methods then only read them. Encoding cuts added tokens
 * out of the raw text, normalises what lies between, cuts out the tokens that are matched in
 * normalised form, splits the rest into words and gives each word to the model. Truncation comes
 * next and the template's special tokens last, within the length limit. Padding is applied only to
 * batches, once all their texts are encoded.
 */
#include "embedding/tokenizer/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/text.h"
#include "common/thread_pool.h"

namespace tavrin::embedding {

namespace {

// Texts per chunk of a batch on the shared pool.
constexpr size_t kBatchGrain = 8;

// The code point starting at byte `i` of `text`, and the index after it.
char32_t next_code_point(std::string_view text, size_t* i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(*i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at,
          static_cast<int32_t>(text.size()), c);
  *i = static_cast<size_t>(at);
  // A byte that decodes to nothing valid reads as U+FFFD. The index still moves on, so loops over
  // the text come to an end.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// The code point ending just before byte `end`.
char32_t previous_code_point(std::string_view text, size_t end) {
  size_t begin = end;
  // Steps back over continuation bytes (10xxxxxx) to the start of the character. The first step is
  // unconditional, so `end` must be above 0, which the callers check.
  do --begin;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80);
  return next_code_point(text, &begin);
}

bool is_word_char(char32_t c) {
  return c == '_' || u_isalnum(static_cast<UChar32>(c));
}

// The BERT pre-tokeniser: words split at white space (dropped) and at
// punctuation (each mark a word of its own).
void split_bert(std::string_view text, std::vector<std::string>* out) {
  size_t word_begin = 0;
  size_t i = 0;
  // Emits the word collected so far, if there is one. For "Hi, you" the comma flushes "Hi" and
  // adds itself, the space finds nothing to flush, and the call after the loop emits "you".
  auto flush = [&](size_t end) {
    if (end > word_begin) out->emplace_back(text.substr(word_begin, end - word_begin));
  };
  while (i < text.size()) {
    const size_t begin = i;
    const char32_t c = next_code_point(text, &i);
    if (is_bert_whitespace(c)) {
      flush(begin);
      word_begin = i;
    } else if (is_bert_punctuation(c)) {
      flush(begin);
      out->emplace_back(text.substr(begin, i - begin));
      word_begin = i;
    }
  }
  flush(text.size());
}

}  // namespace

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json(std::string_view json) {
  auto spec = parse_tokenizer_json(json);
  if (!spec) return spec.error();
  return create(*spec);
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::create(const TokenizerSpec& spec) {
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  // Has to be in place before the added tokens are handled further down, since some of them are
  // normalised with it.
  if (spec.normalizer) t->normalizer_.emplace(*spec.normalizer);
  for (const PreTokenizerSpec& p : spec.pre_tokenizers) {
    // The pattern stays null unless the kind is a split, so pre_tokenize deals with kBert before
    // it touches the pattern.
    PreTokenizer pre{p.kind, p.behavior, p.invert, nullptr};
    if (p.kind == PreTokenizerSpec::Kind::kSplit) {
      auto pattern = SplitPattern::compile(p.pattern, p.pattern_is_regex);
      if (!pattern) return pattern.error();
      pre.pattern = std::move(pattern).value();
    }
    t->pre_tokenizers_.push_back(std::move(pre));
  }
  auto model = WordPiece::create(spec.model);
  if (!model) return model.error();
  t->model_ = std::move(model).value();
  if (spec.post_processor) {
    std::vector<TemplateStep> steps;
    for (const TemplatePiece& piece : spec.post_processor->single) {
      if (!piece.is_special) {
        steps.push_back({true, {}, piece.type_id});
        continue;
      }
      for (const SpecialTokenSpec& s : spec.post_processor->special_tokens)
        if (s.id == piece.special_id) {
          steps.push_back({false, s.ids, piece.type_id});
          // Counts ids, not template pieces, because one special token may stand for several.
          // encode reserves this many places when it truncates.
          t->template_special_count_ += s.ids.size();
          break;
        }
    }
    t->single_template_ = std::move(steps);
  }
  t->truncation_ = spec.truncation;
  // An unset optional does not equal 0, so only an explicit 0 is refused. pad divides by this
  // value.
  if (spec.padding && spec.padding->multiple_of == uint64_t{0})
    return Status::invalid_argument("padding: pad_to_multiple_of is 0");
  t->padding_ = spec.padding;
  for (const AddedTokenSpec& a : spec.added_tokens) {
    AddedToken token{a.content, a.id, a.single_word, a.lstrip, a.rstrip};
    if (a.normalized && t->normalizer_) {
      // This token is searched for in normalised text, so its content must go through the same
      // normaliser: with lower-casing on, "[FOO]" has to be looked for as "[foo]".
      token.content = t->normalizer_->normalize(a.content);
      if (token.content.empty()) continue;  // normalises to nothing: never matches
      t->normalized_added_.push_back(std::move(token));
    } else {
      t->raw_added_.push_back(std::move(token));
    }
  }
  // Longest first, so that the first match found at a position is the
  // longest one there.
  for (auto* list : {&t->raw_added_, &t->normalized_added_})
    std::stable_sort(list->begin(), list->end(),
                     [](const AddedToken& a, const AddedToken& b) {
                       // The sort is stable, so tokens of equal length keep the order of the
                       // specification. If two become the same text by normalising, the earlier
                       // one wins.
                       return a.content.size() > b.content.size();
                     });
  return t;
}

std::vector<Tokenizer::Segment> Tokenizer::split_added(
    std::string_view text, const std::vector<AddedToken>& tokens) {
  std::vector<Segment> out;
  if (tokens.empty()) {
    if (!text.empty()) out.push_back({text});
    return out;
  }
  size_t segment_begin = 0;  // start of the text run not yet emitted
  size_t i = 0;
  while (i < text.size()) {
    const AddedToken* hit = nullptr;
    for (const AddedToken& t : tokens) {
      // Near the end of the text compare uses the shorter remainder, which then differs from the
      // token, so no bounds check is needed.
      if (text.compare(i, t.content.size(), t.content) != 0) continue;
      const size_t end = i + t.content.size();
      // A single-word token is refused when a letter, digit or underscore touches it on either
      // side: "cat" does not match in "cats". The loop goes on, so a shorter token may still match
      // at this position.
      if (t.single_word &&
          ((i > 0 && is_word_char(previous_code_point(text, i))) ||
           (end < text.size() && [&] {
             size_t j = end;
             return is_word_char(next_code_point(text, &j));
           }())))
        continue;
      hit = &t;
      break;
    }
    if (hit == nullptr) {
      next_code_point(text, &i);
      continue;
    }
    size_t begin = i, end = i + hit->content.size();
    // Takes in white space to the left, but not beyond segment_begin, as what lies before that was
    // already emitted.
    if (hit->lstrip)
      while (begin > segment_begin && is_bert_whitespace(previous_code_point(text, begin))) {
        do --begin;
        while (begin > segment_begin &&
               (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80);
      }
    // `end` moves only after a character has proved to be white space, so the first other
    // character stays in the text that follows.
    if (hit->rstrip)
      for (size_t j = end; j < text.size();) {
        if (!is_bert_whitespace(next_code_point(text, &j))) break;
        end = j;
      }
    if (begin > segment_begin)
      out.push_back({text.substr(segment_begin, begin - segment_begin)});
    out.push_back({{}, hit->id});
    // The search resumes after the token and its stripped white space. For "a [M] b", where [M]
    // strips on the left only, the segments are "a", the token and " b".
    segment_begin = i = end;
  }
  if (segment_begin < text.size()) out.push_back({text.substr(segment_begin)});
  return out;
}

Status Tokenizer::pre_tokenize(std::string_view text,
                               std::vector<std::string>* words) const {
  words->clear();
  if (text.empty()) return Status::ok();
  words->emplace_back(text);
  std::vector<std::string> next;
  // Each pre-tokeniser splits the words left by the one before it, so their order in the
  // specification matters. A failed pattern search gives up the whole text.
  for (const PreTokenizer& p : pre_tokenizers_) {
    next.clear();
    for (const std::string& piece : *words) {
      if (p.kind == PreTokenizerSpec::Kind::kBert) {
        split_bert(piece, &next);
        continue;
      }
      auto matches = p.pattern->find_all(piece);
      if (!matches) return matches.error();
      split_by_behavior(piece, *matches, p.behavior, p.invert, &next);
    }
    // Keeps empty words away from the next round and from the model.
    std::erase_if(next, [](const std::string& w) { return w.empty(); });
    words->swap(next);
  }
  return Status::ok();
}

Status Tokenizer::tokenize_text(std::string_view text,
                                std::vector<uint32_t>* ids) const {
  std::vector<std::string> words;
  // Raw added tokens are cut out first, so normalising cannot change their text before it is
  // compared.
  for (const Segment& raw : split_added(text, raw_added_)) {
    if (raw.added_id >= 0) {
      ids->push_back(static_cast<uint32_t>(raw.added_id));
      continue;
    }
    const std::string normalized =
        normalizer_ ? normalizer_->normalize(raw.text) : std::string(raw.text);
    for (const Segment& seg : split_added(normalized, normalized_added_)) {
      if (seg.added_id >= 0) {
        ids->push_back(static_cast<uint32_t>(seg.added_id));
        continue;
      }
      TAVRIN_RETURN_IF_ERROR(pre_tokenize(seg.text, &words));
      for (const std::string& w : words) model_->tokenize(w, ids);
    }
  }
  return Status::ok();
}

Result<Encoding> Tokenizer::encode(std::string_view text,
                                   bool add_special_tokens) const {
  // Declared outside the block because `text` may point into it for the rest of the method.
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::vector<uint32_t> ids;
  TAVRIN_RETURN_IF_ERROR(tokenize_text(text, &ids));
  const bool specials = add_special_tokens && single_template_.has_value();
  if (truncation_) {
    const size_t added = specials ? template_special_count_ : 0;
    // Both lengths are unsigned, so without this check the subtraction below would wrap round to a
    // huge budget.
    if (truncation_->max_length < added)
      return Status::invalid_argument(
          "truncation max_length " + std::to_string(truncation_->max_length) +
          " leaves no room for the " + std::to_string(added) + " special tokens");
    const size_t budget = truncation_->max_length - added;
    // With a max_length of 8 and 2 special tokens the budget is 6: of 10 ids the first 6 stay, or
    // the last 6 when truncating from the left.
    if (ids.size() > budget) {
      if (truncation_->from_left) ids.erase(ids.begin(), ids.end() - budget);
      else ids.resize(budget);
    }
  }
  Encoding e;
  if (specials) {
    for (const TemplateStep& step : *single_template_) {
      const std::vector<uint32_t>& part = step.is_sequence ? ids : step.ids;
      // The ids are copied, not moved, so a template may use the sequence more than once. The type
      // ids grow by the same count to stay aligned.
      e.ids.insert(e.ids.end(), part.begin(), part.end());
      e.type_ids.insert(e.type_ids.end(), part.size(), step.type_id);
    }
  } else {
    e.ids = std::move(ids);
    e.type_ids.assign(e.ids.size(), 0);
  }
  // Special tokens are attended to like any other. The zeros in a mask come from pad.
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

void Tokenizer::pad(std::vector<Encoding>* batch) const {
  if (!padding_ || batch->empty()) return;
  size_t target = 0;
  // A fixed length is a minimum and not a cut: an encoding that is already longer keeps its
  // length.
  if (padding_->fixed_length) {
    target = *padding_->fixed_length;
  } else {
    for (const Encoding& e : *batch) target = std::max(target, e.ids.size());
  }
  // Rounds up to the next multiple: a target of 13 with a multiple of 8 leaves 5, so 3 are added
  // to make 16.
  if (padding_->multiple_of && target % *padding_->multiple_of != 0)
    target += *padding_->multiple_of - target % *padding_->multiple_of;
  for (Encoding& e : *batch) {
    if (e.ids.size() >= target) continue;
    const size_t extra = target - e.ids.size();
    // All three arrays grow on the same side by the same number, so that position k still means
    // the same token in each.
    auto grow = [&](std::vector<uint32_t>& v, uint32_t value) {
      v.insert(padding_->on_left ? v.begin() : v.end(), extra, value);
    };
    grow(e.ids, padding_->pad_id);
    grow(e.type_ids, padding_->pad_type_id);
    grow(e.attention_mask, 0);
  }
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(
    std::span<const std::string> texts, bool add_special_tokens) const {
  // Both vectors get their full size up front, so each task writes to its own slots and no lock is
  // needed.
  std::vector<Encoding> out(texts.size());
  std::vector<Status> faults(texts.size());
  parallel_for(0, texts.size(), kBatchGrain, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      auto e = encode(texts[i], add_special_tokens);
      if (e) out[i] = std::move(e).value();
      else faults[i] = e.error();
    }
  });
  // Reports the failure of the earliest text, whichever task finished first. One failed text fails
  // the whole batch.
  for (const Status& s : faults)
    if (!s.is_ok()) return s;
  // Has to wait for every encoding, since the target can be the length of the longest one.
  pad(&out);
  return out;
}

}  // namespace tavrin::embedding
