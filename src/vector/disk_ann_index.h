// DiskAnnIndex: one opened vector index as the JavaScript class holds it —
// its searcher (mapped file, codebook, forward slot map), its reverse slot
// map, its path, the repair outcome of the build that made it, and the
// batch counters of the membership door. Made whole by open_existing /
// from_built and never replaced; nothing here writes a file.
//
// Thread safety: every method may run on any thread at once. The searcher
// sits behind a reader/writer lock that is only ever taken for reading (a
// state that is never replaced needs no writer, but the guard keeps the
// discipline explicit should one appear); the reverse map and the path are
// immutable and read without a lock; the repair outcome has its own mutex;
// the batch counters are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/big_int.h"
#include "common/mutex.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "vector/build/build_index.h"
#include "vector/connectivity_repair.h"
#include "vector/fold_plan.h"
#include "vector/search/searcher.h"
#include "vector/slot_map/index_open.h"

namespace tavrin::vector {

class DiskAnnIndex {
 public:
  // The index a build wrote: no slot maps, the build's repair outcome.
  static std::unique_ptr<DiskAnnIndex> from_built(BuiltIndex built);
  // An index opened with its maps (open_index_after_rebuild) that reports
  // `outcome` as the repair of the rebuild that made it.
  static std::unique_ptr<DiskAnnIndex> from_opened(OpenedIndex opened,
                                                   RepairOutcome outcome);
  // An existing index with its slot maps attached silently (see
  // open_existing_index); no repair outcome.
  static Result<std::unique_ptr<DiskAnnIndex>> open_existing(
      durable::FileSystem& fs, const std::string& path, DiskAnnMode mode);

  DiskAnnIndex(const DiskAnnIndex&) = delete;
  DiskAnnIndex& operator=(const DiskAnnIndex&) = delete;

  const std::string& path() const { return path_; }
  DiskAnnHeader header() const;
  uint64_t size() const { return header().n; }
  bool slotmap_ready() const;
  WalkCounters walk_counters() const;
  std::optional<RepairOutcome> last_repair_outcome() const;
  // The source generation its family stamp records: nullopt when no stamp
  // lies beside the index or the stamp records none; a stamp that cannot be
  // read or decoded: "watermark: family stamp unreadable: {}". Reads the
  // stamp anew on every call.
  Result<std::optional<uint64_t>> watermark(durable::FileSystem& fs) const;

  // Membership through the reverse map; false without one.
  bool has_int(uint64_t value) const;
  // One byte per little-endian u64 of `ints` (1 when has_int). A length not
  // a multiple of 8 refuses the page whole (refused + 1, nothing looked
  // up); otherwise pages + 1 and rows + count, an empty page too.
  Result<std::vector<uint8_t>> has_int_batch(std::span<const uint8_t> ints);
  const BatchCounters& batch_counters() const { return batch_; }
  // The slots of the ints that have one, in order; ints without a slot are
  // skipped. Empty, without looking at the values, when no reverse map is
  // attached; a negative value otherwise refuses the call.
  Result<std::vector<uint32_t>> slots_for_ints(
      std::span<const BigIntWord> ints) const;
  // The entity int of each slot from the forward map; the slot itself when
  // there is no map or the slot is at or beyond its count.
  std::vector<uint64_t> slot_ids_for_slots(
      std::span<const uint32_t> slots) const;
  // Little-endian f32 vectors of slots start .. min(n, start + count) - 1
  // (the sum saturating at 2^32 - 1); empty when start >= n.
  std::vector<uint8_t> read_vector_chunk(uint32_t start, uint32_t count) const;

  // The four queries, each refusal carrying its method's prefix.
  Result<std::vector<VectorSearchHit>> search(
      std::span<const float> query, uint32_t k,
      std::optional<uint32_t> list_size,
      std::optional<double> rerank_factor) const;
  Result<std::vector<VectorSearchHit>> search_filtered(
      std::span<const float> query, uint32_t k,
      std::span<const uint32_t> allowed, std::optional<uint32_t> list_size,
      std::optional<double> rerank_factor) const;
  Result<std::vector<VectorSearchHit>> search_exact(
      std::span<const float> query, uint32_t k) const;
  Result<std::vector<VectorSearchHit>> search_exact_slots(
      std::span<const float> query, uint32_t k,
      std::span<const uint32_t> slots) const;

  // Plans a fold over the forward map (plan_fold). Refused before the
  // values are looked at when no forward map is attached; a negative value
  // in either list refuses the call. Changes nothing.
  Result<FoldPlan> fold_retained_slots(
      std::span<const BigIntWord> superseded,
      std::span<const BigIntWord> unresolvable) const;

 private:
  DiskAnnIndex(std::string path, std::unique_ptr<Searcher> searcher,
               std::optional<SlotRev> reverse,
               std::optional<RepairOutcome> outcome);

  const std::optional<SlotRev> reverse_;
  const std::string path_;
  mutable SharedMutex searcher_lock_;
  std::unique_ptr<Searcher> searcher_ TAVRIN_GUARDED_BY(searcher_lock_);
  mutable Mutex repair_lock_;
  std::optional<RepairOutcome> repair_outcome_ TAVRIN_GUARDED_BY(repair_lock_);
  BatchCounters batch_;
};

}  // namespace tavrin::vector
