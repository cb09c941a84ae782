/*
 * Builds, merges, writes, opens and searches immutable tables of sorted u64 keys with value lists.
 * A built table keeps its rows in memory, as u32 pairs and ints when everything fits and as wide
 * rows otherwise; an opened one reads a mapped or owned image in place. Building ends in
 * finish_build() and opening in open_image(), and both set the key range before indexing key
 * buckets. Writing takes two steps, plan_image() for the sizes and write_image() for the bytes. A
 * lookup runs key_range(), locate() and append_found(), which callers may interleave across tables
 * because each stage prefetches for the next.
 */
#include "graph/sstable_u64.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/prefetch.h"
#include "common/thread_pool.h"

namespace tavrin::graph {
namespace {

// Below these sizes a merge or a filter is not worth handing to the pool.
constexpr size_t kParallelMergeInts = size_t{1} << 17;
constexpr size_t kParallelFilterKeys = size_t{1} << 15;
// An image of this many rows or more is written in stretches of about
// kImageStretchRows rows (at most kMostImageStretches of them).
constexpr size_t kParallelImageRows = size_t{1} << 14;
constexpr size_t kImageStretchRows = 4096;
// With 16384 rows an image has 4 stretches. The cap is reached at 256 * 4096 = 1048576 rows,
// beyond which the stretches grow instead of multiplying.
constexpr size_t kMostImageStretches = 256;

}  // namespace

using durable::BloomFilter;
using durable::BloomFilterView;
using durable::BloomHashes;

// The filter sees a key as its 8 raw bytes. Building and looking up must hash alike, and stored
// filters keep the old positions, so another encoding here would make them deny keys they hold.
durable::BloomHashes key_hashes(uint64_t key) {
  char bytes[8];
  std::memcpy(bytes, &key, 8);  // little-endian host (checked in the format)
  return durable::bloom_hashes(std::string_view(bytes, 8));
}

// Milliseconds with a fraction: 12 s and 500000000 ns give 12500. Times before the epoch become 0,
// which lets new_sstable_id() convert the result to an unsigned integer.
double wall_clock_ms() {
  const WallTime now = Clock::system()->wall();
  const double ms = static_cast<double>(now.seconds) * 1000 +
                    static_cast<double>(now.nanoseconds) / 1e6;
  return ms < 0 ? 0 : ms;
}

// Ids join the time in milliseconds to a random number padded to seven digits, so 42 becomes
// 0000042. Each thread has its own generator, so no lock is needed.
std::string new_sstable_id() {
  thread_local std::mt19937 generator{std::random_device{}()};
  const double ms = wall_clock_ms();
  const uint64_t whole =
      ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
  const uint32_t r = static_cast<uint32_t>(generator()) % 10000000u;
  std::string digits = std::to_string(r);
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  return "sstable-u64-" + std::to_string(whole) + "-" + digits;
}

template <class V>
SSTableU64<V>::~SSTableU64() = default;

// The map's iteration order becomes the row order. It has to be ascending by key, because
// finish_build() takes the first and last rows as the key range and searches bisect the rows.
template <class V>
std::unique_ptr<SSTableU64<V>> SSTableU64<V>::build(const SourceMap& source,
                                                    uint32_t level) {
  FlatRows<V> rows;
  for (const auto& [key, values] : source) {
    rows.keys.push_back(key);
    rows.values.insert(rows.values.end(), values.begin(), values.end());
    rows.ends.push_back(rows.values.size());
  }
  return build_from_rows(std::move(rows), level);
}

// REQUIRES rows ascending by key. They are copied into the narrow form when all fits in u32, and
// the wide rows are then dropped on return; otherwise they are kept as they are.
template <class V>
std::unique_ptr<SSTableU64<V>> SSTableU64<V>::build_from_rows(FlatRows<V> rows,
                                                              uint32_t level) {
  std::unique_ptr<SSTableU64> t(new SSTableU64());
  // Wraps at 2^32, as the built form's counters do.
  t->value_count_ = static_cast<uint32_t>(rows.values.size());
  t->entry_count_ = static_cast<uint32_t>(rows.size());
  t->narrow_ = narrow_rows(rows);
  if (!t->narrow_) {
    // A wide table holds these vectors for its whole life, so spare capacity left from growth is
    // given back first.
    rows.keys.shrink_to_fit();
    rows.ends.shrink_to_fit();
    rows.values.shrink_to_fit();
    t->rows_ = std::move(rows);
  }
  t->finish_build(level);
  return t;
}

// The last step of both ways to build a table. The rows and entry_count_ must be in place already,
// since the bucket index reads both. Zero `parts` lets the key count decide how many filters are
// filled in parallel.
template <class V>
void SSTableU64<V>::finish_build(uint32_t level, size_t parts) {
  level_ = level;
  const size_t n = narrow_ ? narrow_->size() : rows_.size();
  const auto geometry = durable::bloom_geometry_for_keys(
      static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
  bloom_.emplace(geometry);
  // An empty table has no first or last row to take the range from; lookups reject it by
  // entry_count_ first.
  if (n != 0) {
    min_key_ = built_key(0);
    max_key_ = built_key(n - 1);
  }
  if (parts == 0) parts = n < kParallelFilterKeys ? 1 : pool_concurrency();
  // At most one part per key, and still one part when there are no keys.
  parts = std::max<size_t>(1, std::min(parts, n));
  if (parts == 1) {
    for (size_t i = 0; i < n; ++i) bloom_->add(key_hashes(built_key(i)));
    index_key_buckets();
  } else {
    // Each part's keys go into a filter of their own (part 0's is the
    // table's), united after; the buckets are indexed beside them.
    std::vector<std::optional<BloomFilter>> filters(parts);
    // One claim more than there are filter parts: the extra one builds the bucket index. The tasks
    // share only the finished rows and write to separate places, so they need no locks.
    parallel_claims(parts + 1, 1, [&](size_t, size_t lo, size_t hi) {
      for (size_t p = lo; p < hi; ++p) {
        if (p == parts) {
          index_key_buckets();
          continue;
        }
        BloomFilter& filter =
            p == 0 ? *bloom_ : filters[p].emplace(geometry);
        // Neighbouring parts share the same rounded boundary, so each key is added exactly once:
        // 10 keys in 3 parts give [0, 3), [3, 6) and [6, 10).
        for (size_t i = p * n / parts; i < (p + 1) * n / parts; ++i)
          filter.add(key_hashes(built_key(i)));
      }
    });
    // All the filters have one geometry, so a key sets the same bits in any of them and their
    // union equals a filter filled by one thread.
    for (size_t p = 1; p < parts; ++p) bloom_->add_bits_of(*filters[p]);
  }
  id_ = new_sstable_id();
  created_at_ = wall_clock_ms();
}

namespace {

// One value of a narrow list as a u64 whose order is the value's.
template <size_t kInts>
uint64_t packed_at(const uint32_t* ints, size_t i) {
  if constexpr (kInts == 2)
    return uint64_t{ints[2 * i]} << 32 | ints[2 * i + 1];
  else
    return ints[i];
}

}  // namespace

// Merges rows [from[i], to[i]) of each source into `out`. It writes to nothing else, so several
// calls with separate outputs can run at once. The ends it records count from the start of this
// `out`; merge_narrow() shifts them when it joins the parts.
template <class V>
void SSTableU64<V>::merge_narrow_rows(
    std::span<const SSTableU64* const> sources, std::span<const size_t> from,
    std::span<const size_t> to, NarrowRows* out) {
  // Each source's next key (kDone past its last; narrow keys are below it):
  // the next key out is their least, found by a scan (a level holds few
  // tables) rather than a heap, and its sources are taken in their order.
  constexpr uint64_t kDone = UINT64_MAX;
  std::vector<size_t> cursor(from.begin(), from.end());
  std::vector<uint64_t> next(sources.size(), kDone);
  for (size_t i = 0; i < sources.size(); ++i)
    if (cursor[i] < to[i]) next[i] = sources[i]->narrow_->key(cursor[i]);
  std::vector<uint64_t> packed;
  for (;;) {
    uint64_t key = kDone;
    // Narrow keys fit in 32 bits, so kDone is larger than any of them and a minimum of kDone means
    // that all the sources are used up.
    for (const uint64_t k : next) key = std::min(key, k);
    if (key == kDone) break;
    const size_t start = out->ints.size();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (next[i] != key) continue;
      const NarrowRows& rows = *sources[i]->narrow_;
      size_t& c = cursor[i];
      const uint32_t* begin = rows.ints.data() + rows.begin(c) * kIntsPerValue;
      const uint32_t* end = rows.ints.data() + rows.end(c) * kIntsPerValue;
      out->ints.insert(out->ints.end(), begin, end);
      // The cursor moves first and is then tested, so a source that reaches its limit reports
      // kDone and takes no further part.
      next[i] = ++c < to[i] ? rows.key(c) : kDone;
    }
    // Lists laid end to end that ascend without repeats (one built list
    // does) stay; otherwise the union is sorted and repeats dropped.
    const uint32_t* row = out->ints.data() + start;
    const size_t count = (out->ints.size() - start) / kIntsPerValue;
    bool ordered = true;
    // The comparison is strict, so a repeat counts as disorder too: [3, 7] followed by [7, 9]
    // fails at 7 < 7 and is rewritten as 3, 7, 9.
    for (size_t j = 1; ordered && j < count; ++j)
      ordered = packed_at<kIntsPerValue>(row, j - 1) <
                packed_at<kIntsPerValue>(row, j);
    if (!ordered) {
      packed.clear();
      for (size_t j = 0; j < count; ++j)
        packed.push_back(packed_at<kIntsPerValue>(row, j));
      std::sort(packed.begin(), packed.end());
      packed.erase(std::unique(packed.begin(), packed.end()), packed.end());
      // The union is no longer than the lists laid end to end, so this only shrinks the vector,
      // and the packed copy is written back over the same place.
      out->ints.resize(start + packed.size() * kIntsPerValue);
      uint32_t* at = out->ints.data() + start;
      for (size_t j = 0; j < packed.size(); ++j) {
        if constexpr (kIntsPerValue == 2) {
          at[2 * j] = static_cast<uint32_t>(packed[j] >> 32);
          at[2 * j + 1] = static_cast<uint32_t>(packed[j]);
        } else {
          at[j] = static_cast<uint32_t>(packed[j]);
        }
      }
    }
    // key_ends alternates a key with the end of its list. The end counts values, not ints: six
    // ints of pairs make an end of 3.
    out->key_ends.push_back(static_cast<uint32_t>(key));
    out->key_ends.push_back(
        static_cast<uint32_t>(out->ints.size() / kIntsPerValue));
  }
}

// Returns null when the sources cannot be merged in the narrow form, and the caller then merges
// through wide rows. Otherwise it cuts the key space into parts, merges each on its own and joins
// them in key order. Zero `parts` chooses by the amount of data.
template <class V>
std::unique_ptr<SSTableU64<V>> SSTableU64<V>::merge_narrow(
    std::span<const SSTableU64* const> sources, uint32_t level,
    size_t parts) {
  size_t entries = 0;
  size_t ints = 0;
  const NarrowRows* largest = nullptr;
  for (const SSTableU64* s : sources) {
    if (!s->is_built() || !s->narrow_) return nullptr;
    entries += s->narrow_->size();
    ints += s->narrow_->ints.size();
    if (largest == nullptr || s->narrow_->size() > largest->size())
      largest = &*s->narrow_;
  }
  // Checked on the total before repeats are dropped, which is the most the result can hold, so the
  // u32 ends written later cannot overflow.
  if (ints / kIntsPerValue > UINT32_MAX) return nullptr;
  if (parts == 0)
    parts = ints < kParallelMergeInts ? 1 : pool_concurrency();
  // Part p merges the keys in [cut[p], cut[p + 1]): cut at keys of the
  // largest source, which spread over the others' keys in most levels.
  std::vector<uint64_t> cut{0};
  for (size_t p = 1; largest != nullptr && p < parts; ++p) {
    const uint64_t key = largest->key(p * largest->size() / parts);
    // Only rising keys are kept, so no part is cut empty by a repeated key. A largest source with
    // keys 10, 20 to 80 and 4 parts gives cuts 0, 30, 50 and 70, and part 1 then takes keys 30 to
    // 49.
    if (key > cut.back()) cut.push_back(key);
  }
  const size_t pieces = cut.size();
  // Row r of source i belongs to part p when first[p][i] <= r <
  // first[p + 1][i].
  std::vector<std::vector<size_t>> first(pieces + 1);
  // Every source is cut at the same keys, so all the rows of one key fall in the same part.
  // Without that, its lists would end up in two rows and repeats between them would stay.
  for (size_t p = 0; p <= pieces; ++p) {
    for (const SSTableU64* s : sources) {
      const NarrowRows& rows = *s->narrow_;
      size_t lo = 0;
      size_t hi = rows.size();
      // The outer bounds are fixed instead of searched: part 0 starts at row 0, and the last bound
      // is the row count. `cut` has no element at `pieces`, so the search must not run there.
      if (p == 0) hi = 0;
      if (p == pieces) lo = hi;
      while (lo < hi) {  // the first row whose key is >= cut[p]
        const size_t mid = lo + (hi - lo) / 2;
        if (rows.key(mid) < cut[p]) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      first[p].push_back(lo);
    }
  }
  // Part 0 fills the table's own rows, reserved for every part; the others
  // fill their own and are appended after it.
  std::vector<NarrowRows> out(pieces);
  out[0].key_ends.reserve(2 * entries);
  out[0].ints.reserve(ints);
  auto merge_part = [&](size_t p) {
    // Part 0 was reserved above for the whole result, so the appends after the merge need not
    // reallocate it. The others reserve their input size, an upper limit on what they write.
    if (p != 0) {
      size_t part_entries = 0;
      size_t part_ints = 0;
      for (size_t i = 0; i < sources.size(); ++i) {
        const NarrowRows& rows = *sources[i]->narrow_;
        part_entries += first[p + 1][i] - first[p][i];
        part_ints += (rows.begin(first[p + 1][i]) - rows.begin(first[p][i])) *
                     kIntsPerValue;
      }
      out[p].key_ends.reserve(2 * part_entries);
      out[p].ints.reserve(part_ints);
    }
    merge_narrow_rows(sources, first[p], first[p + 1], &out[p]);
  };
  if (pieces == 1) {
    merge_part(0);
  } else {
    parallel_claims(pieces, 1, [&](size_t, size_t lo, size_t hi) {
      for (size_t p = lo; p < hi; ++p) merge_part(p);
    });
  }
  NarrowRows& rows = out[0];
  for (size_t p = 1; p < pieces; ++p) {
    // The part's ends count from its own first value, so they are raised by the values already
    // joined: after 5 values, ends 2 and 4 become 7 and 9. Parts are taken in cut order, which
    // keeps the keys ascending.
    const auto base = static_cast<uint32_t>(rows.ints.size() / kIntsPerValue);
    for (size_t j = 0; j < out[p].key_ends.size(); j += 2) {
      rows.key_ends.push_back(out[p].key_ends[j]);
      rows.key_ends.push_back(out[p].key_ends[j + 1] + base);
    }
    rows.ints.insert(rows.ints.end(), out[p].ints.begin(), out[p].ints.end());
    // Frees the part as soon as it is copied, to hold down the peak memory of a large merge.
    out[p] = NarrowRows();
  }
  std::unique_ptr<SSTableU64> t(new SSTableU64());
  // The counts are read before the rows are moved into the table; finish_build() needs them set.
  t->value_count_ = static_cast<uint32_t>(rows.ints.size() / kIntsPerValue);
  t->entry_count_ = static_cast<uint32_t>(rows.size());
  t->narrow_ = std::move(rows);
  // The part count is passed on, so a merge that was too small to split fills its filter on one
  // thread as well.
  t->finish_build(level, parts);
  return t;
}

// Splits the key range into equal power-of-two spans and records where each begins, so that
// key_range() can narrow a search to a few rows. For 1000 keys from 0 to 99999, want_bits is 7 and
// span_bits 17, so the shift is 10, there are 98 buckets, and key 5000 falls in bucket 4.
template <class V>
void SSTableU64<V>::index_key_buckets() {
  bucket_starts_.clear();
  const uint64_t n = entry_count_;
  // Without buckets key_range() hands out the whole table, which changes the speed of a search but
  // not its answer. An opened image can declare any counts and bounds, so these are tested before
  // use.
  if (n < 64 || n > UINT32_MAX || max_key_ < min_key_) return;
  const int want_bits = std::bit_width(n / 4) - 1;
  const int span_bits = std::bit_width(max_key_ - min_key_);
  bucket_shift_ =
      static_cast<uint32_t>(span_bits > want_bits ? span_bits - want_bits : 0);
  const uint64_t last = (max_key_ - min_key_) >> bucket_shift_;
  // Two ints per bucket, first row and first value, plus a closing bucket that lets the last one
  // find its end the same way as the others.
  bucket_starts_.resize(2 * static_cast<size_t>(last + 2));
  const bool narrow = narrow_.has_value();
  auto start_bucket = [&](uint64_t b, uint64_t i) {
    bucket_starts_[2 * b] = static_cast<uint32_t>(i);
    // Only the narrow form has value starts, which key_range() uses for prefetching. The closing
    // bucket has no row n to begin at, so it takes the end of the last row.
    bucket_starts_[2 * b + 1] =
        narrow ? static_cast<uint32_t>(i == n ? narrow_->end(n - 1)
                                              : narrow_->begin(i))
               : 0;
  };
  // Keys below or above the header's range (a damaged image) count in the
  // first or last bucket, so the starts never go down.
  uint64_t next = 0;
  // Each bucket up to the current key's that has no start yet begins at this row. With three keys
  // in buckets 0, 0 and 3, the starts are 0, 2, 2, 2 and then 3, so bucket 1 is the empty range
  // [2, 2).
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t key = key_at(i);
    const uint64_t b = key <= min_key_   ? 0
                       : key >= max_key_ ? last
                                         : (key - min_key_) >> bucket_shift_;
    while (next <= b) start_bucket(next++, i);
  }
  while (next <= last + 1) start_bucket(next++, n);
}

// Gives the rows as u32 ints, or nothing when a key, a value or an end would not fit.
template <class V>
std::optional<typename SSTableU64<V>::NarrowRows> SSTableU64<V>::narrow_rows(
    const FlatRows<V>& rows) {
  if (rows.values.size() > UINT32_MAX) return std::nullopt;
  // Keys ascend, so the last one is the largest. For the values an OR is enough: the result passes
  // UINT32_MAX exactly when some number in it has a bit above the low 32.
  uint64_t widest = rows.keys.empty() ? 0 : rows.keys.back();
  for (const V& v : rows.values) {
    if constexpr (kIntsPerValue == 2)
      widest |= v.verb | v.node;
    else
      widest |= v;
  }
  if (widest > UINT32_MAX) return std::nullopt;
  NarrowRows narrow;
  narrow.key_ends.reserve(2 * rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    narrow.key_ends.push_back(static_cast<uint32_t>(rows.keys[i]));
    narrow.key_ends.push_back(static_cast<uint32_t>(rows.ends[i]));
  }
  narrow.ints.reserve(rows.values.size() * kIntsPerValue);
  for (const V& v : rows.values) {
    if constexpr (kIntsPerValue == 2) {
      narrow.ints.push_back(static_cast<uint32_t>(v.verb));
      narrow.ints.push_back(static_cast<uint32_t>(v.node));
    } else {
      narrow.ints.push_back(static_cast<uint32_t>(v));
    }
  }
  return narrow;
}

// Appends after what `out` already holds, so a caller can gather lists from several tables in one
// vector.
template <class V>
void SSTableU64<V>::append_built_values(size_t index,
                                        std::vector<V>* out) const {
  if (!narrow_) {
    const std::span<const V> values = rows_.values_of(index);
    out->insert(out->end(), values.begin(), values.end());
    return;
  }
  const size_t begin = narrow_->begin(index);
  const size_t count = narrow_->end(index) - begin;
  const uint32_t* from = narrow_->ints.data() + begin * kIntsPerValue;
  // Appended without a resize: a compaction's merge fills one vector
  // reserved for every value, and zeroing it first costs a second pass
  // over fresh memory. Growth stays geometric for a caller's small vector.
  const size_t want = out->size() + count;
  // Reserving just `want` would reallocate on nearly every call: a full vector of 8 that takes one
  // more value goes to 16 here, not 9.
  if (want > out->capacity())
    out->reserve(std::max(want, 2 * out->capacity()));
  if constexpr (kIntsPerValue == 2) {
    for (size_t i = 0; i < count; ++i)
      out->push_back(VerbPair{from[2 * i], from[2 * i + 1]});
  } else {
    out->insert(out->end(), from, from + count);
  }
}

// Must agree to the byte with what put_built_list() writes for the same row: plan_image() places
// the lists by these sizes, and write_image() stops the program when they differ.
template <class V>
size_t SSTableU64<V>::built_list_size(size_t index) const {
  if (narrow_) {
    const size_t begin = narrow_->begin(index) * kIntsPerValue;
    return flat_value_list_size<kIntsPerValue>(std::span<const uint32_t>(
        narrow_->ints.data() + begin,
        narrow_->end(index) * kIntsPerValue - begin));
  }
  if constexpr (kIntsPerValue == 2)
    return value_list_size(rows_.values_of(index));
  else
    return flat_value_list_size<1>(rows_.values_of(index));
}

// Returns the position after the list, where the next one starts. It gets no limit to check
// against; the room comes from the sizes in the plan.
template <class V>
uint8_t* SSTableU64<V>::put_built_list(uint8_t* at, size_t index) const {
  if (narrow_) {
    const size_t begin = narrow_->begin(index) * kIntsPerValue;
    return put_flat_value_list<kIntsPerValue>(
        at, std::span<const uint32_t>(
                narrow_->ints.data() + begin,
                narrow_->end(index) * kIntsPerValue - begin));
  }
  if constexpr (kIntsPerValue == 2)
    return put_value_list(at, rows_.values_of(index));
  else
    return put_flat_value_list<1>(at, rows_.values_of(index));
}

// REQUIRES a built table, since it reads the in-memory rows and the filter made by finish_build().
// It encodes nothing: it sizes each list, refuses those over the format's u32 limits and adds the
// sizes up to tell where each stretch of rows begins in the values blob.
template <class V>
Result<typename SSTableU64<V>::ImagePlan> SSTableU64<V>::plan_image() const {
  const size_t n = narrow_ ? narrow_->size() : rows_.size();
  ImagePlan plan;
  // 20000 rows give 5 stretches of 4000 rows each.
  const size_t stretches =
      n < kParallelImageRows ? 1
                             : std::min<size_t>(kMostImageStretches,
                                                (n + kImageStretchRows - 1) /
                                                    kImageStretchRows);
  for (size_t s = 0; s <= stretches; ++s)
    plan.rows.push_back(s * n / stretches);
  // Each stretch's bytes, and the error of its first list that fails.
  std::vector<size_t> bytes(stretches, 0);
  // Each stretch reports into its own element, so the tasks share no state, and the error returned
  // below is that of the earliest row whichever task finished first.
  std::vector<Status> errors(stretches);
  auto size_stretch = [&](size_t s) {
    for (size_t i = plan.rows[s]; i < plan.rows[s + 1]; ++i) {
      const size_t count = narrow_ ? narrow_->end(i) - narrow_->begin(i)
                                   : rows_.values_of(i).size();
      if (count > UINT32_MAX) {
        errors[s] = Status::invalid_argument(
            "list of " + std::to_string(count) +
            " values exceeds the array 32 limit");
        return;
      }
      const size_t list = built_list_size(i);
      if (list > UINT32_MAX) {
        errors[s] = Status::invalid_argument(
            "list of " + std::to_string(list) +
            " bytes exceeds the u32 value_length");
        return;
      }
      bytes[s] += list;
    }
  };
  if (stretches == 1) {
    size_stretch(0);
  } else {
    parallel_for(0, stretches, 1, [&](size_t lo, size_t hi) {
      for (size_t s = lo; s < hi; ++s) size_stretch(s);
    });
  }
  size_t blob = 0;
  // A running sum turns sizes into offsets: stretches of 100, 40 and 60 bytes start at 0, 100 and
  // 140, and the closing 200 is the size of the blob.
  for (size_t s = 0; s < stretches; ++s) {
    if (!errors[s].is_ok())
      return errors[s].with_prefix(
          "SSTableU64 serialize: value encoding failed: ");
    plan.blob_at.push_back(blob);
    blob += bytes[s];
  }
  plan.blob_at.push_back(blob);
  plan.size = kBssuHeaderSize + ENTRY_INDEX_RECORD_SIZE * n + blob +
              bloom_->bits().size() + kBssuBloomTrailerSize;
  return plan;
}

// REQUIRES the plan made from this same table and an `out` of exactly plan.size bytes. The parts
// lie in the order header, index records, values blob, filter bits and filter trailer.
template <class V>
void SSTableU64<V>::write_image(uint32_t level, std::span<uint8_t> out,
                                const ImagePlan& plan) const {
  const size_t n = narrow_ ? narrow_->size() : rows_.size();
  const auto bits = bloom_->bits();
  uint8_t* const p = out.data();
  uint8_t* const index = p + kBssuHeaderSize;
  uint8_t* const blob = index + ENTRY_INDEX_RECORD_SIZE * n;
  const size_t blob_size = plan.blob_at.back();
  // Tested before the first byte is written, because everything after it writes by offset without
  // further limits.
  TAVRIN_CHECK(out.size() == plan.size &&
                   blob + blob_size + bits.size() + kBssuBloomTrailerSize ==
                       p + out.size(),
               "SSTableU64 write_image: the image differs from its plan");
  // The header and the filter first: the digest reads them with the rest.
  BssuHeader h;
  h.level = level;
  h.entry_count = n;
  h.value_count =
      narrow_ ? narrow_->ints.size() / kIntsPerValue : rows_.values.size();
  h.entry_index_offset = kBssuHeaderSize;
  h.entry_index_size = ENTRY_INDEX_RECORD_SIZE * n;
  h.values_blob_offset = static_cast<uint64_t>(blob - p);
  h.values_blob_size = blob_size;
  h.bloom_offset = static_cast<uint64_t>(blob - p) + blob_size;
  h.bloom_size = bits.size() + kBssuBloomTrailerSize;
  h.min_key = min_key_;
  h.max_key = max_key_;
  encode_bssu_header(h, out);
  uint8_t* const filter = blob + blob_size;
  std::memcpy(filter, bits.data(), bits.size());
  const uint32_t trailer[2] = {bloom_->num_bits(), bloom_->num_hashes()};
  std::memcpy(filter + bits.size(), trailer, sizeof trailer);

  // Each list goes straight to its place, its index record beside it.
  const size_t stretches = plan.rows.size() - 1;
  // A stretch touches only its own index records and its own piece of the blob, so stretches can
  // be written at the same time and in any order. Offsets in the records count from the start of
  // the blob.
  auto write_stretch = [&](size_t s) {
    uint8_t* at = blob + plan.blob_at[s];
    for (size_t i = plan.rows[s]; i < plan.rows[s + 1]; ++i) {
      uint8_t* const start = at;
      at = put_built_list(at, i);
      encode_bssu_index_record(
          {built_key(i), static_cast<uint64_t>(start - blob),
           static_cast<uint32_t>(at - start)},
          index + i * ENTRY_INDEX_RECORD_SIZE);
    }
    // The sizes plan_image() added up must be the ones written.
    TAVRIN_CHECK(at == blob + plan.blob_at[s + 1],
                 "SSTableU64 write_image: the lists' bytes differ from their "
                 "sizes");
  };
  Sha256Digest digest;
  // One stretch or one thread offers nothing to overlap, so the lists are written first and the
  // digest is taken over the finished image.
  if (stretches == 1 || pool_concurrency() < 2) {
    for (size_t s = 0; s < stretches; ++s) write_stretch(s);
    digest = bssu_body_digest(out);
  } else {
    // Two tasks take stretches in order; the digest's task hashes the
    // index records of each stretch as soon as it is written, and writes
    // the next untaken stretch itself while one it needs is not. A taken
    // stretch is being written by a running task, so the wait ends even
    // when both tasks run on one thread, one after the other.
    std::atomic<size_t> next{0};
    std::vector<std::atomic<bool>> written(stretches);
    auto write_next = [&] {
      // The counter only has to hand each stretch out once, so relaxed order is enough; the bytes
      // themselves are published through `written`. It may run past `stretches`, which means there
      // is nothing left to take.
      const size_t s = next.fetch_add(1, std::memory_order_relaxed);
      if (s >= stretches) return false;
      write_stretch(s);
      // Release here pairs with the acquire in the digest's loop, so a task that sees true also
      // sees the index records of that stretch.
      written[s].store(true, std::memory_order_release);
      return true;
    };
    parallel_claims(2, 1, [&](size_t, size_t lo, size_t hi) {
      for (size_t task = lo; task < hi; ++task) {
        if (task != 0) {
          while (write_next()) {
          }
          continue;
        }
        BssuBodyDigest d(out);
        for (size_t s = 0; s < stretches; ++s) {
          while (!written[s].load(std::memory_order_acquire))
            if (!write_next()) std::this_thread::yield();
          // The stretches are waited for in order, not as they finish, because the digest depends
          // on the order of its bytes.
          d.update(index + plan.rows[s] * ENTRY_INDEX_RECORD_SIZE,
                   (plan.rows[s + 1] - plan.rows[s]) *
                       ENTRY_INDEX_RECORD_SIZE);
        }
        // By now every stretch has been seen as written, so the blob is complete and goes in
        // together with the filter and its trailer.
        d.update(blob, static_cast<size_t>(p + out.size() - blob));
        digest = d.finish();
      }
    });
  }
  // Stored last, once the bytes it covers are final.
  std::memcpy(p + kBssuDigestOffset, digest.data(), digest.size());
}

template <class V>
Result<std::string> SSTableU64<V>::serialize(uint32_t level) const {
  auto plan = plan_image();
  if (!plan) return plan.error();
  std::string image(plan->size, '\0');
  write_image(level, {reinterpret_cast<uint8_t*>(image.data()), image.size()},
              *plan);
  return image;
}

// Takes a table whose image_ is already set and fills in the rest. The order matters: the layout
// is validated before the offsets in it are followed, and the digest is compared before the fields
// are used. Any failure drops the table along with the image it owns.
template <class V>
Result<std::unique_ptr<SSTableU64<V>>> SSTableU64<V>::open_image(
    std::unique_ptr<SSTableU64> t, std::string_view name) {
  const std::span<const uint8_t> image = t->image_;
  auto header = parse_bssu_header(image, image.size());
  if (!header) return header.error();
  const BssuHeader& h = *header;
  TAVRIN_RETURN_IF_ERROR(validate_bssu_layout(h, image.size(), name));
  const Sha256Digest stored = stored_bssu_digest(image);
  const Sha256Digest computed = bssu_body_digest(image);
  if (stored != computed)
    return Status::corruption(
        "SSTableU64 " + std::string(name) +
        " body checksum mismatch (corruption detected). Expected " +
        digest_list_text(stored) + ", computed " + digest_list_text(computed) +
        ". This file is unsafe to read — restore from a snapshot or rebuild "
        "from a recent flush.");
  t->header_ = h;
  t->level_ = h.level;
  t->entry_count_ = h.entry_count;
  t->value_count_ = h.value_count;
  t->min_key_ = h.min_key;
  t->max_key_ = h.max_key;
  t->index_ = image.data() + h.entry_index_offset;
  t->blob_ = image.data() + h.values_blob_offset;
  // An index record must point inside the values blob: a table that says
  // otherwise is damaged and is refused rather than read past its end.
  for (uint64_t i = 0; i < h.entry_count; ++i) {
    // Written as a subtraction because offset plus length could wrap. With a blob of 100 bytes,
    // offset 90 and length 20 are refused, as 20 is more than the 10 that remain. value_bytes()
    // relies on this check.
    const BssuIndexRecord r =
        decode_bssu_index_record(t->index_ + i * ENTRY_INDEX_RECORD_SIZE);
    if (r.value_offset > h.values_blob_size ||
        r.value_length > h.values_blob_size - r.value_offset)
      return Status::corruption(
          "SSTableU64 " + std::string(name) + " entry " + std::to_string(i) +
          " (key " + std::to_string(r.key) + ") points outside the " +
          std::to_string(h.values_blob_size) + "-byte values blob (offset " +
          std::to_string(r.value_offset) + ", length " +
          std::to_string(r.value_length) + ") — the table is damaged");
  }
  if (h.bloom_size >= kBssuBloomTrailerSize) {
    const uint8_t* bloom = image.data() + h.bloom_offset;
    const size_t bit_bytes = h.bloom_size - kBssuBloomTrailerSize;
    // The trailer can lie at any byte offset, so it is copied instead of read through a uint32_t
    // pointer.
    std::memcpy(&t->num_bits_, bloom + bit_bytes, 4);
    std::memcpy(&t->num_hashes_, bloom + bit_bytes + 4, 4);
    t->bloom_bits_ = {bloom, bit_bytes};
    if (t->num_bits_ != 0) {
      auto view = BloomFilterView::over(t->bloom_bits_, t->num_bits_,
                                        t->num_hashes_);
      // When no view can be made over these bits, may_contain() tests them one by one instead.
      if (view) t->bloom_view_ = *view;
    }
  }
  // Reads keys through index_ and uses the counts and key range, so it comes after all of them are
  // set.
  t->index_key_buckets();
  return t;
}

// Maps the file and leaves it mapped for the life of the table, which reads its keys and values
// from there. Each way to fail keeps its own message, so a caller can tell opening, mapping and a
// bad image apart.
template <class V>
Result<std::unique_ptr<SSTableU64<V>>> SSTableU64<V>::open_mmap(
    durable::FileSystem& fs, const std::string& path, std::string id) {
  auto open_error = [&](const std::string& why) {
    return Status::io_error("Failed to open SSTableU64 file " + path + ": " +
                            why);
  };
  auto info = fs.lstat(path);
  if (!info) return open_error(info.error().message());
  // A path that does not exist passes this test and gets its error from the open below.
  if (info->exists && !info->is_regular)
    return open_error("not a regular file (os error 22)");
  auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
  if (!file) return open_error(file.error().message());
  auto size = (*file)->size();
  if (!size)
    return Status::io_error("Failed to mmap SSTableU64 file " + path + ": " +
                            size.error().message());
  // Too short to hold a header: refused from the length alone, never mapped
  // (a map of 0 bytes fails, and a short file is a torn one to classify).
  if (*size < kBssuHeaderSize) {
    auto header = parse_bssu_header({}, *size);
    return header.error();
  }
  if (*size > static_cast<uint64_t>(INT64_MAX))
    return Status::io_error("Failed to mmap SSTableU64 file " + path +
                            ": memory map length overflows isize");
  auto region = (*file)->map(0, static_cast<size_t>(*size), false);
  if (!region)
    return Status::io_error("Failed to mmap SSTableU64 file " + path + ": " +
                            region.error().message());
  std::unique_ptr<SSTableU64> t(new SSTableU64());
  t->id_ = std::move(id);
  // The region moves into the table first and the view is taken from there, so image_ points at
  // memory the table itself owns.
  t->map_ = std::move(*region);
  t->image_ = {reinterpret_cast<const uint8_t*>(t->map_->data()),
               t->map_->size()};
  return open_image(std::move(t), path);
}

// Like open_mmap(), but over bytes the table takes over. `torn` may be null; otherwise it is set
// whether or not the open then succeeds.
template <class V>
Result<std::unique_ptr<SSTableU64<V>>> SSTableU64<V>::open_bytes(
    std::string id, std::vector<uint8_t> bytes, std::optional<TornClass>* torn) {
  // Has to come before the bytes are moved away. At most a header's worth is passed, along with
  // the full length.
  if (torn != nullptr)
    *torn = classify_torn_bssu(
        {bytes.data(), std::min<size_t>(bytes.size(), kBssuHeaderSize)},
        bytes.size());
  if (bytes.size() < kBssuHeaderSize) {
    auto header = parse_bssu_header({}, bytes.size());
    return header.error();
  }
  std::unique_ptr<SSTableU64> t(new SSTableU64());
  t->id_ = std::move(id);
  t->owned_ = std::move(bytes);
  t->image_ = t->owned_;
  return open_image(std::move(t), "<buffer>");
}

// False is final, while true only means that the key may be present. A built table asks its own
// filter, an opened one the view over its image.
template <class V>
bool SSTableU64<V>::may_contain(BloomHashes hashes) const {
  if (bloom_) return bloom_->view().may_contain(hashes);
  if (bloom_view_) return bloom_view_->may_contain(hashes);
  if (num_bits_ == 0) return true;  // no filter
  // Bits shorter than num_bits declares: a position past them is absent.
  for (uint32_t i = 0; i < num_hashes_; ++i) {
    // Hash i lands h2 further on than the one before: h1 = 10, h2 = 7 and 32 bits give positions
    // 10, 17 and 24. Position 17 is bit 1 of byte 2.
    const uint32_t p = (hashes.h1 + i * hashes.h2) % num_bits_;
    if (p / 8 >= bloom_bits_.size()) return false;
    if ((bloom_bits_[p / 8] & (1u << (p % 8))) == 0) return false;
  }
  return true;
}

// For opened tables only, as a built one has no index_. The span points into the image and lasts
// as long as the table.
template <class V>
std::span<const uint8_t> SSTableU64<V>::value_bytes(uint64_t index) const {
  const BssuIndexRecord r =
      decode_bssu_index_record(index_ + index * ENTRY_INDEX_RECORD_SIZE);
  return {blob_ + r.value_offset, r.value_length};  // bounds checked at open
}

// The key is the first 8 bytes of an index record. It is copied out because records need not be
// aligned for a u64.
template <class V>
uint64_t SSTableU64<V>::key_at(uint64_t index) const {
  if (is_built()) return built_key(index);
  uint64_t key;
  std::memcpy(&key, index_ + index * ENTRY_INDEX_RECORD_SIZE, 8);
  return key;
}

// The first row whose key is at least `key`, or entry_count_ when there is none. For keys 10, 20
// and 30, asking for 25 gives 2 and asking for 31 gives 3.
template <class V>
uint64_t SSTableU64<V>::lower_bound(uint64_t key) const {
  uint64_t lo = 0;
  uint64_t hi = entry_count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class V>
void SSTableU64<V>::values_at(uint64_t index, std::vector<V>* out) const {
  if (is_built()) {
    append_built_values(index, out);
    return;
  }
  decode_value_list(value_bytes(index), out);
}

// Cheapest test first: the key range costs two comparisons, the filter a few bit reads, and only
// keys that pass both pay for the search.
template <class V>
bool SSTableU64<V>::lookup(uint64_t key, BloomHashes hashes,
                           std::vector<V>* out) const {
  if (entry_count_ == 0 || key < min_key_ || key > max_key_) return false;
  if (!may_contain(hashes)) return false;
  return find(key, out);
}

// Searches without asking the filter. A missing key travels through the stages as kNotFound, which
// append_found() turns into false.
template <class V>
bool SSTableU64<V>::find(uint64_t key, std::vector<V>* out) const {
  return append_found(locate(key, key_range(key)), out);
}

// Serves prefetching only: the address differs between an opened image, narrow rows with a key at
// every second int, and wide rows.
template <class V>
const void* SSTableU64<V>::key_address(uint64_t index) const {
  if (!is_built()) return index_ + index * ENTRY_INDEX_RECORD_SIZE;
  return narrow_ ? static_cast<const void*>(&narrow_->key_ends[2 * index])
                 : static_cast<const void*>(&rows_.keys[index]);
}

// The range test also protects the subtraction, which would wrap for a key below min_key_ and
// index far outside the buckets.
template <class V>
void SSTableU64<V>::prefetch_bucket(uint64_t key) const {
  if (bucket_starts_.empty() || key < min_key_ || key > max_key_) return;
  prefetch_for_read(&bucket_starts_[2 * ((key - min_key_) >> bucket_shift_)]);
}

// Rows [lo, hi) that can hold the key. Outside the table's range the result is empty, and locate()
// then reports kNotFound without reading a key.
template <class V>
typename SSTableU64<V>::KeyRange SSTableU64<V>::key_range(uint64_t key) const {
  if (entry_count_ == 0 || key < min_key_ || key > max_key_) return {};
  KeyRange r{0, entry_count_};
  if (!bucket_starts_.empty()) {
    const uint64_t b = (key - min_key_) >> bucket_shift_;
    const uint32_t* bucket = &bucket_starts_[2 * b];
    // The next bucket's start is this one's end; the closing bucket makes that true for the last
    // one as well.
    r = {bucket[0], bucket[2]};
    // The bucket's values (narrow built form): the lines of their first 16
    // ints, which hold a few short lists whole.
    if (narrow_ && bucket[1] < bucket[3]) {
      const uint32_t* ints = narrow_->ints.data();
      const uint32_t* values = ints + size_t{bucket[1]} * kIntsPerValue;
      const uint32_t* end = ints + size_t{bucket[3]} * kIntsPerValue;
      prefetch_for_read(values);
      // 16 ints are 64 bytes and may straddle two cache lines, so the first and the last of them
      // are both asked for. The test above ensures that the bucket has at least one value, so the
      // last address lies inside it.
      prefetch_for_read(std::min(end, values + 16) - 1);
    }
  }
  // The same midpoint that locate() probes first; the two formulas have to stay alike for the hint
  // to help.
  if (r.lo < r.hi) prefetch_for_read(key_address(r.lo + (r.hi - r.lo) / 2));
  return r;
}

// Bisects the range given by key_range() and returns the row or kNotFound. On a hit it also
// prefetches what the next stage reads, which depends on how the table is stored.
template <class V>
uint64_t SSTableU64<V>::locate(uint64_t key, KeyRange range) const {
  uint64_t lo = range.lo;
  uint64_t hi = range.hi;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t k = key_at(mid);
    if (k == key) {
      // The values' start: the row end before it (built) or the record's
      // offset (opened).
      if (!is_built()) {
        prefetch_for_read(value_bytes(mid).data());
      } else if (narrow_) {
        // The row's bounds share the key's line (but for the begin of a
        // row whose key starts a line).
        if (mid != 0) prefetch_for_read(&narrow_->key_ends[2 * mid - 1]);
      } else {
        // A row begins where the previous one ends, so the end of row mid - 1 is the one needed;
        // row 0 has none before it.
        prefetch_for_read(&rows_.ends[mid == 0 ? 0 : mid - 1]);
      }
      return mid;
    }
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return kNotFound;
}

// The middle stage for built tables: it reads the row's start, which locate() prefetched, and asks
// for the values there. Skipping it changes only the timing.
template <class V>
void SSTableU64<V>::prefetch_values(uint64_t at) const {
  if (at == kNotFound || !is_built()) return;  // opened: locate() did
  if (narrow_) {
    const size_t begin = narrow_->begin(at);
    prefetch_for_read(narrow_->ints.data() + begin * kIntsPerValue);
  } else {
    prefetch_for_read(rows_.values.data() + rows_.begin_of(at));
  }
}

// True when the row was found, even if its list is empty, so get_into() also compares sizes. For
// an opened table the result is that of decoding the list.
template <class V>
bool SSTableU64<V>::append_found(uint64_t at, std::vector<V>* out) const {
  if (at == kNotFound) return false;
  if (is_built()) {
    values_at(at, out);
    return true;
  }
  return decode_value_list(value_bytes(at), out);
}

// The templates are defined in this source file, so only these two value types can be linked
// against.
template class SSTableU64<uint64_t>;
template class SSTableU64<VerbPair>;

// Replaces the file as a whole instead of writing in place, so that a later open_mmap() of the
// path does not meet a half-written image.
Status write_sstable_u64_file(durable::FileSystem& fs, const std::string& path,
                              std::span<const uint8_t> image) {
  return durable::replace_file_atomically(
      fs, path, std::as_bytes(image), ".tmp");
}

}  // namespace tavrin::graph
