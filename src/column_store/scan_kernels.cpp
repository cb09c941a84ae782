#include "column_store/scan_kernels.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "column_store/flat_u64_map.h"
#include "column_store/scratch_words.h"
#include "column_store/segment/value_order.h"
#include "common/thread_pool.h"

namespace tavrin::column_store {
namespace {

// One input of the merge: a segment, or the tail (segment == nullptr).
template <class V>
struct Source {
  const ColumnSegment* segment;
  const TailRow<V>* tail;
  uint64_t rows;
  size_t number;  // the segment's index in the read's segment list
  uint64_t row;   // the row of this source's current entry
};

inline uint64_t key_of(int64_t v) { return numeric_order_key(v); }
inline uint64_t key_of(double v) { return float_order_key(v); }
inline uint64_t key_of(std::string_view) { return 0; }

// A source's current row. Numbers carry their order key, so that rows
// compare as two unsigned integers.
template <class V>
struct Entry {
  V value;
  uint64_t key;
  uint64_t entity;
  uint32_t source;
};

// Whether `a` comes before `b` in read order.
template <class V, bool kDescending>
inline bool before(const Entry<V>& a, const Entry<V>& b) {
  if constexpr (std::is_same_v<V, std::string_view>) {
    const int c = a.value.compare(b.value);
    if (c != 0) return kDescending ? c > 0 : c < 0;
  } else {
    if (a.key != b.key) return kDescending ? a.key > b.key : a.key < b.key;
  }
  return kDescending ? a.entity > b.entity : a.entity < b.entity;
}

// Up to this many sources the next row is chosen by comparing every
// source's current row; beyond, through a binary heap.
constexpr size_t kScannedSources = 8;

template <class V>
class Merge {
 public:
  Merge(std::span<const ColumnSegment* const> segments, SortedTail<V> tail,
        const ScanContext& context, const CandidateSet& candidates)
      : context_(context),
        candidates_(candidates),
        filters_(candidates.restricts() || context.filters_rows()) {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i]->row_count() == 0) continue;
      sources_.push_back({segments[i], nullptr, segments[i]->row_count(), i, 0});
      rows_ += segments[i]->row_count();
    }
    if (!tail.empty()) {
      sources_.push_back({nullptr, tail.data(), tail.size(), 0, 0});
      rows_ += tail.size();
    }
  }

  template <bool kDescending>
  TopK<V> run(uint64_t k) {
    TopK<V> out;
    if (k == 0) return out;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(k, rows_));
    out.entities.reserve(room);
    out.values.reserve(room);
    FlatU64Set emitted;  // sized once for the most the read can emit
    emitted.reserve(room);
    auto emit = [&](const Entry<V>& e) {
      if (!emitted.insert(e.entity)) return;
      out.entities.push_back(e.entity);
      out.values.push_back(e.value);
    };

    std::vector<Entry<V>> heads;
    heads.reserve(sources_.size());
    for (uint32_t s = 0; s < sources_.size(); ++s) {
      Source<V>& src = sources_[s];
      src.row = kDescending ? src.rows - 1 : 0;
      if (settle<kDescending>(src)) heads.push_back(entry(src, s));
    }
    if (heads.size() <= kScannedSources) {
      while (!heads.empty() && out.entities.size() < k) {
        size_t best = 0;
        for (size_t i = 1; i < heads.size(); ++i)
          if (before<V, kDescending>(heads[i], heads[best])) best = i;
        const Entry<V> top = heads[best];
        Source<V>& src = sources_[top.source];
        if (step<kDescending>(src) && settle<kDescending>(src)) {
          heads[best] = entry(src, top.source);
        } else {
          heads[best] = heads.back();
          heads.pop_back();
        }
        emit(top);
      }
      return out;
    }
    // Heap order: the top is the row that comes first.
    auto after = [](const Entry<V>& a, const Entry<V>& b) {
      return before<V, kDescending>(b, a);
    };
    std::make_heap(heads.begin(), heads.end(), after);
    while (!heads.empty() && out.entities.size() < k) {
      std::pop_heap(heads.begin(), heads.end(), after);
      const Entry<V> top = heads.back();
      heads.pop_back();
      Source<V>& src = sources_[top.source];
      if (step<kDescending>(src) && settle<kDescending>(src)) {
        heads.push_back(entry(src, top.source));
        std::push_heap(heads.begin(), heads.end(), after);
      }
      emit(top);
    }
    return out;
  }

 private:
  uint64_t entity_at(const Source<V>& src) const {
    return src.segment ? src.segment->entity_id(src.row) : src.tail[src.row].entity;
  }
  Entry<V> entry(const Source<V>& src, uint32_t s) const {
    const V value = src.segment ? src.segment->template value_at<V>(src.row)
                                : src.tail[src.row].value;
    return {value, key_of(value), entity_at(src), s};
  }
  bool live(const Source<V>& src, uint64_t entity) const {
    if (!candidates_.contains(entity)) return false;
    return src.segment ? context_.segment_row_live(src.number, entity)
                       : context_.tail_row_live(entity);
  }
  // Moves to the next row in read order; false past the last.
  template <bool kDescending>
  static bool step(Source<V>& src) {
    if constexpr (kDescending) {
      if (src.row == 0) return false;
      --src.row;
    } else {
      if (++src.row == src.rows) return false;
    }
    return true;
  }
  // Moves past rows that do not count (skipping them early changes no
  // output: a dead row is never emitted and never ends the read); false
  // when none is left.
  template <bool kDescending>
  bool settle(Source<V>& src) const {
    if (!filters_) return true;
    while (!live(src, entity_at(src)))
      if (!step<kDescending>(src)) return false;
    return true;
  }

  const ScanContext& context_;
  const CandidateSet& candidates_;
  const bool filters_;
  std::vector<Source<V>> sources_;
  uint64_t rows_ = 0;
};

