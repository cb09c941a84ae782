// The tail buffers of a field: rows (value, entity int) in arrival order,
// one buffer per value kind, before a flush drains them into a segment.
// Each keeps a sorted copy of its rows for the ordered reads, made on the
// first read and brought up to date by the next read after appends (new
// rows sorted and merged in) or rebuilt after a purge.
//
// Not thread-safe. Const members may fill the sorted copy: the store's
// owner runs one call at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "column_store/row_index.h"
#include "column_store/row_sort.h"
#include "column_store/text_dictionary.h"

namespace tavrin::column_store {

template <class V>
struct TailRow {
  V value;
  uint64_t entity;
};

// The rows of a tail in row order (value, then entity int).
template <class V>
using SortedTail = std::span<const TailRow<V>>;

// Entity int -> arrival positions of a tail's rows, for the reads of a few
// entities: built on first use, extended by the next use after appends,
// rebuilt after rows left or moved (a new version).
class TailRowIndex {
 public:
  // Null when the rows are too many to number in 32 bits.
  template <class Row>
  const RowIndex* get(std::span<const Row> rows, uint64_t version) const {
    if (rows.size() > RowIndex::kMaxPositions) return nullptr;
    if (!index_ || version_ != version) {
      index_ = std::make_unique<RowIndex>();
      covers_ = 0;
      version_ = version;
    }
    if (covers_ < rows.size()) {
      uint64_t max_entity = 0;
      for (size_t i = covers_; i < rows.size(); ++i)
        max_entity = std::max(max_entity, rows[i].entity);
      index_->prepare(max_entity, rows.size());
      for (size_t i = covers_; i < rows.size(); ++i)
        index_->add(rows[i].entity, static_cast<uint32_t>(i));
      covers_ = rows.size();
    }
    return index_.get();
  }

 private:
  mutable std::unique_ptr<RowIndex> index_;
  mutable size_t covers_ = 0;
  mutable uint64_t version_ = 0;
};

// Room for `more` rows beyond rows->size(), growing geometrically; once the
// rows reach a quarter of `hint` (the rows this tail's field drained last
// time) the next growth goes straight to the hint, so that a tail refilled
// to the same size grows in few steps of stable sizes (which the block
// cache of LargeAllocator hands back).
template <class Rows>
void grow_rows(Rows* rows, size_t more, size_t hint) {
  const size_t need = rows->size() + more;
  if (need <= rows->capacity()) return;
  size_t to = std::max(need, 2 * rows->capacity());
  if (to < hint && need >= hint / 4) to = hint;
  rows->reserve(to);
}

// Numeric (int64_t) and float (double) tails.
template <class V>
class FixedTail {
 public:
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::span<const TailRow<V>> rows() const { return rows_; }

  void push(V value, uint64_t entity) {
    grow_rows(&rows_, 1, hint_);
    rows_.push_back({value, entity});
  }
  // The rows the field's previous tail of this kind drained.
  void set_capacity_hint(size_t rows) { hint_ = rows; }
  // Appends `count` rows whose values and entity ints are read by the
  // callers of the batch write (8-byte little-endian elements).
  void append_raw(const uint8_t* values, const uint8_t* entities,
                  size_t count);
  // Removes every row of `entity`; the others keep their order.
  void purge(uint64_t entity);

  SortedTail<V> sorted() const;
  // Puts the rows themselves into row order (a flush about to drain them),
  // with `scratch` as working room for size() rows.
  void sort_in_place(TailRow<V>* scratch);
  // Entity int -> positions in rows(); null past 2^32 - 2 rows.
  const RowIndex* entity_rows() const {
    return index_.get(std::span<const TailRow<V>>(rows_), version_);
  }

 private:
  RowVector<TailRow<V>> rows_;
  size_t hint_ = 0;
  TailRowIndex index_;
  uint64_t version_ = 0;  // raised whenever rows leave or move

  mutable RowVector<TailRow<V>> sorted_;
  mutable size_t sorted_covers_ = 0;
  mutable uint64_t sorted_version_ = UINT64_MAX;
};

using NumericTail = FixedTail<int64_t>;
using FloatTail = FixedTail<double>;

// A string tail: rows keep a code of the tail's dictionary.
class StringTail {
 public:
  struct Row {
    uint32_t code;
    uint64_t entity;
  };

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::span<const Row> rows() const { return rows_; }
  const TextDictionary& dictionary() const { return dictionary_; }
  std::string_view text_of(const Row& row) const {
    return dictionary_.text_of(row.code);
  }

  void push(std::string_view text, uint64_t entity) {
    grow_rows(&rows_, 1, hint_);
    rows_.push_back({dictionary_.intern(text), entity});
  }
  // Room for `more` rows beyond the current ones.
  void reserve_more(size_t more) { grow_rows(&rows_, more, hint_); }
  void set_capacity_hint(size_t rows) { hint_ = rows; }
  void purge(uint64_t entity);

  // Texts view the dictionary and stay valid while the tail lives.
  SortedTail<std::string_view> sorted() const;
  // Puts the rows themselves into row order (a flush about to drain them).
  void sort_in_place();
  // Entity int -> positions in rows(); null past 2^32 - 2 rows.
  const RowIndex* entity_rows() const {
    return index_.get(std::span<const Row>(rows_), version_);
  }
  // The positions in rows() of the rows holding `code`, in arrival order:
  // from an index of the rows by code, made on first use and again after
  // the rows changed.
  std::span<const uint32_t> rows_of_code(uint32_t code) const;
  // The rank of each code among the dictionary's texts, ascending.
  std::vector<uint32_t> ranks() const;
  // Whether the rows' entity ints ascend in arrival order.
  bool entities_ascend() const;

 private:
  TextDictionary dictionary_;
  RowVector<Row> rows_;
  size_t hint_ = 0;
  TailRowIndex index_;
  uint64_t version_ = 0;

  mutable RowVector<TailRow<std::string_view>> sorted_;
  mutable size_t sorted_covers_ = 0;
  mutable uint64_t sorted_version_ = UINT64_MAX;
  // Rows by code: the positions of code c's rows are by_code_[start[c] ..
  // start[c + 1]).
  mutable std::vector<uint32_t> by_code_start_;
  mutable std::vector<uint32_t> by_code_;
  mutable size_t by_code_covers_ = 0;
  mutable uint64_t by_code_version_ = UINT64_MAX;
};

}  // namespace tavrin::column_store
