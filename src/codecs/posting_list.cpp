/*
 * Keeps a set of unsigned integers in CRoaring bitmaps. A 32-bit list is a single bitmap; a 64-bit
 * list is an ordered map from the high 32 bits of a value to a bitmap of its low 32 bits. The
 * variant rep_ holds one of the two, and operations on two lists refuse a mixed pair. Walking the
 * map in key order yields ascending values. PostingListUnion merges many lists through lazy ors
 * and a side list of runs, so its result is ready only once take() has repaired and joined them.
 */
#include "codecs/posting_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <roaring/containers/containers.h>
#include <memory>
#include <utility>

#include "codecs/roaring_map64.h"
#include "common/prefetch.h"

namespace tavrin::codecs {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kChunk = 256;  // values staged per roaring_bitmap_add_many

inline uint32_t high_half(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t low_half(uint64_t v) { return static_cast<uint32_t>(v); }

// Adds `values` (all sharing the bitmap) in chunks of narrowed values.
void add_narrowed(roaring_bitmap_t* bitmap, const uint64_t* values, size_t n) {
  // Narrowing drops the high half, so the caller must pass values that share one. The fixed buffer
  // keeps the extra memory constant whatever n is.
  uint32_t staged[kChunk];
  while (n > 0) {
    const size_t take = std::min(n, kChunk);
    for (size_t i = 0; i < take; ++i) staged[i] = low_half(values[i]);
    roaring_bitmap_add_many(bitmap, take, staged);
    values += take;
    n -= take;
  }
}

// `in` sorted ascending, narrowed to T (every value must fit). LSD radix
// over 11-bit digits, as many passes as the widest value needs (three for
// 32-bit values); the digit counts of all passes come from one read of `in`.
// REQUIRES: `in` is not sorted (so some value is not 0).
template <class T>
std::unique_ptr<T[]> radix_sorted(std::span<const uint64_t> in) {
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  // Rounded up: 74 / 11 gives 6 passes, enough for all 64 bits.
  constexpr unsigned kMaxPasses = (64 + kBits - 1) / kBits;
  const size_t n = in.size();
  // The or of all values has the same top bit as the largest, so it tells how many digits matter.
  // If the largest is 5000, shifting by 11 leaves bits and shifting by 22 leaves none: two passes.
  uint64_t all_bits = 0;
  for (uint64_t v : in) all_bits |= v;
  unsigned passes = 0;
  while (passes < kMaxPasses && (all_bits >> (passes * kBits)) != 0) ++passes;

  // One table of counts per pass, laid end to end. Passes reorder the values without changing
  // them, so counts taken up front stay right for later passes.
  std::vector<size_t> start(size_t{passes} * kBuckets, 0);
  for (uint64_t v : in) {
    for (unsigned p = 0; p < passes; ++p) {
      ++start[p * kBuckets + ((v >> (p * kBits)) & (kBuckets - 1))];
    }
  }
  std::unique_ptr<T[]> out(new T[n]);  // left uninitialised: fully written
  // A single pass goes straight from the input to the result and needs no second array.
  std::unique_ptr<T[]> scratch(passes > 1 ? new T[n] : nullptr);
  // Passes alternate between the two arrays so that the last lands in `out`.
  T* dst = passes % 2 == 1 ? out.get() : scratch.get();
  // The first pass reads the 64-bit input instead; src is set once that pass has written narrowed
  // values.
  const T* src = nullptr;
  for (unsigned p = 0; p < passes; ++p) {
    size_t* bucket = &start[p * kBuckets];
    size_t sum = 0;
    // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2, and sum ends at 5.
    for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(bucket[b], sum);
    const unsigned shift = p * kBits;
    if (p == 0) {
      for (uint64_t v : in) {
        // Values with equal digits keep their reading order. The sort depends on this: each later
        // pass must preserve the order that the lower digits established.
        dst[bucket[(v >> shift) & (kBuckets - 1)]++] = static_cast<T>(v);
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const T v = src[i];
        dst[bucket[(uint64_t{v} >> shift) & (kBuckets - 1)]++] = v;
      }
    }
    // The array just written becomes the next source. Two passes go input, scratch, out; three go
    // input, out, scratch, out.
    src = dst;
    dst = dst == out.get() ? scratch.get() : out.get();
  }
  return out;
}

// Appends the values of `bitmap`, each or-ed with `high`.
void append_values(const roaring_bitmap_t* bitmap, uint64_t high,
                   std::vector<uint64_t>* out) {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(bitmap, &it);
  uint32_t staged[kChunk];
  for (;;) {
    const uint32_t got = roaring_read_uint32_iterator(&it, staged, kChunk);
    for (uint32_t i = 0; i < got; ++i) out->push_back(high | staged[i]);
    // A short read means the bitmap is spent. A bitmap of exactly 256 values takes a second read,
    // which returns 0.
    if (got < kChunk) break;
  }
}

}  // namespace

std::string PostingListError::debug_string() const {
  const std::string args[] = {arg(0), arg(1), arg(2)};
  return format_error_text(kind() == Kind::kOverflowU32
                               ? "OverflowU32({0})"
                               : "VariantMismatch { op: \"{0}\", lhs: {1}, "
                                 "rhs: {2} }",
                           args);
}

// A U32 list keeps the form rep_ starts in; U64 switches to a map without buckets, which are added
// as values arrive.
PostingList::PostingList(IdSpace space) {
  if (space == IdSpace::kU64) rep_.emplace<Buckets>();
}

// Copies whichever form is held, so even an empty copy keeps its id space.
PostingList PostingList::copy() const {
  if (const auto* b = std::get_if<Roaring>(&rep_))
    return PostingList(Roaring(*b));
  return PostingList(Buckets(std::get<Buckets>(rep_)));
}

PostingListStatus PostingList::add(uint64_t value) {
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    // Checked before narrowing, which would otherwise store 4294967296 as 0.
    if (value > kU32Max) return PostingListError::overflow_u32(value);
    roaring_bitmap_add(&b->roaring, low_half(value));
    return {};
  }
  // Indexing the map creates the bucket when this high half is new.
  std::get<Buckets>(rep_)[high_half(value)].add(low_half(value));
  return {};
}

