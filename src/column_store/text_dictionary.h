// TextDictionary: the distinct texts of one string tail, each under a dense
// code (0, 1, 2 ... in order of first appearance). Rows of the tail keep a
// code instead of a copy of their text, so a field of few distinct values
// costs one hash probe per appended row and sorts by ranking its codes.
//
// Texts live in fixed blocks that never move: a text_of() view stays valid
// until the dictionary is destroyed, whatever is interned later. Not
// thread-safe; const members only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrin::column_store {

class TextDictionary {
 public:
  TextDictionary() = default;
  TextDictionary(TextDictionary&&) noexcept = default;
  TextDictionary& operator=(TextDictionary&&) noexcept = default;
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;

  // The code of `text`, added when new.
  uint32_t intern(std::string_view text);
  // The code of `text`, or -1 when it was never interned.
  int64_t find(std::string_view text) const;
  std::string_view text_of(uint32_t code) const { return texts_[code]; }
  size_t size() const { return texts_.size(); }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;

  std::string_view store(std::string_view text);
  void grow_index();

  std::vector<std::unique_ptr<char[]>> blocks_;  // the last one is filling
  std::vector<std::unique_ptr<char[]>> large_;   // one long text each
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::vector<std::string_view> texts_;
  // Open addressing: (hash tag << 32) | (code + 1); 0 marks a free slot.
  std::vector<uint64_t> index_;
};

}  // namespace tavrin::column_store
