// The scan kernels: the read engine of the ordered reads, the presence read
// and the find planner's column ordering over one field. Each reads the
// field's segments (rows in row order, as a flush writes them) and its
// sorted tail, applies the liveness rule (scan_context.h) and an optional
// candidate set, and returns either the first k distinct live entities in
// value order with their values, or the set of entities with a live row.
//
// The kernels only read and take no lock; the caller holds the store (and
// the tail rows it hands in) for the call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/roaring_portable.h"
#include "column_store/column_tail.h"
#include "column_store/scan_context.h"
#include "column_store/segment/xdic_format.h"
#include "common/large_allocator.h"
#include "codecs/posting_list.h"

namespace tavrin::column_store {

// The entities a read is restricted to: none (every entity passes), the
// members of a validated candidate bitmap (entity ints below 2^32), tested
// in place or through a flat bitset made from it, or a posting list of
// either id space. A present but empty set passes nothing. The bitmap's
// bytes and the posting list must outlive the read.
class CandidateSet {
 public:
  CandidateSet() = default;
  explicit CandidateSet(const codecs::PostingList& ints)
      : form_(Form::kList), list_(&ints) {}
  CandidateSet(CandidateSet&& other) noexcept = default;
  CandidateSet& operator=(CandidateSet&&) = delete;
  CandidateSet(const CandidateSet&) = delete;
  CandidateSet& operator=(const CandidateSet&) = delete;
  ~CandidateSet();
  // The members of `bitmap`. When about `expected_probes` membership tests
  // will be made, enough that a flat bitset pays for its making, the set
  // makes one (one bit per int up to the greatest member) and tests that.
  static CandidateSet of_bitmap(const codecs::PortableView32& bitmap,
                                uint64_t expected_probes);

  bool restricts() const { return form_ != Form::kNone; }
  bool contains(uint64_t entity) const {
    switch (form_) {
      case Form::kNone:
        return true;
      case Form::kBitset:
        return entity < bits_ && ((words_[entity >> 6] >> (entity & 63)) & 1);
      case Form::kView:
        return (entity >> 32) == 0 &&
               view_->contains(static_cast<uint32_t>(entity));
      case Form::kList:
        return list_->contains(entity);
    }
    return false;
  }

 private:
  enum class Form : uint8_t { kNone, kView, kBitset, kList };
  Form form_ = Form::kNone;
  const codecs::PortableView32* view_ = nullptr;
  const codecs::PostingList* list_ = nullptr;
  // The flat bitset's words (scratch_words.h).
  std::vector<uint64_t> words_;
  uint64_t bits_ = 0;
};

// The result of an ordered kernel: entity i with value i, in read order,
// every entity once. String values view segment or tail memory and stay
// valid while the store is unchanged.
template <class V>
struct TopK {
  std::vector<uint64_t> entities;
  std::vector<V> values;
};

// The first k distinct live entities in row order (value, then entity int;
// descending: the exact reverse), each with its least (descending: greatest)
// live value. Equivalent to a heap merge of the sources that skips dead
// rows and entities already emitted, stopping at k. Reserves at most
// min(k, rows), never k itself.
TopK<int64_t> scan_top_k_numeric(
    std::span<const ColumnSegment* const> segments, SortedTail<int64_t> tail,
    const ScanContext& context, const CandidateSet& candidates,
    bool descending, uint64_t k);
TopK<double> scan_top_k_float(std::span<const ColumnSegment* const> segments,
                              SortedTail<double> tail,
                              const ScanContext& context,
                              const CandidateSet& candidates, bool descending,
                              uint64_t k);
// Rows a segment cannot read as text (not a string segment, or not UTF-8)
// count as the empty text.
TopK<std::string_view> scan_top_k_string(
    std::span<const ColumnSegment* const> segments,
    SortedTail<std::string_view> tail, const ScanContext& context,
    const CandidateSet& candidates, bool descending, uint64_t k);

// The candidates with a live row in a segment or among `tail_entities`
// (tail rows take no epoch test), as a U64 posting list. Values are not
// read. Large segments are scanned on the shared pool.
codecs::PostingList scan_presence(std::span<const ColumnSegment* const> segments,
                               std::span<const uint64_t> tail_entities,
                               const ScanContext& context,
                               const CandidateSet& candidates);

}  // namespace tavrin::column_store
