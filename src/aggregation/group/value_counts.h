// ValueCounts: how many times each value was counted in one metric of one
// group, in ascending numeric order with -0 and +0 one key and every NaN one
// key above all numbers. Kept as a list of sorted blocks of at most
// kBlockEntries entries: a small group lives in one flat block, a large one
// inserts and erases within a block instead of shifting every entry.
// Not thread-safe.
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

  bool empty() const { return blocks_.empty(); }
  size_t size() const { return size_; }
  // Smallest and largest value. REQUIRES: !empty().
  double first() const { return value_of(blocks_.front().front().key); }
  double last() const { return value_of(blocks_.back().back().key); }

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
    for (const auto& block : blocks_)
      for (const Entry& e : block) fn(value_of(e.key), e.count);
  }

 private:
  using Block = std::vector<Entry>;
  // The block that holds or should hold `key`.
  size_t block_for(uint64_t key) const;
  void erase_at(size_t block, size_t index);
  // Rebuilds the blocks from one sorted list.
  void assign_sorted(std::vector<Entry> entries);

  std::vector<Block> blocks_;  // non-empty blocks in key order
  size_t size_ = 0;
};

}  // namespace tavrin::aggregation
