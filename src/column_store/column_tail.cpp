#include "column_store/column_tail.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "column_store/segment/value_order.h"
#include "common/coding.h"

namespace tavrin::column_store {
namespace {

inline uint64_t order_key(int64_t v) { return numeric_order_key(v); }
inline uint64_t order_key(double v) { return float_order_key(v); }

template <class V>
V from_order_key(uint64_t key) {
  if constexpr (std::is_same_v<V, double>) {
    return float_from_order_key(key);
  } else {
    return numeric_from_order_key(key);
  }
}

template <class V>
bool row_less(const TailRow<V>& a, const TailRow<V>& b) {
  if (value_less(a.value, b.value)) return true;
  if (value_less(b.value, a.value)) return false;
  return a.entity < b.entity;
}

template <class V>
std::vector<KeyRow> key_rows(std::span<const TailRow<V>> rows) {
  std::vector<KeyRow> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    keys[i] = {order_key(rows[i].value), rows[i].entity};
  return keys;
}

// Sorts the rows of [covers, end) and merges them into `sorted`, which holds
// the first `covers` rows in row order.
template <class V, class MakeSortedRows>
void merge_new_rows(std::vector<TailRow<V>>* sorted, MakeSortedRows make) {
  const size_t old_size = sorted->size();
  make(sorted);
  std::inplace_merge(sorted->begin(), sorted->begin() + old_size,
                     sorted->end(), row_less<V>);
}

// Codes of `dictionary` by ascending text: rank -> code, and code -> rank.
void rank_codes(const TextDictionary& dictionary,
                std::vector<uint32_t>* code_of_rank,
                std::vector<uint32_t>* rank_of_code) {
  code_of_rank->resize(dictionary.size());
  std::iota(code_of_rank->begin(), code_of_rank->end(), 0u);
  std::sort(code_of_rank->begin(), code_of_rank->end(),
            [&](uint32_t a, uint32_t b) {
              return dictionary.text_of(a) < dictionary.text_of(b);
            });
  rank_of_code->resize(dictionary.size());
  for (uint32_t r = 0; r < code_of_rank->size(); ++r)
    (*rank_of_code)[(*code_of_rank)[r]] = r;
}

}  // namespace

template <class V>
void FixedTail<V>::append_raw(const uint8_t* values, const uint8_t* entities,
                              size_t count) {
  const size_t at = rows_.size();
  rows_.resize(at + count);
  TailRow<V>* out = rows_.data() + at;
  for (size_t i = 0; i < count; ++i) {
    out[i].value = std::bit_cast<V>(load_u64(values + i * 8));
    out[i].entity = load_u64(entities + i * 8);
  }
}

template <class V>
void FixedTail<V>::purge(uint64_t entity) {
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
    merge_new_rows<V>(&sorted_, [&](std::vector<TailRow<V>>* out) {
      std::vector<KeyRow> keys =
          key_rows<V>(std::span(rows_).subspan(sorted_covers_));
      std::vector<KeyRow> scratch;
      sort_key_rows(keys, scratch);
      for (const KeyRow& k : keys)
        out->push_back({from_order_key<V>(k.key), k.entity});
    });
    sorted_covers_ = rows_.size();
  }
  return sorted_;
}

template <class V>
std::vector<KeyRow> FixedTail<V>::take_sorted_keys() const {
  if (sorted_version_ == version_ && sorted_covers_ == rows_.size())
    return key_rows<V>(sorted_);
  std::vector<KeyRow> keys = key_rows<V>(rows_);
  std::vector<KeyRow> scratch;
  sort_key_rows(keys, scratch);
  return keys;
}

template class FixedTail<int64_t>;
template class FixedTail<double>;

void StringTail::purge(uint64_t entity) {
  if (std::erase_if(rows_, [&](const Row& r) { return r.entity == entity; }) >
      0)
    ++version_;
}

SortedTail<std::string_view> StringTail::sorted() const {
  if (sorted_version_ != version_) {
    sorted_.clear();
    sorted_covers_ = 0;
    sorted_version_ = version_;
  }
  if (sorted_covers_ == 0 && !rows_.empty()) {
    // All at once by ranks: one sort of the distinct texts.
    RankedRows ranked = take_sorted_ranks();
    sorted_.reserve(ranked.rows.size());
    for (const KeyRow& k : ranked.rows)
      sorted_.push_back(
          {dictionary_.text_of(ranked.code_of_rank[k.key]), k.entity});
  } else if (sorted_covers_ < rows_.size()) {
    merge_new_rows<std::string_view>(
        &sorted_, [&](std::vector<TailRow<std::string_view>>* out) {
          const size_t from = out->size();
          for (size_t i = sorted_covers_; i < rows_.size(); ++i)
            out->push_back({text_of(rows_[i]), rows_[i].entity});
          std::sort(out->begin() + from, out->end(),
                    row_less<std::string_view>);
        });
  }
  sorted_covers_ = rows_.size();
  return sorted_;
}

StringTail::RankedRows StringTail::take_sorted_ranks() const {
  RankedRows out;
  std::vector<uint32_t> rank_of_code;
  rank_codes(dictionary_, &out.code_of_rank, &rank_of_code);
  out.rows.resize(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i)
    out.rows[i] = {rank_of_code[rows_[i].code], rows_[i].entity};
  std::vector<KeyRow> scratch;
  sort_key_rows(out.rows, scratch);
  return out;
}

}  // namespace tavrin::column_store
