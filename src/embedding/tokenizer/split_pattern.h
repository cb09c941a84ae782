// A Split pre-tokeniser's pattern: a regular expression compiled by
// Oniguruma (Ruby syntax, UTF-8), or a literal text. Every search runs
// under a retry limit, so that a pattern that backtracks without end on
// some text fails that text instead of holding the engine's lock.
//
// Thread safety: immutable once compiled; find_all may run on many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "embedding/tokenizer/tokenizer_json_format.h"

namespace tavrin::embedding {

class SplitPattern {
 public:
  // Backtracking steps one search may take before it fails.
  static constexpr unsigned long kRetryLimit = 1'000'000;

  // Failure (invalid argument): Oniguruma's description of a bad regex.
  static Result<std::unique_ptr<SplitPattern>> compile(std::string_view pattern,
                                                       bool is_regex);
  ~SplitPattern();
  SplitPattern(const SplitPattern&) = delete;
  SplitPattern& operator=(const SplitPattern&) = delete;

  // The byte ranges [begin, end) of the non-overlapping matches in `text`,
  // left to right. An empty match is skipped past by one character.
  // Failure: the retry limit was exceeded, or Oniguruma failed.
  Result<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view text) const;

 private:
  SplitPattern() = default;

  std::string literal_;     // when not a regex
  void* regex_ = nullptr;   // OnigRegex
};

// Appends the words a Split makes of `text` given its pattern's `matches`
// (sorted, non-overlapping byte ranges): the runs between and at the
// matches (with `invert`, the runs between them count as the matches),
// kept, dropped or merged as `behavior` says. Empty runs are never words.
void split_by_behavior(std::string_view text,
                       const std::vector<std::pair<size_t, size_t>>& matches,
                       SplitBehavior behavior, bool invert,
                       std::vector<std::string>* out);

}  // namespace tavrin::embedding
