// Searcher: the read-only search state of an opened index (its mapped file,
// its PQ codebook when it has one, its forward slot map once attached) and
// the four queries on it:
//  - search: a best-first walk of the graph from the entry point, scored
//    with PQ estimates when the index has a codebook (then the best
//    candidates are re-scored exactly) and with exact distances otherwise;
//  - search_filtered: the same walk over the whole graph, answering only
//    from the scored slots of an allowed set;
//  - search_exact: every slot scored exactly;
//  - search_exact_slots: the listed slots scored exactly.
// Every hit carries the exact squared distance and the slot's entity int
// (the slot itself when no forward map is attached or it has no answer).
//
// Thread safety: after load and attach_forward_map, every method may run
// on many threads at once; the walk counters are atomic (last_l_search is
// a plain store: the last walk wins). A walk borrows its working state
// (walk_scratch.h) from the searcher and gives it back, so that walks
// after the first allocate only their hits; the searcher keeps one state
// per walk that ever ran at the same time as others (among them a bitmap
// of n bits for the visited slots). Codes, rows and vectors are read in
// place; only the codebook is copied at load, and a vector section that
// starts unaligned (n * m not a multiple of 4) has each vector copied to an
// aligned scratch row while its distance is computed.
//
// The walk scores the fresh neighbours of a row together (pq_batch.h) and
// prefetches what it reads next (their codes, the row likely expanded
// next, the vectors to re-score); hits and counters are exactly those of
// scoring and offering each neighbour in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/large_allocator.h"
#include "common/status.h"
#include "vector/errors.h"
#include "vector/index_file/dkan_file.h"
#include "vector/pq.h"
#include "vector/search/pq_batch.h"
#include "vector/search/walk_scratch.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {

struct VectorSearchHit {
  uint64_t id;  // entity int of the slot, or the slot
  uint32_t slot;
  float distance;  // exact squared Euclidean distance
  bool operator==(const VectorSearchHit&) const = default;
};

// Cumulative since the searcher was loaded.
struct WalkCounters {
  uint64_t walks = 0;           // completed walks
  uint64_t scans = 0;           // completed exact queries
  uint64_t visited = 0;         // visited-set sizes, summed over walks
  uint64_t distance_evals = 0;  // PQ estimates and exact distances
  uint64_t expansions = 0;      // rows read by walks
  uint64_t reranked = 0;        // exact re-scorings after PQ walks
  uint64_t scanned = 0;         // slots scored by exact queries
  uint64_t last_l_search = 0;   // the list limit of the latest walk
  bool operator==(const WalkCounters&) const = default;
};

class Searcher {
 public:
  // The search state of `file` (consumed; released on failure). When the
  // header's m is not 0: InvalidHeader with the shape refusal of
  // PqConfig::validate_shape, or with "centroid buffer length {} doesn't
  // match m*ksub*dsub = {}" when the codebook section does not hold
  // m * ksub * (dim / m) floats (this refuses a dsub other than dim / m).
  static Result<std::unique_ptr<Searcher>, SearchError> load(DkanFile file);

  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // Attaches the forward map while the index state is assembled.
  // REQUIRES: map.count() == node count; no query is running.
  void attach_forward_map(SlotMap map) { forward_ = std::move(map); }
  const SlotMap* forward_map() const { return forward_ ? &*forward_ : nullptr; }
  // The entity int of `slot` when the forward map answers, else the slot.
  uint64_t id_of(uint64_t slot) const {
    if (forward_) {
      if (auto id = forward_->int_of(slot)) return *id;
    }
    return slot;
  }

  // Checked first, in this order, before any work and without counting:
  // DimMismatch (query.size() != dim), ZeroK. `list_size` absent means
  // 10 * k; the walk keeps max(list_size, k) candidates. `rerank_factor`
  // f: with a codebook, max(min(len, k), min(len, ceil(max(f, 1) * k)))
  // candidates are re-scored (all of them when absent).
  Result<std::vector<VectorSearchHit>, SearchError> search(
      std::span<const float> query, uint32_t k,
      std::optional<uint32_t> list_size,
      std::optional<double> rerank_factor) const;
  // The walk of search, answering from the scored slots in `allowed`
  // (duplicates collapse; slots >= n never match). No hits and no counting
  // when `allowed` is empty.
  Result<std::vector<VectorSearchHit>, SearchError> search_filtered(
      std::span<const float> query, uint32_t k,
      std::span<const uint32_t> allowed, std::optional<uint32_t> list_size,
      std::optional<double> rerank_factor) const;
  // The k nearest of all slots, equal distances in slot order.
  Result<std::vector<VectorSearchHit>, SearchError> search_exact(
      std::span<const float> query, uint32_t k) const;
  // The k nearest of the listed slots (each listing scored; slots >= n
  // skipped), equal distances in list order.
  Result<std::vector<VectorSearchHit>, SearchError> search_exact_slots(
      std::span<const float> query, uint32_t k,
      std::span<const uint32_t> slots) const;

  WalkCounters counters() const;

  const DkanFile& file() const { return file_; }
  const DiskAnnHeader& header() const { return file_.header(); }
  const DiskAnnCodebook* codebook() const {
    return codebook_ ? &*codebook_ : nullptr;
  }

 private:
  Searcher(DkanFile file, std::optional<DiskAnnCodebook> codebook);

  std::optional<SearchError> check(std::span<const float> query,
                                   uint32_t k) const;
  std::vector<VectorSearchHit> walk(const float* query, uint32_t k,
                                    std::optional<uint32_t> list_size,
                                    std::optional<double> rerank_factor,
                                    const std::span<const uint32_t>* allowed) const;
  // The exact distance of `slot` to `query`; `scratch` (dim floats) takes
  // the vector when the section is not 4-byte aligned.
  float exact(const float* query, uint32_t slot, float* scratch) const;
  // Scores the `count` slots of `slots` into `out` (PQ estimates with a
  // codebook, exact distances without).
  void score(const float* query, const float* table, const uint32_t* slots,
             size_t count, float* out, float* scratch) const;
  // Asks the processor to start loading the vector of `slot`.
  void prefetch_vector(uint32_t slot) const;

  DkanFile file_;
  std::optional<DiskAnnCodebook> codebook_;
  std::vector<float> transposed_;  // the codebook, for the query tables
  std::optional<SlotMap> forward_;
  // The resident copies (empty when read in place) and where the walk
  // reads rows and codes.
  std::vector<uint32_t, LargeAllocator<uint32_t>> rows_copy_;
  LargeBytes codes_copy_;
  const std::byte* rows_;
  const uint8_t* codes_;
  bool vectors_aligned_;
  PqBatchKernel pq_kernel_ = PqBatchKernel::kPortable;
  WalkScratchPool scratch_;

  mutable std::atomic<uint64_t> walks_{0};
  mutable std::atomic<uint64_t> scans_{0};
  mutable std::atomic<uint64_t> visited_{0};
  mutable std::atomic<uint64_t> distance_evals_{0};
  mutable std::atomic<uint64_t> expansions_{0};
  mutable std::atomic<uint64_t> reranked_{0};
  mutable std::atomic<uint64_t> scanned_{0};
  mutable std::atomic<uint64_t> last_l_search_{0};
};

// The number of list entries a PQ walk re-scores exactly: `len` without a
// factor, else max(min(len, k), min(len, ceil(max(f, 1) * k))) with f and
// k in f32 (a factor that is not a number counts as 1) and the product
// saturated into 64 bits.
uint64_t rescore_count(uint64_t len, uint32_t k,
                       std::optional<double> rerank_factor);

}  // namespace tavrin::vector
