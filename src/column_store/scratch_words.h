// Word vectors for flat bitsets of one read (candidate sets, id sets),
// taken from a small pool of the calling thread and given back when the
// read is done, so that reads in a row reuse their memory instead of
// faulting in fresh pages each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::column_store {

// `count` zeroed words, reusing a pooled vector when there is one.
std::vector<uint64_t> take_scratch_words(size_t count);
// Gives `words` back to the pool (kept while the pool is small).
void give_back_scratch_words(std::vector<uint64_t>&& words);

// The pooled words of one scope.
class ScratchWords {
 public:
  explicit ScratchWords(size_t count) : words_(take_scratch_words(count)) {}
  ~ScratchWords() { give_back_scratch_words(std::move(words_)); }
  ScratchWords(const ScratchWords&) = delete;
  ScratchWords& operator=(const ScratchWords&) = delete;

  uint64_t* data() { return words_.data(); }
  size_t size() const { return words_.size(); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace tavrin::column_store