// Returns true when the value was not yet in the set. There is no range check as in add(): a
// 32-bit list narrows the value, so the caller must keep it within 4294967295.
bool PostingList::add_if_absent(uint64_t value) {
  if (auto* b = std::get_if<Roaring>(&rep_))
    return roaring_bitmap_add_checked(&b->roaring, low_half(value));
  return roaring_bitmap_add_checked(
      &std::get<Buckets>(rep_)[high_half(value)].roaring, low_half(value));
}

PostingListStatus PostingList::add_many(std::span<const uint64_t> values) {
  if (std::holds_alternative<Roaring>(rep_)) {
    // The whole input is checked before anything is added, so a refused call leaves the list
    // unchanged and reports the first oversized value in input order.
    for (uint64_t v : values) {
      if (v > kU32Max) return PostingListError::overflow_u32(v);
    }
  }
  // Bitmaps take ascending values fastest (appends to the last container);
  // unordered values would cost an insertion in the middle each.
  if (!std::is_sorted(values.begin(), values.end())) {
    if (auto* b = std::get_if<Roaring>(&rep_)) {
      // The check above has shown that each value fits 32 bits, so the sort can narrow without
      // loss.
      const auto sorted = radix_sorted<uint32_t>(values);
      roaring_bitmap_add_many(&b->roaring, values.size(), sorted.get());
      return {};
    }
    const auto sorted = radix_sorted<uint64_t>(values);
    // Recurses once: the sorted copy passes the order test and takes the path below.
    return add_many(std::span<const uint64_t>(sorted.get(), values.size()));
  }
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    add_narrowed(&b->roaring, values.data(), values.size());
    return {};
  }
  // Runs of values sharing a high half go to their bitmap in one step.
  Buckets& buckets = std::get<Buckets>(rep_);
  // Keys ascend with the sorted values, so the bucket last used is a good hint for where the next
  // one belongs.
  auto hint = buckets.begin();
  size_t i = 0;
  // For 5, 2^32 + 1 and 2^32 + 7 this makes two steps: one value for key 0, then two for key 1.
  while (i < values.size()) {
    const uint32_t high = high_half(values[i]);
    size_t j = i + 1;
    while (j < values.size() && high_half(values[j]) == high) ++j;
    // Finds the bucket of this key or creates an empty one; either way hint then points at it.
    hint = buckets.try_emplace(hint, high);
    add_narrowed(&hint->second.roaring, values.data() + i, j - i);
    i = j;
  }
  return {};
}

