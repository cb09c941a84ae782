/*
 * Holds a field's unflushed rows in arrival order and derives value-ordered views from them on
 * demand. Appending leaves `version_` alone, so a cached view only has to merge in the rows past
 * the count it covers. Removing or reordering rows raises `version_`, which makes the next read
 * rebuild its cache. String rows carry dictionary codes and are ordered through the rank of each
 * distinct text.
 */
#include "column_store/column_tail.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "column_store/segment/value_order.h"
#include "common/coding.h"

namespace tavrin::column_store {
namespace {

// sort_rows orders by these keys while row_less compares the values themselves. The two orders
// must agree, or catch_up would merge ranges that are not sorted for its comparator.
inline uint64_t order_key(int64_t v) { return numeric_order_key(v); }
inline uint64_t order_key(double v) { return float_order_key(v); }

template <class V>
bool row_less(const TailRow<V>& a, const TailRow<V>& b) {
  if (value_less(a.value, b.value)) return true;
  if (value_less(b.value, a.value)) return false;
  return a.entity < b.entity;
}

template <class V>
uint64_t value_key(const TailRow<V>& r) {
  return order_key(r.value);
}

template <class V>
void sort_by_value(std::span<TailRow<V>> rows) {
  sort_rows(rows, value_key<V>);
}

// Brings `sorted` (the first `covers` arrival rows in row order) up to every
// row of `rows`: the new rows are converted by `make`, sorted and merged in.
template <class V, class Rows, class Make, class Sort>
void catch_up(RowVector<TailRow<V>>* sorted, size_t covers, const Rows& rows,
              Make make, Sort sort) {
  // `old_size` marks the seam between the old and new rows. With values 1 4 9 cached and 7 2
  // arriving, the new part is sorted to 2 7 and the merge gives 1 2 4 7 9.
  const size_t old_size = sorted->size();
  for (size_t i = covers; i < rows.size(); ++i) sorted->push_back(make(rows[i]));
  sort(std::span<TailRow<V>>(sorted->data() + old_size,
                             sorted->size() - old_size));
  std::inplace_merge(sorted->begin(), sorted->begin() + old_size,
                     sorted->end(), row_less<V>);
}

}  // namespace

template <class V>
void FixedTail<V>::append_raw(const uint8_t* values, const uint8_t* entities,
                              size_t count) {
  const size_t at = rows_.size();
  grow_rows(&rows_, count, hint_);
  rows_.resize(at + count);
  // Taken after the resize, which may move the storage.
  TailRow<V>* out = rows_.data() + at;
  for (size_t i = 0; i < count; ++i) {
    out[i].value = std::bit_cast<V>(load_u64(values + i * 8));
    out[i].entity = load_u64(entities + i * 8);
  }
}

template <class V>
void FixedTail<V>::purge(uint64_t entity) {
  // The version must rise here because the row count alone can mislead: purge one of five rows,
  // append another, and the count matches the stale cache again.
  if (std::erase_if(rows_, [&](const TailRow<V>& r) {
        return r.entity == entity;
      }) > 0)
    ++version_;
}

template <class V>
SortedTail<V> FixedTail<V>::sorted() const {
  if (sorted_version_ != version_) {
    sorted_.clear();
    sorted_covers_ = 0;
    sorted_version_ = version_;
  }
  if (sorted_covers_ < rows_.size()) {
    catch_up<V>(&sorted_, sorted_covers_, rows_,
                [](const TailRow<V>& r) { return r; }, sort_by_value<V>);
    sorted_covers_ = rows_.size();
  }
  return sorted_;
}

template <class V>
void FixedTail<V>::sort_in_place(TailRow<V>* scratch) {
  if (sorted_version_ == version_ && sorted_covers_ == rows_.size()) {
    rows_.swap(sorted_);  // the read cache is that order already
  } else {
    sort_rows(std::span<TailRow<V>>(rows_), scratch, value_key<V>);
  }
  // Either branch leaves `sorted_` out of step with `rows_`; after the swap it even holds arrival
  // order. Raising the version discards it.
  ++version_;
}

template class FixedTail<int64_t>;
template class FixedTail<double>;

void StringTail::purge(uint64_t entity) {
  if (std::erase_if(rows_, [&](const Row& r) { return r.entity == entity; }) >
      0)
    ++version_;
}

std::vector<uint32_t> StringTail::ranks() const {
  std::vector<uint32_t> code_of_rank(dictionary_.size());
  std::iota(code_of_rank.begin(), code_of_rank.end(), 0u);
  std::sort(code_of_rank.begin(), code_of_rank.end(),
            [&](uint32_t a, uint32_t b) {
              return dictionary_.text_of(a) < dictionary_.text_of(b);
            });
  // Inverts the permutation. For codes 0 "pear", 1 "apple", 2 "fig", code_of_rank is 1 2 0 and
  // rank_of_code becomes 2 0 1.
  std::vector<uint32_t> rank_of_code(dictionary_.size());
  for (uint32_t r = 0; r < code_of_rank.size(); ++r)
    rank_of_code[code_of_rank[r]] = r;
  return rank_of_code;
}

SortedTail<std::string_view> StringTail::sorted() const {
  if (sorted_version_ != version_) {
    sorted_.clear();
    sorted_covers_ = 0;
    sorted_version_ = version_;
  }
  if (sorted_covers_ == 0 && !rows_.empty()) {
    // All at once by ranks: one sort of the distinct texts.
    const std::vector<uint32_t> rank = ranks();
    // Sorts a copy, since `sorted_covers_` counts a prefix of `rows_` in arrival order.
    RowVector<Row> ordered(rows_.begin(), rows_.end());
    sort_rows(std::span<Row>(ordered),
              [&](const Row& r) { return uint64_t{rank[r.code]}; });
    sorted_.reserve(ordered.size());
    for (const Row& r : ordered) sorted_.push_back({text_of(r), r.entity});
  } else if (sorted_covers_ < rows_.size()) {
    // Later rows are compared by text: a new text can shift every rank, but the cached texts stay
    // comparable.
    catch_up<std::string_view>(
        &sorted_, sorted_covers_, rows_,
        [&](const Row& r) {
          return TailRow<std::string_view>{text_of(r), r.entity};
        },
        [](std::span<TailRow<std::string_view>> rows) {
          std::sort(rows.begin(), rows.end(), row_less<std::string_view>);
        });
  }
  sorted_covers_ = rows_.size();
  return sorted_;
}

void StringTail::sort_in_place() {
  const std::vector<uint32_t> rank = ranks();
  sort_rows(std::span<Row>(rows_),
            [&](const Row& r) { return uint64_t{rank[r.code]}; });
  ++version_;
}

std::span<const uint32_t> StringTail::rows_of_code(uint32_t code) const {
  if (by_code_version_ != version_ || by_code_covers_ != rows_.size()) {
    // A counting sort of the positions by code.
    const size_t codes = dictionary_.size();
    // For row codes 1 0 1 the starts become 0 1 3 and the positions 1 0 2, so code 1 yields rows 0
    // and 2, in arrival order.
    by_code_start_.assign(codes + 1, 0);
    for (const Row& r : rows_) ++by_code_start_[r.code + 1];
    for (size_t c = 0; c < codes; ++c) by_code_start_[c + 1] += by_code_start_[c];
    by_code_.resize(rows_.size());
    // A separate cursor per code, because the starts themselves are needed for the lookup below.
    std::vector<uint32_t> next(by_code_start_.begin(), by_code_start_.end() - 1);
    for (size_t i = 0; i < rows_.size(); ++i)
      by_code_[next[rows_[i].code]++] = static_cast<uint32_t>(i);
    by_code_version_ = version_;
    by_code_covers_ = rows_.size();
  }
  if (code + 1 >= by_code_start_.size()) return {};
  return std::span<const uint32_t>(by_code_).subspan(
      by_code_start_[code], by_code_start_[code + 1] - by_code_start_[code]);
}

bool StringTail::entities_ascend() const {
  // Equal neighbours pass, as do empty and single-row tails.
  for (size_t i = 1; i < rows_.size(); ++i)
    if (rows_[i - 1].entity > rows_[i].entity) return false;
  return true;
}

}  // namespace tavrin::column_store
