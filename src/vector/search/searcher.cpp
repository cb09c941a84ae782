#include "vector/search/searcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/thread_pool.h"
#include "vector/distance.h"
#include "vector/neighbor_rows.h"
#include "vector/candidate_list.h"
#include "common/coding.h"

namespace tavrin::vector {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr size_t kCacheLine = 64;

inline void prefetch(const std::byte* address) {
  __builtin_prefetch(address, 0, 3);
}

// Each cache line of [start, start + length) once: a request more for a
// line already on its way still takes a slot in the queue of loads.
inline void prefetch_range(const std::byte* start, size_t length) {
  if (length == 0) return;
  const auto first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{kCacheLine - 1};
  const auto end = reinterpret_cast<uintptr_t>(start) + length;
  for (uintptr_t line = first; line < end; line += kCacheLine)
    prefetch(reinterpret_cast<const std::byte*>(line));
}

// Strict weak order of distances for the sorts: numbers ascending, then
// those that are not numbers (which compare equal to everything and so
// would break the order).
bool distance_before(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a < b;  // false when a is NaN
}

// A scored slot and its place in the input, for orders that keep equal
// distances in input order.
struct Scored {
  float distance;
  uint64_t order;
  uint32_t slot;
};

bool scored_before(const Scored& a, const Scored& b) {
  if (distance_before(a.distance, b.distance)) return true;
  if (distance_before(b.distance, a.distance)) return false;
  return a.order < b.order;
}

uint64_t saturate_to_u64(float value) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= 18446744073709551616.0f)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

uint64_t rescore_count(uint64_t len, uint32_t k,
                       std::optional<double> rerank_factor) {
  if (!rerank_factor) return len;
  float f = static_cast<float>(*rerank_factor);
  if (std::isnan(f) || f < 1.0f) f = 1.0f;
  const uint64_t wanted = saturate_to_u64(std::ceil(f * static_cast<float>(k)));
  return std::max(std::min<uint64_t>(len, k), std::min(len, wanted));
}

Searcher::Searcher(DkanFile file, std::optional<DiskAnnCodebook> codebook)
    : file_(std::move(file)), codebook_(std::move(codebook)) {
  const SectionLayout& layout = file_.layout();
  const std::byte* base = file_.bytes().data();
  rows_ = base + layout.adjacency_offset;
  codes_ = reinterpret_cast<const uint8_t*>(base + layout.codes_offset);
  if (file_.mode() != DiskAnnMode::kOnDisk) {
    // The open checked every row and code, so the mapped pages are in;
    // once copied they are given back.
    rows_copy_.resize(layout.adjacency_length / 4);
    if (!rows_copy_.empty())
      std::memcpy(rows_copy_.data(), rows_, rows_copy_.size() * 4);
    rows_ = reinterpret_cast<const std::byte*>(rows_copy_.data());
    file_.release(DkanSection::kAdjacency);
    if (codebook_) {
      codes_copy_.resize(layout.codes_length);
      if (!codes_copy_.empty())
        std::memcpy(codes_copy_.data(), codes_, codes_copy_.size());
      codes_ = codes_copy_.data();
      file_.release(DkanSection::kCodes);
    }
  }
  if (codebook_) {
    transposed_ = transpose_codebook(*codebook_);
    pq_kernel_ = pq_batch_kernel(file_.header().n, codebook_->shape.m);
  }
  const auto* vectors = file_.vectors_bytes().data();
  vectors_aligned_ = reinterpret_cast<uintptr_t>(vectors) % alignof(float) == 0;
}

Result<std::unique_ptr<Searcher>, SearchError> Searcher::load(DkanFile file) {
  auto shape = dkan_pq_shape(file.header(), file.layout());
  if (!shape)
    return SearchError(VectorErrorKind::kInvalidHeader,
                       shape.error().message());
  std::optional<DiskAnnCodebook> codebook;
  if (*shape) {
    const std::span<const std::byte> bytes = file.codebook_bytes();
    const uint64_t floats = bytes.size() / 4;  // checked by dkan_pq_shape
    codebook.emplace();
    codebook->shape = **shape;
    codebook->centroids.resize(floats);
    if (floats != 0)
      std::memcpy(codebook->centroids.data(), bytes.data(), floats * 4);
  }
  return std::unique_ptr<Searcher>(
      new Searcher(std::move(file), std::move(codebook)));
}