// Adds begin up to but not including end; an empty or reversed range adds nothing and succeeds.
PostingListStatus PostingList::add_range(uint64_t begin, uint64_t end) {
  if (end <= begin) return {};
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    // Tests the last value rather than end, so a range may end at 2^32 and still fit a 32-bit
    // list.
    if (end - 1 > kU32Max) return PostingListError::overflow_u32(end - 1);
    roaring_bitmap_add_range_closed(&b->roaring, static_cast<uint32_t>(begin),
                                    static_cast<uint32_t>(end - 1));
    return {};
  }
  // One closed range per high half the range touches.
  Buckets& buckets = std::get<Buckets>(rep_);
  const uint64_t last = end - 1;
  // From 4294967294 to 4294967299, exclusive, key 0 gets 4294967294 to 4294967295 and key 1 gets 0
  // to 2. The counter has 64 bits and the exit test sits at the bottom, so the highest key,
  // 4294967295, is handled without wrapping.
  for (uint64_t high = high_half(begin);; ++high) {
    const uint32_t from = high == high_half(begin) ? low_half(begin) : 0;
    const uint32_t to = high == high_half(last) ? low_half(last) : kU32Max;
    Roaring& bitmap = buckets[static_cast<uint32_t>(high)];
    roaring_bitmap_add_range_closed(&bitmap.roaring, from, to);
    if (high == high_half(last)) break;
  }
  return {};
}

void PostingList::remove(uint64_t value) {
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    if (value <= kU32Max) roaring_bitmap_remove(&b->roaring, low_half(value));
    return;
  }
  // Removing a bucket's last value leaves an empty bitmap in the map. Code that walks the buckets
  // must therefore not take a key as proof of a value.
  Buckets& buckets = std::get<Buckets>(rep_);
  auto it = buckets.find(high_half(value));
  if (it != buckets.end())
    roaring_bitmap_remove(&it->second.roaring, low_half(value));
}

bool PostingList::contains(uint64_t value) const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    // The range test must come first: narrowed, 4294967297 would be looked up as 1.
    return value <= kU32Max &&
           roaring_bitmap_contains(&b->roaring, low_half(value));
  }
  const Buckets& buckets = std::get<Buckets>(rep_);
  auto it = buckets.find(high_half(value));
  return it != buckets.end() &&
         roaring_bitmap_contains(&it->second.roaring, low_half(value));
}

uint64_t PostingList::len() const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    return roaring_bitmap_get_cardinality(&b->roaring);
  }
  uint64_t total = 0;
  for (const auto& [key, bitmap] : std::get<Buckets>(rep_)) {
    total += roaring_bitmap_get_cardinality(&bitmap.roaring);
  }
  return total;
}

bool PostingList::is_empty() const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    return roaring_bitmap_is_empty(&b->roaring);
  }
  // The map's size would not do here, since buckets can hold emptied bitmaps.
  for (const auto& [key, bitmap] : std::get<Buckets>(rep_)) {
    if (!roaring_bitmap_is_empty(&bitmap.roaring)) return false;
  }
  return true;
}

