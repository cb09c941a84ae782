#include "column_store/value_reads.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "column_store/scratch_words.h"
#include "column_store/segment/value_order.h"

namespace tavrin::column_store {
namespace {

// The set of `ids` (any order, repeats allowed). Ids that are dense below
// 2^26 are put in order through a flat bitset (a set bit per id, then one
// pass over the words) instead of a sort; the list then takes them in order.
codecs::PostingList id_set(std::vector<uint64_t>& ids) {
  codecs::PostingList out(IdSpace::kU64);
  uint64_t max = 0;
  for (uint64_t id : ids) max = std::max(max, id);
  const uint64_t words = max / 64 + 1;
  if (ids.size() >= 256 && max < (uint64_t{1} << 26) && words <= 2 * ids.size()) {
    ScratchWords bits(words);
    for (uint64_t id : ids) bits.data()[id >> 6] |= uint64_t{1} << (id & 63);
    ids.clear();
    for (uint64_t w = 0; w < words; ++w)
      for (uint64_t word = bits.data()[w]; word != 0; word &= word - 1)
        ids.push_back(w * 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
  }
  (void)out.add_many(ids);  // a U64 list never refuses
  return out;
}

template <class V>
constexpr uint8_t kValueType = std::is_same_v<V, int64_t>  ? 0
                               : std::is_same_v<V, double> ? 1
                                                           : 2;

// The first row of `segment` from `lo` on for which `pred` fails, where
// `pred` holds for a prefix of the rows and fails for the rest.
template <class V, class Pred>
uint64_t first_failing(const ColumnSegment& segment, uint64_t lo, Pred pred) {
  uint64_t hi = segment.row_count();
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (pred(segment.template value_at<V>(mid)))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The live entities of the field's segment rows from the first row not
// below `from` (in the kind's order) up to the first row that fails
// `within` (the upper test), appended to `ids`. In a segment whose values
// ascend in the read's kind, `within` holds for a prefix of those rows, so
// the end is found by a second search instead of testing every row.
template <class V, class Within>
void collect_segment_runs(const FieldColumns& f, V from, Within within,
                          std::vector<uint64_t>* ids) {
  const ScanContext context = f.scan_context();
  const auto segments = f.segments();
  for (size_t s = 0; s < segments.size(); ++s) {
    const ColumnSegment& segment = *segments[s];
    const uint64_t lo = first_failing<V>(
        segment, 0, [&](const V& v) { return value_less(v, from); });
    if (segment.values_ascending() && segment.value_type() == kValueType<V>) {
      const uint64_t hi = first_failing<V>(segment, lo, within);
      ids->reserve(ids->size() + (hi - lo));
      for (uint64_t row = lo; row < hi; ++row) {
        const uint64_t entity = segment.entity_id(row);
        if (!context.filters_rows() || context.segment_row_live(s, entity))
          ids->push_back(entity);
      }
      continue;
    }
    for (uint64_t row = lo; row < segment.row_count(); ++row) {
      if (!within(segment.template value_at<V>(row))) break;
      const uint64_t entity = segment.entity_id(row);
      if (context.segment_row_live(s, entity)) ids->push_back(entity);
    }
  }
}

// The live entities of the tail rows whose value passes `match`.
template <class Rows, class Match>
void collect_tail(const FieldColumns& f, const Rows& rows, Match match,
                  std::vector<uint64_t>* ids) {
  const ScanContext context = f.scan_context();
  for (const auto& row : rows)
    if (match(row) && context.tail_row_live(row.entity))
      ids->push_back(row.entity);
}

template <class V, class Tail>
codecs::PostingList read_fixed(const ColumnStore& store, std::string_view name,
                            const Tail* (FieldColumns::*tail_of)() const,
                            V from, V min, V max) {
  const FieldColumns* f = store.field(name);
  std::vector<uint64_t> ids;
  if (f == nullptr) return id_set(ids);
  // IEEE comparisons for floats: NaN is never within, -0 equals +0.
  collect_segment_runs(*f, from, [&](V v) { return v <= max; }, &ids);
  if (const Tail* tail = (f->*tail_of)())
    collect_tail(*f, tail->rows(),
                 [&](const TailRow<V>& r) { return min <= r.value && r.value <= max; },
                 &ids);
  return id_set(ids);
}

}  // namespace

codecs::PostingList range_numeric(const ColumnStore& store, std::string_view name,
                               int64_t min, int64_t max) {
  return read_fixed<int64_t, NumericTail>(store, name,
                                          &FieldColumns::numeric_tail, min,
                                          min, max);
}

codecs::PostingList range_float(const ColumnStore& store, std::string_view name,
                             double min, double max) {
  if (std::isnan(min) || std::isnan(max)) return codecs::PostingList(IdSpace::kU64);
  // A zero minimum is searched as -0, so that rows holding -0 are reached.
  const double from = min == 0 ? -0.0 : min;
  return read_fixed<double, FloatTail>(store, name, &FieldColumns::float_tail,
                                       from, min, max);
}

codecs::PostingList range_string(const ColumnStore& store, std::string_view name,
                              std::string_view min, std::string_view max) {
  const FieldColumns* f = store.field(name);
  std::vector<uint64_t> ids;
  if (f == nullptr) return id_set(ids);
  collect_segment_runs(*f, min, [&](std::string_view v) { return v <= max; },
                       &ids);
  if (const StringTail* tail = f->string_tail()) {
    // Decide each distinct text once, then match rows by code.
    const TextDictionary& dictionary = tail->dictionary();
    std::vector<bool> in_range(dictionary.size());
    for (uint32_t code = 0; code < dictionary.size(); ++code) {
      const std::string_view text = dictionary.text_of(code);
      in_range[code] = min <= text && text <= max;
    }
    collect_tail(*f, tail->rows(),
                 [&](const StringTail::Row& r) { return in_range[r.code]; },
                 &ids);
  }
  return id_set(ids);
}

codecs::PostingList filter_numeric(const ColumnStore& store,
                                std::string_view name, int64_t value) {
  return range_numeric(store, name, value, value);
}

codecs::PostingList filter_float(const ColumnStore& store, std::string_view name,
                              double value) {
  return range_float(store, name, value, value);
}

codecs::PostingList filter_string(const ColumnStore& store, std::string_view name,
                               std::string_view value) {
  const FieldColumns* f = store.field(name);
  std::vector<uint64_t> ids;
  if (f == nullptr) return id_set(ids);
  collect_segment_runs(*f, value,
                       [&](std::string_view v) { return v == value; }, &ids);
  if (const StringTail* tail = f->string_tail()) {
    const int64_t code = tail->dictionary().find(value);
    if (code >= 0 && tail->size() <= UINT32_MAX) {
      // The rows of that text, through the tail's index by text.
      const ScanContext context = f->scan_context();
      const auto rows = tail->rows();
      for (uint32_t pos : tail->rows_of_code(static_cast<uint32_t>(code)))
        if (context.tail_row_live(rows[pos].entity))
          ids.push_back(rows[pos].entity);
    } else if (code >= 0) {
      collect_tail(*f, tail->rows(),
                   [&](const StringTail::Row& r) { return r.code == code; },
                   &ids);
    }
  }
  return id_set(ids);
}

}  // namespace tavrin::column_store