WalkCounters Searcher::counters() const {
  WalkCounters c;
  c.walks = walks_.load(kRelaxed);
  c.scans = scans_.load(kRelaxed);
  c.visited = visited_.load(kRelaxed);
  c.distance_evals = distance_evals_.load(kRelaxed);
  c.expansions = expansions_.load(kRelaxed);
  c.reranked = reranked_.load(kRelaxed);
  c.scanned = scanned_.load(kRelaxed);
  c.last_l_search = last_l_search_.load(kRelaxed);
  return c;
}

std::optional<SearchError> Searcher::check(std::span<const float> query,
                                           uint32_t k) const {
  if (query.size() != header().dim)
    return SearchError(VectorErrorKind::kDimMismatch, query.size(),
                       header().dim);
  if (k == 0) return SearchError(VectorErrorKind::kZeroK);
  return std::nullopt;
}

float Searcher::exact(const float* query, uint32_t slot, float* scratch) const {
  const std::byte* bytes = file_.vector_bytes(slot);
  const size_t dim = header().dim;
  if (dim == 0) return 0.0f;  // an empty vector; no bytes to read
  if (vectors_aligned_)
    return l2_squared(query, reinterpret_cast<const float*>(bytes), dim);
  std::memcpy(scratch, bytes, dim * sizeof(float));
  return l2_squared(query, scratch, dim);
}

void Searcher::prefetch_vector(uint32_t slot) const {
  prefetch_range(file_.vector_bytes(slot), size_t{header().dim} * sizeof(float));
}

void Searcher::score(const float* query, const float* table,
                     const uint32_t* slots, size_t count, float* out,
                     float* scratch) const {
  if (codebook_) {
    adc_distances_with(pq_kernel_, table,
                       static_cast<uint32_t>(codebook_->shape.ksub),
                       codes_, static_cast<uint32_t>(codebook_->shape.m),
                       slots, count, out);
    return;
  }
  // One vector in flight while the one before it is summed.
  if (count != 0) prefetch_vector(slots[0]);
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count) prefetch_vector(slots[i + 1]);
    out[i] = exact(query, slots[i], scratch);
  }
}

