/*
 * Interning hashes a text, probes a table of tagged codes and, on a miss, copies the bytes into
 * blocks the dictionary owns. Lookup walks the same probe path without adding. Both rely on the
 * table staying at most half full, so a probe always reaches a free slot.
 */
#include "column_store/text_dictionary.h"

#include <cstring>
#include <functional>

namespace tavrin::column_store {
namespace {

inline uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}
// The low hash bits pick the slot; the high half lets a probe pass over another text without
// comparing bytes.
inline uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

std::string_view TextDictionary::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlockBytes / 4) {  // a long text gets a block alone
    large_.emplace_back(new char[text.size()]);
    std::memcpy(large_.back().get(), text.data(), text.size());
    return {large_.back().get(), text.size()};
  }
  // Texts here are at most 16384 bytes, so starting a new block abandons fewer than that.
  if (block_size_ - block_used_ < text.size()) {
    blocks_.emplace_back(new char[kBlockBytes]);
    block_used_ = 0;
    block_size_ = kBlockBytes;
  }
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, text.data(), text.size());
  block_used_ += text.size();
  return {at, text.size()};
}

void TextDictionary::grow_index() {
  std::vector<uint64_t> index(index_.empty() ? 64 : index_.size() * 2, 0);
  const size_t mask = index.size() - 1;
  for (uint32_t code = 0; code < texts_.size(); ++code) {
    const uint64_t h = hash_text(texts_[code]);
    // The texts are distinct, so rehashing needs only a free slot, no comparison.
    size_t i = h & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = (uint64_t{tag_of(h)} << 32) | (code + 1);
  }
  index_.swap(index);
}

uint32_t TextDictionary::intern(std::string_view text) {
  // Growing must precede the probe, since it moves slots; the 33rd text turns 64 slots into 128.
  if ((texts_.size() + 1) * 2 > index_.size()) grow_index();
  const uint64_t h = hash_text(text);
  const size_t mask = index_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = index_[i];
    if (slot == 0) break;
    const uint32_t code = static_cast<uint32_t>(slot) - 1;
    if ((slot >> 32) == tag_of(h) && texts_[code] == text) return code;
  }
  const uint32_t code = static_cast<uint32_t>(texts_.size());
  texts_.push_back(store(text));
  index_[i] = (uint64_t{tag_of(h)} << 32) | (code + 1);
  return code;
}

int64_t TextDictionary::find(std::string_view text) const {
  if (index_.empty()) return -1;
  const uint64_t h = hash_text(text);
  const size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = index_[i];
    if (slot == 0) return -1;
    const uint32_t code = static_cast<uint32_t>(slot) - 1;
    if ((slot >> 32) == tag_of(h) && texts_[code] == text) return code;
  }
}

}  // namespace tavrin::column_store