// Returns the first and last value, both inclusive, when the set is one unbroken run; nullopt for
// an empty set or one with gaps.
std::optional<std::pair<uint64_t, uint64_t>> PostingList::as_run() const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    const roaring_bitmap_t* r = &b->roaring;
    if (roaring_bitmap_is_empty(r)) return std::nullopt;
    // Held in 64 bits so that a full bitmap gives a length of 4294967296 instead of wrapping to 0.
    const uint64_t first = roaring_bitmap_minimum(r);
    const uint64_t last = roaring_bitmap_maximum(r);
    // Distinct values fill their span exactly when the count equals its length: 3, 4, 5 gives 3
    // for 3, while 3, 5 gives 2 for 3.
    if (roaring_bitmap_get_cardinality(r) != last - first + 1)
      return std::nullopt;
    return std::pair{first, last};
  }
  std::optional<uint64_t> first;
  uint64_t last = 0, count = 0;
  // Keys ascend, so the first bitmap with values gives the minimum and the last one the maximum.
  // Testing the total count lets a run cross buckets, as 4294967295 and 4294967296 do.
  for (const auto& [key, bitmap] : std::get<Buckets>(rep_)) {
    if (roaring_bitmap_is_empty(&bitmap.roaring)) continue;
    const uint64_t high = uint64_t{key} << 32;
    if (!first) first = high | roaring_bitmap_minimum(&bitmap.roaring);
    last = high | roaring_bitmap_maximum(&bitmap.roaring);
    count += roaring_bitmap_get_cardinality(&bitmap.roaring);
  }
  // A run over the whole 64-bit range cannot be counted; it is no run here.
  if (!first || last - *first + 1 != count || count == 0) return std::nullopt;
  return std::pair{*first, last};
}

std::optional<uint64_t> PostingList::max() const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    if (roaring_bitmap_is_empty(&b->roaring)) return std::nullopt;
    return roaring_bitmap_maximum(&b->roaring);
  }
  // Searches from the highest key down, passing over emptied bitmaps.
  const auto& buckets = std::get<Buckets>(rep_);
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it)
    if (!roaring_bitmap_is_empty(&it->second.roaring))
      return uint64_t{it->first} << 32 |
             roaring_bitmap_maximum(&it->second.roaring);
  return std::nullopt;
}

// Compares the forms held, not the contents, so two empty lists of different id spaces are refused
// as well. `op` names the operation in the error.
PostingListStatus PostingList::check_same_variant(
    const char* op, const PostingList& other) const {
  if (rep_.index() != other.rep_.index()) {
    return PostingListError::variant_mismatch(op, id_space(), other.id_space());
  }
  return {};
}

PostingListStatus PostingList::union_assign(const PostingList& other) {
  PostingListStatus st = check_same_variant("union_assign", other);
  // A set united with itself is unchanged, so the in-place merge below does not see the same list
  // twice.
  if (!st.is_ok() || &other == this) return st;
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    roaring_bitmap_or_inplace(&b->roaring,
                              &std::get<Roaring>(other.rep_).roaring);
    return st;
  }
  Buckets& mine = std::get<Buckets>(rep_);
  // Both maps are ordered by key, so one forward walk over each pairs up the buckets.
  auto it = mine.begin();
  for (const auto& [key, bitmap] : std::get<Buckets>(other.rep_)) {
    while (it != mine.end() && it->first < key) ++it;
    if (it != mine.end() && it->first == key) {
      roaring_bitmap_or_inplace(&it->second.roaring, &bitmap.roaring);
    } else {
      // A key missing here receives a copy of the other list's bitmap; `other` is left as it was.
      it = mine.emplace_hint(it, key, bitmap);
    }
  }
  return st;
}