std::vector<VectorSearchHit> Searcher::walk(const float* query, uint32_t k,
                                            std::optional<uint32_t> list_size,
                                            std::optional<double> rerank_factor,
                                            const std::span<const uint32_t>* allowed) const {
  const DiskAnnHeader& h = header();
  const uint64_t n = h.n;
  const uint64_t degree = h.max_degree;
  const uint64_t limit =
      std::max<uint64_t>(list_size ? *list_size : uint64_t{10} * k, k);
  // Sized for the common case: no list ever holds more distinct slots than
  // the index has, and a huge limit grows the lists only as far as a walk
  // really gets.
  constexpr uint64_t kMostReserved = uint64_t{1} << 20;
  const uint64_t room = std::min({limit, n, kMostReserved});

  const WalkScratchPool::Lease lease = scratch_.lease();
  WalkScratch& s = *lease;
  CandidateList& list = s.list;
  list.reset(limit, room + 1);
  SlotSet& visited = s.visited;
  visited.reset(n);
  SlotSet& allowed_set = s.allowed;
  if (allowed != nullptr) {
    s.answers.reset(limit, room + 1);
    // Duplicates collapse; a slot at or beyond n never matches.
    allowed_set.reset(n);
    for (uint32_t slot : *allowed)
      if (slot < n) allowed_set.insert(slot);
  }
  s.vector.resize(h.dim);
  s.fresh.resize(degree + 1);
  s.scores.resize(degree + 1);
  float* scratch = s.vector.data();

  const float* table = nullptr;
  uint64_t m = 0;
  if (codebook_) {
    m = codebook_->shape.m;
    s.table.resize(m * codebook_->shape.ksub);
    query_table(codebook_->shape, transposed_, query, s.table.data());
    table = s.table.data();
  }
  const std::byte* rows = rows_;
  const uint64_t row_length = degree * 4;
  // The last rows asked for: the rows ahead are mostly those asked for at
  // the expansion before.
  constexpr size_t kRecentRows = 8;
  uint32_t recent_rows[kRecentRows];
  std::fill(recent_rows, recent_rows + kRecentRows, kEmptySlot);
  size_t recent_at = 0;
  auto prefetch_row = [&](uint32_t slot) {
    for (uint32_t recent : recent_rows)
      if (recent == slot) return;
    recent_rows[recent_at++ % kRecentRows] = slot;
    prefetch_range(rows + slot * row_length, row_length);
  };
  // Without a codebook score() fetches each vector one ahead instead: a
  // whole row of vectors at once would swamp the loads in flight.
  auto prefetch_codes = [&](uint32_t slot) {
    if (m == 0) return;
    const auto* code =
        reinterpret_cast<const std::byte*>(codes_ + uint64_t{slot} * m);
    prefetch_range(code, m);
  };
  // Offers a scored slot; returns its list position, or the list's size
  // when the list refused it.
  auto offer = [&](uint32_t slot, float distance) {
    const size_t at = list.insert_at(slot, distance);
    if (allowed && allowed_set.contains(slot)) s.answers.insert(slot, distance);
    return at;
  };
  constexpr size_t kRowsAhead = 3;
  auto prefetch_ahead = [&](size_t from) {
    size_t fetched = 0;
    for (size_t i = from; i < list.size() && fetched < kRowsAhead; ++i) {
      if (list[i].expanded) continue;
      prefetch_row(list[i].id);
      ++fetched;
    }
  };

  uint64_t evals = 1, expansions = 0;
  {
    float distance;
    score(query, table, &h.entry_point, 1, &distance, scratch);
    offer(h.entry_point, distance);
  }
  uint32_t* fresh = s.fresh.data();
  float* scores = s.scores.data();
  for (size_t next; (next = list.next_unexpanded()) < list.size();) {
    list.mark_expanded(next);
    const uint32_t current = list[next].id;
    visited.insert(current);
    ++expansions;
    // Fresh neighbours in row order, each marked visited as it is found.
    const std::byte* row = rows + current * row_length;
    size_t count = 0;
    for (uint64_t j = 0; j < degree; ++j) {
      const uint32_t neighbor = load_u32(row + j * 4);
      if (neighbor == kEmptySlot) break;
      if (!visited.insert(neighbor)) continue;
      prefetch_codes(neighbor);
      fresh[count++] = neighbor;
    }
    // The rows expanded next, unless fresh neighbours come in before them:
    // a row read costs a miss to memory, longer than the scoring between
    // two expansions, so one row ahead is not enough.
    prefetch_ahead(next + 1);
    if (count == 0) continue;
    // Scoring all before offering any gives the same list: a score
    // depends on the slot and the query alone. Without a filter they go in
    // together (the same list as offering each in turn).
    score(query, table, fresh, count, scores, scratch);
    evals += count;
    size_t first_in = list.size();
    if (allowed == nullptr) {
      first_in = list.insert_all(fresh, scores, count);
    } else {
      for (size_t i = 0; i < count; ++i) {
        const size_t at = offer(fresh[i], scores[i]);
        first_in = std::min(first_in, at);
      }
    }
    // The nearest fresh neighbour kept: expanded next when it came in
    // ahead of the rows asked for above.
    if (first_in < list.size()) prefetch_row(list[first_in].id);
  }

  const std::span<const Candidate> found =
      allowed ? s.answers.entries() : list.entries();
  std::vector<VectorSearchHit> hits;
  uint64_t rescored = 0;
  if (!codebook_) {
    const size_t count = std::min<size_t>(k, found.size());
    hits.reserve(count);
    for (size_t i = 0; i < count; ++i)
      hits.push_back({id_of(found[i].id), found[i].id, found[i].distance});
  } else {
    rescored = rescore_count(found.size(), k, rerank_factor);
    std::vector<Rescored>& exact_scores = s.rescored;
    exact_scores.clear();
    // A few vectors in flight ahead of the one summed.
    constexpr uint64_t kVectorsAhead = 4;
    for (uint64_t i = 0; i < std::min(rescored, kVectorsAhead); ++i)
      prefetch_vector(found[i].id);
    for (uint64_t i = 0; i < rescored; ++i) {
      if (i + kVectorsAhead < rescored)
        prefetch_vector(found[i + kVectorsAhead].id);
      exact_scores.push_back({exact(query, found[i].id, scratch),
                              static_cast<uint32_t>(i), found[i].id});
    }
    // The list position breaks ties: the first k of a stable sort.
    const uint64_t count = std::min<uint64_t>(k, rescored);
    std::partial_sort(exact_scores.begin(), exact_scores.begin() + count,
                      exact_scores.end(),
                      [](const Rescored& a, const Rescored& b) {
                        if (distance_before(a.distance, b.distance)) return true;
                        if (distance_before(b.distance, a.distance)) return false;
                        return a.order < b.order;
                      });
    hits.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
      hits.push_back({id_of(exact_scores[i].slot), exact_scores[i].slot,
                      exact_scores[i].distance});
  }

  walks_.fetch_add(1, kRelaxed);
  visited_.fetch_add(visited.size(), kRelaxed);
  expansions_.fetch_add(expansions, kRelaxed);
  distance_evals_.fetch_add(evals + rescored, kRelaxed);
  if (codebook_) reranked_.fetch_add(rescored, kRelaxed);
  last_l_search_.store(limit, kRelaxed);
  return hits;
}

