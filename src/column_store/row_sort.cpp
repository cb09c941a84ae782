/*
 * Sorts rows by key, then entity. Short inputs go to a comparison sort; longer ones get a
 * least-significant-digit radix sort whose stable passes swap between the rows and the scratch
 * buffer. Digits on which all rows agree get no pass.
 */
#include "column_store/row_sort.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tavrin::column_store {
namespace {

constexpr unsigned kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
// Rounded up: five digits cover 55 bits, and the sixth takes the top 9.
constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;  // 6
constexpr size_t kComparisonSortBelow = 256;

struct Pass {
  bool entity;     // a digit of the entity, else of the key
  unsigned shift;
};

// The digits of `field` that differ between rows, least significant first.
template <class Get>
void varying_digits(std::span<const KeyRow> rows, Get get, bool entity,
                    std::vector<Pass>* passes) {
  uint64_t all_or = 0;
  uint64_t all_and = ~uint64_t{0};
  for (const KeyRow& r : rows) {
    all_or |= get(r);
    all_and &= get(r);
  }
  // A bit is set where at least two rows differ: values 5 and 7 give 7 ^ 5 = 2, so only digit 0
  // needs a pass.
  const uint64_t varying = all_or ^ all_and;
  for (unsigned d = 0; d < kDigits; ++d) {
    const unsigned shift = d * kDigitBits;
    if ((varying >> shift) & (kBuckets - 1)) passes->push_back({entity, shift});
  }
}

}  // namespace

void sort_key_rows(std::vector<KeyRow>& rows, std::vector<KeyRow>& scratch) {
  const size_t n = rows.size();
  if (n < kComparisonSortBelow) {
    std::sort(rows.begin(), rows.end(), [](const KeyRow& a, const KeyRow& b) {
      return a.key != b.key ? a.key < b.key : a.entity < b.entity;
    });
    return;
  }
  bool entities_ascend = true;
  for (size_t i = 1; i < n && entities_ascend; ++i)
    entities_ascend = rows[i - 1].entity <= rows[i].entity;

  std::vector<Pass> passes;
  // Entity passes come before key passes, so the key decides and entity breaks ties. Rows already
  // ascending by entity skip them, as stable key passes keep that order.
  if (!entities_ascend)
    varying_digits(rows, [](const KeyRow& r) { return r.entity; }, true,
                   &passes);
  varying_digits(rows, [](const KeyRow& r) { return r.key; }, false, &passes);
  if (passes.empty()) return;

  scratch.resize(n);
  KeyRow* src = rows.data();
  KeyRow* dst = scratch.data();
  std::vector<size_t> start(kBuckets);
  for (const Pass& pass : passes) {
    std::fill(start.begin(), start.end(), 0);
    const unsigned shift = pass.shift;
    auto digit = [&](const KeyRow& r) {
      return ((pass.entity ? r.entity : r.key) >> shift) & (kBuckets - 1);
    };
    for (size_t i = 0; i < n; ++i) ++start[digit(src[i])];
    size_t sum = 0;
    // Turns counts into first output positions: 3, 0, 2 becomes 0, 3, 3.
    for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(start[b], sum);
    // Scanning forward keeps rows with equal digits in order, which the later passes rely on.
    for (size_t i = 0; i < n; ++i) dst[start[digit(src[i])]++] = src[i];
    std::swap(src, dst);
  }
  // After an odd number of passes the result lies in scratch.
  if (src != rows.data()) rows.swap(scratch);
}

}  // namespace tavrin::column_store