// Takes a list in one of two ways. A single run of at least eight values (last - first >= 7) is
// just noted in runs_; anything else is or-ed lazily into list_. Lazy ors leave the bitmaps'
// bookkeeping unfinished, so list_ must not be read as a set before take() repairs it.
PostingListStatus PostingListUnion::add(const PostingList& list) {
  PostingListStatus st = list_.check_same_variant("union_assign", list);
  if (!st.is_ok()) return st;
  // A short run costs no more to merge than to add as a range.
  if (const auto run = list.as_run(); run && run->second - run->first >= 7) {
    // Joined with the last run when they touch or overlap (keys read in
    // order give runs in order); otherwise a new run.
    if (!runs_.empty() && run->first >= runs_.back().first &&
        (run->first <= runs_.back().second ||
         run->first - runs_.back().second == 1)) {
      // 10..20 followed by 21..40 becomes 10..40. The max matters when the new run lies inside the
      // old one: 10..40 followed by 15..22 stays 10..40.
      runs_.back().second = std::max(runs_.back().second, run->second);
    } else {
      // A run that starts before the last one also lands here, so runs_ may overlap or be out of
      // order. That is harmless, because take() adds them to a set.
      runs_.push_back(*run);
    }
    return st;
  }
  if (auto* b = std::get_if<Roaring>(&list_.rep_)) {
    roaring_bitmap_lazy_or_inplace(&b->roaring,
                                   &std::get<Roaring>(list.rep_).roaring,
                                   /*bitsetconversion=*/true);
    return st;
  }
  PostingList::Buckets& mine = std::get<PostingList::Buckets>(list_.rep_);
  auto it = mine.begin();
  for (const auto& [key, bitmap] : std::get<PostingList::Buckets>(list.rep_)) {
    while (it != mine.end() && it->first < key) ++it;
    if (it == mine.end() || it->first != key)
      it = mine.emplace_hint(it, key, Roaring());
    // A key new to the union was given an empty bitmap just above, so each bucket goes through the
    // same lazy or and the same repair later.
    roaring_bitmap_lazy_or_inplace(&it->second.roaring, &bitmap.roaring,
                                   /*bitsetconversion=*/true);
  }
  return st;
}

PostingListStatus PostingListUnion::add_all(
    std::span<const PostingList* const> lists) {
  // Three passes of hints, each reading only what the pass before loaded:
  // the bitmaps, their container tables, then the first container and, for
  // an array container, its values.
  auto bitmap = [](const PostingList* l) -> const roaring_bitmap_t* {
    // A 64-bit list yields null here and gets no hints; the last loop still adds it.
    const auto* b = std::get_if<Roaring>(&l->rep_);
    return b == nullptr ? nullptr : &b->roaring;
  };
  for (const PostingList* l : lists)
    if (const roaring_bitmap_t* r = bitmap(l)) prefetch_for_read(r);
  for (const PostingList* l : lists) {
    const roaring_bitmap_t* r = bitmap(l);
    // An empty bitmap has no first container for the next pass to read.
    if (r == nullptr || r->high_low_container.size == 0) continue;
    prefetch_for_read(r->high_low_container.containers);
    prefetch_for_read(r->high_low_container.keys);
    prefetch_for_read(r->high_low_container.typecodes);
  }
  for (const PostingList* l : lists) {
    const roaring_bitmap_t* r = bitmap(l);
    if (r == nullptr || r->high_low_container.size == 0) continue;
    const void* c = r->high_low_container.containers[0];
    prefetch_for_read(c);
    // The cast holds for this type code alone; other container types have a different layout.
    if (r->high_low_container.typecodes[0] == ARRAY_CONTAINER_TYPE_CODE)
      prefetch_for_read(
          static_cast<const array_container_t*>(c)->array);
  }
  for (const PostingList* l : lists) {
    // Stops at the first list of another id space; the lists before it are already merged.
    PostingListStatus st = add(*l);
    if (!st.is_ok()) return st;
  }
  return {};
}

