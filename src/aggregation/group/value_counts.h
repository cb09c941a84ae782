// ValueCounts: how many times each value was counted in one metric of one
// group, in ascending numeric order with -0 and +0 one key and every NaN one
// key above all numbers. Up to kBlockEntries entries live in one flat sorted
// array; beyond, in a list of sorted blocks of at most kBlockEntries
// entries, so that a large group inserts and erases within a block instead
// of shifting every entry. Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::aggregation {

class ValueCounts {
 public:
  static constexpr size_t kBlockEntries = 256;

  struct Entry {
    uint64_t key;    // order_key of the value
    uint32_t count;  // never 0 while stored
  };

  // A key whose unsigned order is the value order above.
  static uint64_t order_key(double value);
  static double value_of(uint64_t key);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Smallest and largest value. REQUIRES: !empty().
  double first() const { return value_of(block(0).front().key); }
  double last() const { return value_of(block(block_count() - 1).back().key); }

  // The count of `value` grows by `n` (modulo 2^32; a count that wraps to 0
  // removes the value).
  void add(double value, uint32_t n = 1);
  // The count of `value` becomes `n`; 0 removes it.
  void set(double value, uint32_t n);
  // The count of `value` falls by one, the entry going at 0; false when the
  // value is not held.
  bool remove_one(double value);
  // Adds every count of `other`.
  void merge(const ValueCounts& other);
  void clear();

  // The value at position k of the values listed in order, each repeated
  // by its count: the first value whose running count exceeds k, the last
  // value when k is beyond the total. REQUIRES: !empty().
  double value_at(uint64_t k) const;

  // fn(value, count) in ascending order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (size_t b = 0; b < block_count(); ++b)
      for (const Entry& e : block(b)) fn(value_of(e.key), e.count);
  }

 private:
  using Block = std::vector<Entry>;

  // The flat array counts as one block while there are no blocks.
  size_t block_count() const {
    return blocks_.empty() ? (flat_.empty() ? 0 : 1) : blocks_.size();
  }
  Block& block(size_t b) { return blocks_.empty() ? flat_ : blocks_[b]; }
  const Block& block(size_t b) const {
    return blocks_.empty() ? flat_ : blocks_[b];
  }
  // The block that holds or should hold `key`. REQUIRES: !empty().
  size_t block_for(uint64_t key) const;
  // Splits a block that grew beyond kBlockEntries.
  void split(size_t b);
  void erase_at(size_t b, size_t index);
  // Rebuilds the storage from one sorted list.
  void assign_sorted(std::vector<Entry> entries);

  Block flat_;                 // the entries while blocks_ is empty
  std::vector<Block> blocks_;  // non-empty blocks in key order, or none
  size_t size_ = 0;
};

}  // namespace tavrin::aggregation
