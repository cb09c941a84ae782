// Sorting of column rows into their row order (value, then entity int): a
// stable least-significant-digit radix sort over an order-preserving
// unsigned key of the value (value_order.h; for texts a rank), taking only
// the digits that vary, and the entity digits only when the entities do not
// already ascend. Few rows take a comparison sort.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/large_allocator.h"

namespace tavrin::column_store {

template <class Row>
using RowVector = std::vector<Row, LargeAllocator<Row>>;

namespace row_sort_detail {

inline constexpr unsigned kDigitBits = 11;
inline constexpr size_t kBuckets = size_t{1} << kDigitBits;
inline constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
inline constexpr size_t kComparisonSortBelow = 256;

// One stable scatter of `src` into `dst` by the digit at `shift` of get().
template <class Row, class Get>
void scatter(const Row* src, Row* dst, size_t n, unsigned shift, Get get,
             std::vector<size_t>& start) {
  std::fill(start.begin(), start.end(), 0);
  for (size_t i = 0; i < n; ++i) ++start[(get(src[i]) >> shift) & (kBuckets - 1)];
  size_t sum = 0;
  for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(start[b], sum);
  for (size_t i = 0; i < n; ++i)
    dst[start[(get(src[i]) >> shift) & (kBuckets - 1)]++] = src[i];
}

template <class Row, class Get>
uint64_t varying_bits(std::span<const Row> rows, Get get) {
  uint64_t all_or = 0;
  uint64_t all_and = ~uint64_t{0};
  for (const Row& r : rows) {
    const uint64_t v = get(r);
    all_or |= v;
    all_and &= v;
  }
  return all_or ^ all_and;
}

}  // namespace row_sort_detail

// Sorts `rows` (each with a member `entity`) ascending by (key_of(row),
// entity). `scratch` is working room for rows.size() rows; the result is
// in `rows`.
template <class Row, class KeyOf>
void sort_rows(std::span<Row> rows, Row* scratch, KeyOf key_of) {
  using namespace row_sort_detail;
  const size_t n = rows.size();
  if (n < kComparisonSortBelow) {
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      const uint64_t ka = key_of(a), kb = key_of(b);
      return ka != kb ? ka < kb : a.entity < b.entity;
    });
    return;
  }
  auto entity_of = [](const Row& r) -> uint64_t { return r.entity; };
  bool entities_ascend = true;
  for (size_t i = 1; i < n && entities_ascend; ++i)
    entities_ascend = rows[i - 1].entity <= rows[i].entity;
  const uint64_t entity_bits =
      entities_ascend ? 0 : varying_bits<Row>(rows, entity_of);
  const uint64_t key_bits = varying_bits<Row>(rows, key_of);

  Row* src = rows.data();
  Row* dst = scratch;
  std::vector<size_t> start(kBuckets);
  auto passes = [&](uint64_t bits, auto get) {
    for (unsigned d = 0; d < kDigits; ++d) {
      const unsigned shift = d * kDigitBits;
      if (((bits >> shift) & (kBuckets - 1)) == 0) continue;
      scatter(src, dst, n, shift, get, start);
      std::swap(src, dst);
    }
  };
  passes(entity_bits, entity_of);
  passes(key_bits, key_of);
  if (src != rows.data()) std::copy(src, src + n, rows.data());
}

// The same with working room of its own.
template <class Row, class KeyOf>
void sort_rows(std::span<Row> rows, KeyOf key_of) {
  RowVector<Row> scratch(rows.size() < row_sort_detail::kComparisonSortBelow
                             ? 0
                             : rows.size());
  sort_rows(rows, scratch.data(), key_of);
}

}  // namespace tavrin::column_store