// Completes the union and hands it over, leaving an empty list of the same id space, so the object
// can start another union. Each run is added as a half-open range plus its last value, because
// last + 1 would wrap to 0 for the largest 64-bit value.
PostingList PostingListUnion::take() {
  if (auto* b = std::get_if<Roaring>(&list_.rep_)) {
    // Must come before the runs are added: ordinary additions rely on the bookkeeping that the
    // lazy ors put off.
    roaring_bitmap_repair_after_lazy(&b->roaring);
  } else {
    for (auto& [key, bitmap] : std::get<PostingList::Buckets>(list_.rep_))
      roaring_bitmap_repair_after_lazy(&bitmap.roaring);
  }
  // Runs come from lists of this id space, so they fit it.
  for (const auto& [first, last] : runs_) {
    (void)list_.add_range(first, last);  // [first, last), then last itself
    (void)list_.add(last);
  }
  runs_.clear();
  PostingList out(list_.id_space());
  std::swap(out, list_);
  return out;
}

PostingListStatus PostingList::intersect_assign(const PostingList& other) {
  PostingListStatus st = check_same_variant("intersect_assign", other);
  if (!st.is_ok() || &other == this) return st;
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    roaring_bitmap_and_inplace(&b->roaring,
                               &std::get<Roaring>(other.rep_).roaring);
    return st;
  }
  Buckets& mine = std::get<Buckets>(rep_);
  // With keys 0, 2, 5 here and 2, 7 there, buckets 0 and 5 are erased and 2 is intersected. A
  // shared bucket stays even if its intersection is empty.
  const Buckets& theirs = std::get<Buckets>(other.rep_);
  auto them = theirs.begin();
  for (auto it = mine.begin(); it != mine.end();) {
    while (them != theirs.end() && them->first < it->first) ++them;
    if (them != theirs.end() && them->first == it->first) {
      roaring_bitmap_and_inplace(&it->second.roaring, &them->second.roaring);
      ++it;
    } else {
      // erase() returns the following bucket, which is why the loop header has no increment.
      it = mine.erase(it);
    }
  }
  return st;
}

PostingListStatus PostingList::difference_assign(const PostingList& other) {
  PostingListStatus st = check_same_variant("difference_assign", other);
  if (!st.is_ok()) return st;
  if (&other == this) {
    // A set minus itself; CRoaring's and-not is not made for aliased operands.
    if (auto* b = std::get_if<Roaring>(&rep_)) {
      roaring_bitmap_clear(&b->roaring);
    } else {
      // The buckets stay in the map with empty bitmaps, as after remove().
      for (auto& [key, bitmap] : std::get<Buckets>(rep_)) {
        roaring_bitmap_clear(&bitmap.roaring);
      }
    }
    return st;
  }
  if (auto* b = std::get_if<Roaring>(&rep_)) {
    roaring_bitmap_andnot_inplace(&b->roaring,
                                  &std::get<Roaring>(other.rep_).roaring);
    return st;
  }
  Buckets& mine = std::get<Buckets>(rep_);
  const Buckets& theirs = std::get<Buckets>(other.rep_);
  auto them = theirs.begin();
  for (auto& [key, bitmap] : mine) {
    while (them != theirs.end() && them->first < key) ++them;
    // No keys remain on the other side, so the buckets from here on lose nothing.
    if (them == theirs.end()) break;
    if (them->first == key) {
      roaring_bitmap_andnot_inplace(&bitmap.roaring, &them->second.roaring);
    }
  }
  return st;
}

// The iterator reads the list's own bitmaps, so the list must outlive it and stay unmodified
// meanwhile. buckets_ is set for a 64-bit list alone, and leave_spent_bitmap() tells the two forms
// apart by it.
PostingList::Iterator PostingList::begin() const {
  Iterator it;
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    roaring_init_iterator(&b->roaring, &it.inner_);
    it.done_ = !it.inner_.has_value;
    return it;
  }
  it.buckets_ = &std::get<Buckets>(rep_);
  it.bucket_ = it.buckets_->begin();
  it.settle();
  return it;
}

