#include "column_store/distinct_values.h"

#include <algorithm>
#include <charconv>

#include "column_store/segment/value_order.h"
#include "codecs/js_number_text.h"

namespace tavrin::column_store {
namespace {

// The first row after `row` whose value differs from row's, in a segment
// whose values ascend. The search first looks `guess` rows ahead (the
// length of the run before: runs of one field tend to be alike), then
// gallops on or searches back, so a run of r equal values costs a few
// reads when the guess is near and about 2 log2 r when it is not.
template <class V>
uint64_t run_end(const ColumnSegment& s, uint64_t row, uint64_t guess) {
  const V value = s.value_at<V>(row);
  const uint64_t n = s.row_count();
  uint64_t good = row;  // known equal
  uint64_t step = std::max<uint64_t>(guess, 1);
  uint64_t probe = n - good > step ? good + step : n;
  while (probe < n && value_same(s.value_at<V>(probe), value)) {
    good = probe;
    step *= 2;
    probe = n - good > step ? good + step : n;
  }
  // The run ends in (good, probe]: the first unequal row.
  uint64_t lo = good + 1;
  uint64_t hi = probe;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (value_same(s.value_at<V>(mid), value))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

template <class V>
bool less(const V& a, const V& b) {
  return value_less(a, b);
}
template <class V>
bool same(const V& a, const V& b) {
  return value_same(a, b);
}

// Appends the value of each run of equal neighbouring rows of `s` (every
// distinct value of the segment at least once); true when they ascend.
template <class V>
bool segment_runs(const ColumnSegment& s, ColumnValueKind kind,
                  std::vector<V>* out) {
  const uint64_t n = s.row_count();
  const bool by_runs =
      s.values_ascending() && s.value_type() == static_cast<uint8_t>(kind);
  if (by_runs) {
    // The segment never changes: its runs are found once and kept.
    const std::vector<uint64_t>* starts =
        s.run_starts([](const ColumnSegment& seg) {
          std::vector<uint64_t> found;
          uint64_t run = 1;
          for (uint64_t row = 0; row < seg.row_count();) {
            found.push_back(row);
            const uint64_t end = run_end<V>(seg, row, run);
            run = end - row;
            row = end;
          }
          return found;
        });
    if (starts != nullptr) {
      for (uint64_t row : *starts) out->push_back(s.value_at<V>(row));
      return true;
    }
  }
  uint64_t run = 1;
  for (uint64_t row = 0; row < n;) {
    const V value = s.value_at<V>(row);
    out->push_back(value);
    if (by_runs) {
      const uint64_t end = run_end<V>(s, row, run);
      run = end - row;
      row = end;
    } else {
      ++row;
      while (row < n && value_same(s.value_at<V>(row), value)) ++row;
    }
  }
  return by_runs;
}

// The distinct values of `sorted_tail` (ascending) and of every segment of
// `f`, ascending: each source's values are merged into the result, which is
// kept free of repeats, so that few distinct values stay few.
template <class V>
std::vector<V> sorted_distinct(const FieldColumns& f, ColumnValueKind kind,
                               std::vector<V> values) {
  values.erase(std::unique(values.begin(), values.end(), same<V>),
               values.end());
  for (const ColumnSegment* s : f.segments()) {
    const size_t mid = values.size();
    if (!segment_runs<V>(*s, kind, &values))
      std::sort(values.begin() + mid, values.end(), less<V>);
    std::inplace_merge(values.begin(), values.begin() + mid, values.end(),
                       less<V>);
    values.erase(std::unique(values.begin(), values.end(), same<V>),
                 values.end());
  }
  return values;
}

template <class V, class Tail>
std::vector<V> tail_values(const Tail* tail) {
  std::vector<V> values;
  if (tail == nullptr) return values;
  const SortedTail<V> rows = tail->sorted();
  values.reserve(rows.size());
  for (const TailRow<V>& row : rows) values.push_back(row.value);
  return values;
}

}  // namespace

std::vector<std::string> distinct_values(const ColumnStore& store,
                                         std::string_view name) {
  std::vector<std::string> out;
  const FieldColumns* f = store.field(name);
  if (f == nullptr) return out;
  switch (f->read_kind()) {
    case ColumnValueKind::kString: {
      std::vector<std::string_view> texts;
      if (const StringTail* tail = f->string_tail()) {
        // Each code a row still uses, once.
        std::vector<bool> used(tail->dictionary().size());
        for (const StringTail::Row& row : tail->rows()) used[row.code] = true;
        for (uint32_t code = 0; code < used.size(); ++code)
          if (used[code]) texts.push_back(tail->dictionary().text_of(code));
        std::sort(texts.begin(), texts.end());
      }
      texts = sorted_distinct(*f, ColumnValueKind::kString, std::move(texts));
      out.assign(texts.begin(), texts.end());
      return out;
    }
    case ColumnValueKind::kFloat: {
      const std::vector<double> values = sorted_distinct(
          *f, ColumnValueKind::kFloat, tail_values<double>(f->float_tail()));
      out.reserve(values.size());
      for (double v : values) out.push_back(codecs::js_number_to_string(v));
      return out;
    }
    case ColumnValueKind::kNumeric:
      break;
  }
  const std::vector<int64_t> values = sorted_distinct(
      *f, ColumnValueKind::kNumeric, tail_values<int64_t>(f->numeric_tail()));
  out.reserve(values.size());
  for (int64_t v : values) {
    char buf[24];
    out.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  return out;
}

}  // namespace tavrin::column_store
