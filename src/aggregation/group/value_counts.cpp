/*
 * Keeps distinct doubles with their counts, sorted by an integer key whose unsigned order is the
 * numeric order. Updates pick a block, then search within it; growth splits a block, and erasure
 * drops an emptied one and returns to the flat array once a single block is left. A merge inserts
 * entries singly or rebuilds the storage, depending on the sizes. The number of distinct values is
 * tracked separately and must change with every entry stored or erased.
 */
#include "aggregation/group/value_counts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tavrin::aggregation {

namespace {

// No number reaches this key: +infinity, the largest, maps to 0xFFF0000000000000.
constexpr uint64_t kNanKey = UINT64_MAX;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

bool key_less(const ValueCounts::Entry& e, uint64_t key) { return e.key < key; }

}  // namespace

// Setting the sign bit lifts non-negative numbers above all negatives, and inverting the negatives
// puts larger magnitudes lower. For example, 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000,
// and -1.0 becomes 0x400FFFFFFFFFFFFF.
uint64_t ValueCounts::order_key(double value) {
  if (std::isnan(value)) return kNanKey;
  if (value == 0) value = 0.0;  // -0 and +0 are one key
  const auto bits = std::bit_cast<uint64_t>(value);
  return (bits & kSignBit) ? ~bits : bits | kSignBit;
}

double ValueCounts::value_of(uint64_t key) {
  if (key == kNanKey) return std::numeric_limits<double>::quiet_NaN();
  const uint64_t bits = (key & kSignBit) ? key & ~kSignBit : ~key;
  return std::bit_cast<double>(bits);
}

size_t ValueCounts::block_for(uint64_t key) const {
  if (blocks_.empty()) return 0;
  // The first block whose last key is not below `key`, else the last block.
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (blocks_[mid].back().key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A key above every block belongs at the end of the last one. With blocks ending at keys 10, 20
  // and 30, key 15 gives block 1 and key 35 gives block 2.
  return lo == blocks_.size() ? lo - 1 : lo;
}

// The first split turns the flat array into block 0. A block of 257 entries becomes 128 and 129.
// Inserting into the block list invalidates references to blocks.
void ValueCounts::split(size_t b) {
  if (blocks_.empty()) {
    blocks_.push_back(std::move(flat_));
    flat_ = Block();
  }
  Block& full = blocks_[b];
  Block upper(full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2),
              full.end());
  full.resize(full.size() / 2);
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1,
                 std::move(upper));
}

void ValueCounts::add(double value, uint32_t n) {
  if (n == 0) return;
  const uint64_t key = order_key(value);
  const size_t b = block_for(key);
  Block& blk = block(b);
  auto it = std::lower_bound(blk.begin(), blk.end(), key, key_less);
  if (it != blk.end() && it->key == key) {
    it->count += n;
    if (it->count == 0) erase_at(b, static_cast<size_t>(it - blk.begin()));
    return;
  }
  // Stored blocks are never empty, so this is the first value of an empty container.
  if (blk.empty()) {
    blk.reserve(4);
    blk.push_back(Entry{key, n});
    ++size_;
    return;
  }
  blk.insert(it, Entry{key, n});
  ++size_;
  if (blk.size() > kBlockEntries) split(b);
}

void ValueCounts::set(double value, uint32_t n) {
  const uint64_t key = order_key(value);
  if (!empty()) {
    const size_t b = block_for(key);
    Block& blk = block(b);
    auto it = std::lower_bound(blk.begin(), blk.end(), key, key_less);
    if (it != blk.end() && it->key == key) {
      if (n == 0)
        erase_at(b, static_cast<size_t>(it - blk.begin()));
      else
        it->count = n;
      return;
    }
  }
  // Reached only when the value is not held; add ignores an `n` of 0, so nothing is stored then.
  add(value, n);
}

bool ValueCounts::remove_one(double value) {
  if (empty()) return false;
  const uint64_t key = order_key(value);
  const size_t b = block_for(key);
  Block& blk = block(b);
  auto it = std::lower_bound(blk.begin(), blk.end(), key, key_less);
  if (it == blk.end() || it->key != key) return false;
  if (--it->count == 0) erase_at(b, static_cast<size_t>(it - blk.begin()));
  return true;
}

void ValueCounts::erase_at(size_t b, size_t index) {
  Block& blk = block(b);
  blk.erase(blk.begin() + static_cast<std::ptrdiff_t>(index));
  --size_;
  if (blk.empty() && !blocks_.empty())
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  // Must follow the removal of the emptied block, which is what can bring the list down to one.
  if (blocks_.size() == 1) {  // back to one flat array
    flat_ = std::move(blocks_.front());
    blocks_.clear();
  }
}

// Expects strictly ascending keys. 300 entries become blocks of 128, 128 and 44; more than 256
// entries always give at least two blocks.
void ValueCounts::assign_sorted(std::vector<Entry> entries) {
  blocks_.clear();
  size_ = entries.size();
  if (entries.size() <= kBlockEntries) {
    flat_ = std::move(entries);
    return;
  }
  flat_ = Block();
  const size_t half = kBlockEntries / 2;  // room to grow in every block
  for (size_t i = 0; i < entries.size(); i += half) {
    const size_t end = std::min(entries.size(), i + half);
    blocks_.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(i),
                         entries.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

void ValueCounts::merge(const ValueCounts& other) {
  if (other.empty()) return;
  // Few values: one insertion each. Otherwise one sorted pass.
  if (other.size_ <= 16 || other.size_ * 16 < size_) {
    other.for_each([&](double v, uint32_t n) { add(v, n); });
    return;
  }
  std::vector<Entry> merged;
  merged.reserve(size_ + other.size_);
  // Equal keys arrive next to each other, so comparing with the last entry suffices. A sum that
  // wraps to 0 drops the entry, as in add.
  auto emit = [&](const Entry& e) {
    if (!merged.empty() && merged.back().key == e.key) {
      merged.back().count += e.count;
      if (merged.back().count == 0) merged.pop_back();
    } else {
      merged.push_back(e);
    }
  };
  std::vector<Entry> mine;
  mine.reserve(size_);
  for (size_t b = 0; b < block_count(); ++b)
    mine.insert(mine.end(), block(b).begin(), block(b).end());
  size_t i = 0;
  for (size_t b = 0; b < other.block_count(); ++b)
    for (const Entry& e : other.block(b)) {
      while (i < mine.size() && mine[i].key <= e.key) emit(mine[i++]);
      emit(e);
    }
  while (i < mine.size()) emit(mine[i++]);
  assign_sorted(std::move(merged));
}

void ValueCounts::clear() {
  flat_.clear();
  blocks_.clear();
  size_ = 0;
}

// Scans linearly. With 1.0 counted twice and 5.0 three times, k = 1 gives 1.0 and k = 2 gives 5.0.
double ValueCounts::value_at(uint64_t k) const {
  uint64_t running = 0;
  for (size_t b = 0; b < block_count(); ++b)
    for (const Entry& e : block(b)) {
      running += e.count;
      if (running > k) return value_of(e.key);
    }
  return last();
}

}  // namespace tavrin::aggregation