// Moves from bucket_, itself included, to the first bitmap with a value and loads that bucket's
// high half; with none left it marks the iterator done.
void PostingList::Iterator::settle() {
  for (; bucket_ != buckets_->end(); ++bucket_) {
    roaring_init_iterator(&bucket_->second.roaring, &inner_);
    if (inner_.has_value) {
      high_ = uint64_t{bucket_->first} << 32;
      done_ = false;
      return;
    }
  }
  done_ = true;
}

// Runs after each move of inner_. While the current bitmap has values it does nothing; once spent,
// a 32-bit list is done and a 64-bit list goes on to its next bucket that has values.
void PostingList::Iterator::leave_spent_bitmap() {
  if (inner_.has_value) return;
  if (buckets_ == nullptr) {
    done_ = true;
  } else {
    ++bucket_;
    settle();
  }
}

PostingList::Iterator& PostingList::Iterator::operator++() {
  roaring_advance_uint32_iterator(&inner_);
  leave_spent_bitmap();
  return *this;
}

// Copies the next values into `out` and returns how many; fewer than out.size() means the list is
// exhausted. One call may cross buckets: asked for 300 with 260 values left in the first bitmap,
// it reads 256, then 4, then up to 40 from the next.
size_t PostingList::Iterator::read_many(std::span<uint64_t> out) {
  size_t filled = 0;
  uint32_t low[256];
  while (!done_ && filled < out.size()) {
    const uint32_t want = static_cast<uint32_t>(
        std::min<size_t>(out.size() - filled, std::size(low)));
    const uint32_t got = roaring_read_uint32_iterator(&inner_, low, want);
    for (uint32_t k = 0; k < got; ++k) out[filled + k] = high_ | low[k];
    filled += got;
    // Must follow the copy above, because it may replace high_ with the next bucket's.
    leave_spent_bitmap();
  }
  return filled;
}

std::vector<uint64_t> PostingList::to_vector() const {
  std::vector<uint64_t> out;
  // The exact count is known, so the appends below do not reallocate.
  out.reserve(len());
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    append_values(&b->roaring, 0, &out);
    return out;
  }
  for (const auto& [key, bitmap] : std::get<Buckets>(rep_)) {
    append_values(&bitmap.roaring, uint64_t{key} << 32, &out);
  }
  return out;
}

size_t PostingList::serialized_size() const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    return roaring_bitmap_portable_size_in_bytes(&b->roaring);
  }
  return codecs::portable_size_64(std::get<Buckets>(rep_));
}

// Writes serialized_size() bytes, so `out` must have room for that many and the list must not
// change between the two calls.
void PostingList::serialize_into(uint8_t* out) const {
  if (const auto* b = std::get_if<Roaring>(&rep_)) {
    roaring_bitmap_portable_serialize(&b->roaring,
                                      reinterpret_cast<char*>(out));
    return;
  }
  codecs::write_portable_64(std::get<Buckets>(rep_), out);
}

std::vector<uint8_t> PostingList::to_bytes() const {
  std::vector<uint8_t> bytes(serialized_size());
  serialize_into(bytes.data());
  return bytes;
}

// Bytes that fail validation give an empty list of the requested space, not an error, so the
// result alone does not tell damage from an empty set.
PostingList PostingList::from_bytes(IdSpace space,
                                    std::span<const uint8_t> bytes) {
  if (space == IdSpace::kU32) {
    auto decoded = codecs::read_validated_32(bytes);
    if (!decoded) return PostingList(IdSpace::kU32);
    return PostingList(std::move(decoded->bitmap));
  }
  auto decoded = codecs::read_validated_64(bytes);
  if (!decoded) return PostingList(IdSpace::kU64);
  return PostingList(std::move(decoded->buckets));
}

}  // namespace tavrin::codecs
