/*
 * Finds where a pattern matches in a text and cuts the text into words at those places. A compiled
 * pattern holds either a literal or an Oniguruma regex, and a null regex pointer is what tells
 * find_all to search for the literal. The byte ranges it returns are what split_by_behavior
 * expects: in order, without overlap and not empty. Each regex search call makes its own match
 * region and parameters, so threads share nothing but the compiled pattern.
 */
#include "embedding/tokenizer/split_pattern.h"

#include <oniguruma.h>

#include <mutex>

#include "common/text.h"

namespace tavrin::embedding {

namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  // Patterns may be compiled on several threads at once: one runs the setup and the others wait
  // until it is done. Literal patterns do not come this way.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // The function is variadic. The extra argument describes the offending part of a pattern and
  // exists only for compile errors, so search errors pass none.
  const int n = info ? onig_error_code_to_str(buf, code, info)
                     : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// Length of the UTF-8 sequence that starts with byte `b` (1 for a stray
// continuation byte, so that a skip always moves on).
size_t sequence_length(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

void split_by_behavior(std::string_view text,
                       const std::vector<std::pair<size_t, size_t>>& matches,
                       SplitBehavior behavior, bool invert,
                       std::vector<std::string>* out) {
  struct Piece {
    std::string_view text;
    bool is_match;
  };
  std::vector<Piece> pieces;
  size_t at = 0;
  for (const auto& [b, e] : matches) {
    // Skips the empty run before a match at the very start, or between two matches that touch. The
    // pieces cover the whole text in order: "a-b" matched at [1, 2) gives a, - and b, with only
    // the - marked, or only the letters under invert.
    if (b > at) pieces.push_back({text.substr(at, b - at), invert});
    pieces.push_back({text.substr(b, e - b), !invert});
    at = e;
  }
  if (at < text.size()) pieces.push_back({text.substr(at), invert});

  // The caller may have left words of earlier pieces in the output. Merging must not append to one
  // of those.
  const size_t first = out->size();
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::kRemoved:
      for (const Piece& p : pieces)
        if (!p.is_match) out->emplace_back(p.text);
      return;
    case SplitBehavior::kIsolated:
      for (const Piece& p : pieces) out->emplace_back(p.text);
      return;
    case SplitBehavior::kMergedWithPrevious:
      for (const Piece& p : pieces) {
        // A match joins the run before it, but a second match in a row starts a word of its own:
        // "a--b" with two one-byte matches gives "a-", "-", "b".
        if (p.is_match && !previous_match && out->size() > first)
          out->back().append(p.text);
        else
          out->emplace_back(p.text);
        previous_match = p.is_match;
      }
      return;
    case SplitBehavior::kMergedWithNext: {
      // The mirror image of kMergedWithPrevious: built back to front.
      std::vector<std::string> reversed;
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        // With the same "a--b" the second match joins the b and the first stands alone, which
        // gives "a", "-", "-b".
        if (it->is_match && !previous_match && !reversed.empty())
          reversed.back().insert(0, it->text);
        else
          reversed.emplace_back(it->text);
        previous_match = it->is_match;
      }
      // Reading the list backwards restores the order of the text.
      out->insert(out->end(), std::make_move_iterator(reversed.rbegin()),
                  std::make_move_iterator(reversed.rend()));
      return;
    }
    case SplitBehavior::kContiguous:
      for (const Piece& p : pieces) {
        // Needs no check against earlier output, because previous_match is set only once this call
        // has added a word. "a--b" gives "a", "--", "b".
        if (p.is_match && previous_match)
          out->back().append(p.text);
        else
          out->emplace_back(p.text);
        previous_match = p.is_match;
      }
      return;
  }
}

Result<std::unique_ptr<SplitPattern>> SplitPattern::compile(std::string_view pattern,
                                                            bool is_regex) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<SplitPattern> p(new SplitPattern());
  if (!is_regex) {
    p->literal_ = std::string(pattern);
    return p;
  }
  // Oniguruma is told that the pattern is UTF-8, so this is checked before it sees the bytes. A
  // literal is compared byte by byte and needs no such check.
  if (!is_valid_utf8(pattern))
    return Status::invalid_argument("Split pattern is not well-formed UTF-8");
  initialize_oniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL)
    return Status::invalid_argument("Split pattern " + message_quote(pattern) +
                                    ": " + onig_error_text(rc, &info));
  p->regex_ = regex;
  return p;
}

SplitPattern::~SplitPattern() {
  if (regex_) onig_free(static_cast<OnigRegex>(regex_));
}

Result<std::vector<std::pair<size_t, size_t>>> SplitPattern::find_all(
    std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  if (!regex_) {
    // An empty literal would be found at the same position again and again, and the loop below
    // would not end.
    if (literal_.empty()) return matches;
    for (size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size()))
      matches.emplace_back(at, at + literal_.size());
    return matches;
  }
  auto regex = static_cast<OnigRegex>(regex_);
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  onig_initialize_match_param(param);
  // One limit covers the attempt at a single start position, the other a whole search over many.
  // Both count afresh for each search below, so a text with many matches may take more steps in
  // total.
  onig_set_retry_limit_in_match_of_match_param(param, kRetryLimit);
  onig_set_retry_limit_in_search_of_match_param(param, kRetryLimit);
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  size_t at = 0;
  Status failure;
  // The end of the text is itself a valid start, where a pattern can still match nothing.
  while (at <= text.size()) {
    // The search starts at `at` but is given the beginning of the whole text, so that look-behind
    // and anchors see what comes before.
    const int rc = onig_search_with_param(regex, str, end, str + at, end, region,
                                          ONIG_OPTION_NONE, param);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      failure = Status::invalid_argument(
          rc == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || rc == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER
              ? "Split pattern exceeded its retry limit of " + std::to_string(kRetryLimit) +
                    " steps"
              : "Split pattern search failed: " + onig_error_text(rc, nullptr));
      // Leaves the loop instead of returning, so that the region and the parameters are freed
      // below on failure too.
      break;
    }
    const auto b = static_cast<size_t>(region->beg[0]);
    const auto e = static_cast<size_t>(region->end[0]);
    if (e > b) {
      matches.emplace_back(b, e);
      at = e;
    } else {
      if (b >= text.size()) break;
      // Moves a whole character, so that the next search does not start inside one. For x* on
      // "aéx", empty matches at 0 and 1 move the start to 1 and 3, [3, 4) is recorded, and the
      // empty match at 4 ends the loop.
      at = b + sequence_length(static_cast<unsigned char>(text[b]));
    }
  }
  onig_free_match_param(param);
  onig_region_free(region, 1);
  if (!failure.is_ok()) return failure;
  return matches;
}

}  // namespace tavrin::embedding