template <class V>
TopK<V> scan_top_k(std::span<const ColumnSegment* const> segments,
                   SortedTail<V> tail, const ScanContext& context,
                   const CandidateSet& candidates, bool descending,
                   uint64_t k) {
  Merge<V> merge(segments, tail, context, candidates);
  return descending ? merge.template run<true>(k)
                    : merge.template run<false>(k);
}

// The largest flat candidate bitset: 8 MiB, the ints below 2^26.
constexpr uint64_t kMaxBitsetWords = uint64_t{1} << 20;

// Rows per chunk of a presence scan on the pool.
constexpr size_t kPresenceGrain = 1 << 16;

}  // namespace

CandidateSet::~CandidateSet() { give_back_scratch_words(std::move(words_)); }

CandidateSet CandidateSet::of_bitmap(const codecs::PortableView32& bitmap,
                                     uint64_t expected_probes) {
  CandidateSet set;
  set.form_ = Form::kView;
  set.view_ = &bitmap;
  // In nanoseconds, roughly: a test in place costs a search (~20), one in
  // a flat bitset almost nothing; making the bitset clears its words and
  // sets each member. Members spread over more than 2^26 ints stay in
  // place: their bitset would take more memory than the read is worth.
  const uint64_t words = bitmap.bitset_words();
  const uint64_t making = words + bitmap.cardinality() / 4;
  if (!bitmap.empty() && words <= kMaxBitsetWords &&
      expected_probes * 20 > 2 * making) {
    set.form_ = Form::kBitset;
    set.words_ = take_scratch_words(words);
    bitmap.fill_bitset(set.words_.data());
    set.bits_ = words * 64;
  }
  return set;
}

TopK<int64_t> scan_top_k_numeric(
    std::span<const ColumnSegment* const> segments, SortedTail<int64_t> tail,
    const ScanContext& context, const CandidateSet& candidates,
    bool descending, uint64_t k) {
  return scan_top_k(segments, tail, context, candidates, descending, k);
}

TopK<double> scan_top_k_float(std::span<const ColumnSegment* const> segments,
                              SortedTail<double> tail,
                              const ScanContext& context,
                              const CandidateSet& candidates, bool descending,
                              uint64_t k) {
  return scan_top_k(segments, tail, context, candidates, descending, k);
}

TopK<std::string_view> scan_top_k_string(
    std::span<const ColumnSegment* const> segments,
    SortedTail<std::string_view> tail, const ScanContext& context,
    const CandidateSet& candidates, bool descending, uint64_t k) {
  return scan_top_k(segments, tail, context, candidates, descending, k);
}

codecs::PostingList scan_presence(std::span<const ColumnSegment* const> segments,
                               std::span<const uint64_t> tail_entities,
                               const ScanContext& context,
                               const CandidateSet& candidates) {
  std::vector<uint64_t> present;
  for (size_t s = 0; s < segments.size(); ++s) {
    const ColumnSegment& segment = *segments[s];
    const size_t rows = static_cast<size_t>(segment.row_count());
    std::vector<std::vector<uint64_t>> parts(chunk_count(rows, kPresenceGrain));
    parallel_chunks(rows, kPresenceGrain, [&](size_t c, size_t b, size_t e) {
      std::vector<uint64_t>& part = parts[c];
      for (size_t row = b; row < e; ++row) {
        const uint64_t entity = segment.entity_id(row);
        if (candidates.contains(entity) && context.segment_row_live(s, entity))
          part.push_back(entity);
      }
    });
    for (const std::vector<uint64_t>& part : parts)
      present.insert(present.end(), part.begin(), part.end());
  }
  for (uint64_t entity : tail_entities)
    if (candidates.contains(entity) && context.tail_row_live(entity))
      present.push_back(entity);
  codecs::PostingList out(IdSpace::kU64);
  (void)out.add_many(present);  // a U64 list never refuses
  return out;
}

}  // namespace tavrin::column_store
