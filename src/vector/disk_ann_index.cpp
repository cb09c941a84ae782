/*
 * Answers searches, membership questions and fold plans for one opened vector index by forwarding
 * to its searcher and slot maps. Calls that touch the searcher take the reader lock and hold it
 * until their answer is built, while lookups in the reverse map need no lock. Failures come back
 * as status values, those of the searches with the method's prefix in front. The factories differ
 * in what they leave empty: a freshly built index has no reverse map, and one opened by path has
 * no repair outcome.
 */
#include "vector/disk_ann_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/coding.h"
#include "vector/errors.h"
#include "vector/family_stamp.h"

namespace tavrin::vector {
namespace {

Status negative_bigint() {
  return Status::failed_precondition("BigInt must be non-negative");
}

// Rebuilds a SearchError as a status that starts with the calling method's prefix; on success the
// value is moved through untouched.
template <class T>
Result<T> with_prefix(std::string_view prefix,
                      Result<T, SearchError> r) {
  if (!r) return method_error(prefix, r.error());
  return std::move(r).value();
}

Status page_refusal(size_t length) {
  return Status::failed_precondition(
      "hasIntBatch: REFUSED the whole page at index 0 (<page>) \u2014 ints is " +
      std::to_string(length) +
      " bytes, which is not a whole number of 8-byte little-endian u64 "
      "elements. Nothing was applied: a half-applied page is "
      "indistinguishable afterwards from one that never started, so this "
      "door refuses the page whole (batch-apply law L3).");
}

// Converts the whole list before anything uses it, so one negative value refuses the call and the
// part already converted is dropped.
Result<std::vector<uint64_t>> non_negative(std::span<const BigIntWord> words) {
  std::vector<uint64_t> out;
  out.reserve(words.size());
  for (const BigIntWord& w : words) {
    if (w.negative) return negative_bigint();
    out.push_back(w.low);
  }
  return out;
}

}  // namespace

DiskAnnIndex::DiskAnnIndex(std::string path, std::unique_ptr<Searcher> searcher,
                           std::optional<SlotRev> reverse,
                           std::optional<RepairOutcome> outcome)
    : reverse_(std::move(reverse)),
      path_(std::move(path)),
      searcher_(std::move(searcher)),
      repair_outcome_(outcome) {}

std::unique_ptr<DiskAnnIndex> DiskAnnIndex::from_built(BuiltIndex built) {
  // The constructor is private, which std::make_unique cannot reach; the pointer is owned from the
  // moment it is made.
  return std::unique_ptr<DiskAnnIndex>(
      new DiskAnnIndex(std::move(built.path), std::move(built.searcher),
                       std::nullopt, built.repair_outcome));
}

std::unique_ptr<DiskAnnIndex> DiskAnnIndex::from_opened(OpenedIndex opened,
                                                       RepairOutcome outcome) {
  return std::unique_ptr<DiskAnnIndex>(new DiskAnnIndex(
      std::move(opened.path), std::move(opened.searcher),
      std::move(opened.reverse_map), outcome));
}

Result<std::unique_ptr<DiskAnnIndex>> DiskAnnIndex::open_existing(
    durable::FileSystem& fs, const std::string& path, DiskAnnMode mode) {
  auto opened = open_existing_index(fs, path, mode);
  // A failed open returns here, so no index object exists without a searcher behind it.
  if (!opened) return opened.error();
  return std::unique_ptr<DiskAnnIndex>(new DiskAnnIndex(
      std::move(opened->path), std::move(opened->searcher),
      std::move(opened->reverse_map), std::nullopt));
}

DiskAnnHeader DiskAnnIndex::header() const {
  ReaderLock lock(&searcher_lock_);
  // Returned by value, so the caller holds no reference into the searcher once the lock is
  // released.
  return searcher_->header();
}

bool DiskAnnIndex::slotmap_ready() const {
  ReaderLock lock(&searcher_lock_);
  return searcher_->forward_map() != nullptr;
}

WalkCounters DiskAnnIndex::walk_counters() const {
  ReaderLock lock(&searcher_lock_);
  return searcher_->counters();
}

std::optional<RepairOutcome> DiskAnnIndex::last_repair_outcome() const {
  MutexLock lock(&repair_lock_);
  return repair_outcome_;
}

Result<std::optional<uint64_t>> DiskAnnIndex::watermark(
    durable::FileSystem& fs) const {
  auto stamp = read_family_stamp(fs, family_stamp_path(path_));
  if (!stamp)
    return Status::failed_precondition(std::string(js_prefix::kWatermark) +
                                       stamp.error().message());
  // The result wraps an optional: failure to read was handled above, and a missing stamp is a
  // successful answer without a value.
  if (!stamp->has_value()) return std::optional<uint64_t>();
  return (*stamp)->source_generation;
}

bool DiskAnnIndex::has_int(uint64_t value) const {
  return reverse_ && reverse_->slot_of(value).has_value();
}

Result<std::vector<uint8_t>> DiskAnnIndex::has_int_batch(
    std::span<const uint8_t> ints) {
  // Checked before any lookup, so a page is answered whole or not at all: 20 bytes leave a
  // remainder of 4 and are refused, 24 bytes give 3 answers.
  if (ints.size() % 8 != 0) {
    batch_.refuse();
    return page_refusal(ints.size());
  }
  const size_t count = ints.size() / 8;
  // Starts as all zeros, which is already the right answer when no reverse map is attached.
  std::vector<uint8_t> out(count, 0);
  if (reverse_) {
    const auto* bytes = reinterpret_cast<const std::byte*>(ints.data());
    for (size_t i = 0; i < count; ++i)
      out[i] = reverse_->slot_of(load_u64(bytes + i * 8)).has_value() ? 1 : 0;
  }
  // Reached without a reverse map too, so such pages are counted as served.
  batch_.served(count);
  return out;
}

Result<std::vector<uint32_t>> DiskAnnIndex::slots_for_ints(
    std::span<const BigIntWord> ints) const {
  std::vector<uint32_t> out;
  if (!reverse_) return out;
  for (const BigIntWord& w : ints) {
    // A negative value late in the list still refuses the call; the slots gathered before it are
    // discarded.
    if (w.negative) return negative_bigint();
    // The result can be shorter than the input: for 5, 9, 7 with no slot for 9 it holds two slots,
    // so positions do not line up with the ints.
    if (auto slot = reverse_->slot_of(w.low)) out.push_back(*slot);
  }
  return out;
}

std::vector<uint64_t> DiskAnnIndex::slot_ids_for_slots(
    std::span<const uint32_t> slots) const {
  ReaderLock lock(&searcher_lock_);
  std::vector<uint64_t> out;
  out.reserve(slots.size());
  for (uint32_t s : slots) out.push_back(searcher_->id_of(s));
  return out;
}

std::vector<uint8_t> DiskAnnIndex::read_vector_chunk(uint32_t start,
                                                     uint32_t count) const {
  ReaderLock lock(&searcher_lock_);
  const DiskAnnHeader& h = searcher_->header();
  if (start >= h.n) return {};
  // The sum is taken in 64 bits, since in 32 bits a start of 4294967290 plus 10 would wrap to 4.
  // With n = 10, start = 8 and count = 5, stop is min(10, 13) = 10 and two rows are returned. The
  // early return above keeps stop from falling below start.
  const uint64_t stop = std::min<uint64_t>(
      h.n, std::min<uint64_t>(uint64_t{start} + count,
                              std::numeric_limits<uint32_t>::max()));
  const size_t row = static_cast<size_t>(h.dim) * sizeof(float);
  std::vector<uint8_t> out(static_cast<size_t>(stop - start) * row);
  // A count of 0 gives an empty vector, whose data() may be null and must not reach memcpy.
  if (!out.empty()) {
    std::memcpy(out.data(), searcher_->file().vector_bytes(start), out.size());
  }
  return out;
}

Result<std::vector<VectorSearchHit>> DiskAnnIndex::search(
    std::span<const float> query, uint32_t k, std::optional<uint32_t> list_size,
    std::optional<double> rerank_factor) const {
  ReaderLock lock(&searcher_lock_);
  return with_prefix(js_prefix::kSearch,
                     searcher_->search(query, k, list_size, rerank_factor));
}

Result<std::vector<VectorSearchHit>> DiskAnnIndex::search_filtered(
    std::span<const float> query, uint32_t k, std::span<const uint32_t> allowed,
    std::optional<uint32_t> list_size,
    std::optional<double> rerank_factor) const {
  ReaderLock lock(&searcher_lock_);
  return with_prefix(js_prefix::kFilteredSearch,
                     searcher_->search_filtered(query, k, allowed, list_size,
                                                rerank_factor));
}

Result<std::vector<VectorSearchHit>> DiskAnnIndex::search_exact(
    std::span<const float> query, uint32_t k) const {
  ReaderLock lock(&searcher_lock_);
  return with_prefix(js_prefix::kExactSearch,
                     searcher_->search_exact(query, k));
}

Result<std::vector<VectorSearchHit>> DiskAnnIndex::search_exact_slots(
    std::span<const float> query, uint32_t k,
    std::span<const uint32_t> slots) const {
  ReaderLock lock(&searcher_lock_);
  return with_prefix(js_prefix::kExactSlotsSearch,
                     searcher_->search_exact_slots(query, k, slots));
}

Result<FoldPlan> DiskAnnIndex::fold_retained_slots(
    std::span<const BigIntWord> superseded,
    std::span<const BigIntWord> unresolvable) const {
  ReaderLock lock(&searcher_lock_);
  // The map belongs to the searcher, so the pointer is used only while the lock taken above is
  // held.
  const SlotMap* forward = searcher_->forward_map();
  if (!forward)
    return Status::failed_precondition(
        "foldRetainedSlots: no forward slotmap is attached to this index "
        "\u2014 its slot \u2192 entity-int mapping is unknown, so a fold "
        "planned from it would rewrite the entity int space. Discard the "
        "index and rebuild.");
  // Both lists are checked before planning starts; if both hold a negative value, the first list
  // ends the call.
  auto gone = non_negative(superseded);
  if (!gone) return gone.error();
  auto lost = non_negative(unresolvable);
  if (!lost) return lost.error();
  return plan_fold(forward->entries(), *gone, *lost);
}

}  // namespace tavrin::vector