Result<std::vector<VectorSearchHit>, SearchError> Searcher::search(
    std::span<const float> query, uint32_t k, std::optional<uint32_t> list_size,
    std::optional<double> rerank_factor) const {
  if (auto error = check(query, k)) return *std::move(error);
  if (header().n == 0) return std::vector<VectorSearchHit>{};
  return walk(query.data(), k, list_size, rerank_factor, nullptr);
}

Result<std::vector<VectorSearchHit>, SearchError> Searcher::search_filtered(
    std::span<const float> query, uint32_t k, std::span<const uint32_t> allowed,
    std::optional<uint32_t> list_size,
    std::optional<double> rerank_factor) const {
  if (auto error = check(query, k)) return *std::move(error);
  if (header().n == 0 || allowed.empty()) return std::vector<VectorSearchHit>{};
  return walk(query.data(), k, list_size, rerank_factor, &allowed);
}

Result<std::vector<VectorSearchHit>, SearchError> Searcher::search_exact(
    std::span<const float> query, uint32_t k) const {
  if (auto error = check(query, k)) return *std::move(error);
  const uint64_t n = header().n;
  const uint64_t keep = std::min<uint64_t>(k, n);
  // Each chunk keeps its own best `keep`; the chunks' bests are merged.
  const size_t chunks = chunk_count(n, 4096);
  std::vector<std::vector<Scored>> best(chunks);
  parallel_chunks(n, 4096, [&](size_t c, size_t begin, size_t end) {
    std::vector<float> scratch(header().dim);
    // The chunk's best so far; cut back to `keep` whenever it doubles, so
    // that a scan of a large index holds O(k) entries per chunk, not O(n).
    const size_t cut_at = std::max<size_t>(2 * keep, 1024);
    std::vector<Scored> local;
    local.reserve(std::min<size_t>(cut_at, end - begin));
    for (size_t s = begin; s < end; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      local.push_back({exact(query.data(), slot, scratch.data()), s, slot});
      if (local.size() >= cut_at && local.size() > keep) {
        std::nth_element(local.begin(), local.begin() + keep, local.end(),
                         scored_before);
        local.resize(keep);
      }
    }
    const size_t top = std::min<size_t>(keep, local.size());
    std::partial_sort(local.begin(), local.begin() + top, local.end(),
                      scored_before);
    local.resize(top);
    best[c] = std::move(local);
  });
  std::vector<Scored> merged;
  for (auto& chunk : best)
    merged.insert(merged.end(), chunk.begin(), chunk.end());
  std::partial_sort(merged.begin(), merged.begin() + keep, merged.end(),
                    scored_before);
  std::vector<VectorSearchHit> hits;
  hits.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i)
    hits.push_back({id_of(merged[i].slot), merged[i].slot, merged[i].distance});
  scans_.fetch_add(1, kRelaxed);
  scanned_.fetch_add(n, kRelaxed);
  distance_evals_.fetch_add(n, kRelaxed);
  return hits;
}

Result<std::vector<VectorSearchHit>, SearchError> Searcher::search_exact_slots(
    std::span<const float> query, uint32_t k,
    std::span<const uint32_t> slots) const {
  if (auto error = check(query, k)) return *std::move(error);
  const uint64_t n = header().n;
  std::vector<float> scratch(header().dim);
  std::vector<Scored> scored;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] >= n) continue;
    scored.push_back(
        {exact(query.data(), slots[i], scratch.data()), i, slots[i]});
  }
  const uint64_t keep = std::min<uint64_t>(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + keep, scored.end(),
                    scored_before);
  std::vector<VectorSearchHit> hits;
  hits.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i)
    hits.push_back({id_of(scored[i].slot), scored[i].slot, scored[i].distance});
  scans_.fetch_add(1, kRelaxed);
  scanned_.fetch_add(scored.size(), kRelaxed);
  distance_evals_.fetch_add(scored.size(), kRelaxed);
  return hits;
}

}  // namespace tavrin::vector
