#include "vector/self_recall_sweep.h"

#include <chrono>
#include <cstdio>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/thread_pool.h"
#include "vector/build_log.h"
#include "vector/distance.h"
#include "vector/greedy_search.h"
#include "vector/vamana_pass.h"

namespace tavrin::vector {

bool walk_finds(const VectorSource& source, const NeighborRows& rows,
                uint32_t entry, uint32_t t, uint64_t list_size,
                SweepScratch& scratch, std::vector<uint32_t>* expanded) {
  if (expanded != nullptr) expanded->clear();
  if (t == entry) return true;
  const uint64_t dim = source.dim();
  const float* query = source.vector(t);
  CandidateList& list = scratch.candidates;
  list.reset(list_size);
  scratch.visited_set.clear();
  // Each node scored once per walk (expand_row).
  scratch.visited_set.insert(entry);
  list.insert(entry, l2_squared(source.vector(entry), query, dim));
  for (;;) {
    const size_t next = list.next_unexpanded();
    if (next == list.size()) break;
    list.mark_expanded(next);
    if (expanded != nullptr) expanded->push_back(list[next].id);
    if (!expand_row(source, rows, list[next].id, query, t, list,
                    scratch.visited_set, scratch.row, scratch.fresh))
      return true;
  }
  // Every entry a duplicate of t's vector: t is as good as found.
  return list.size() >= list_size && list[list.size() - 1].distance <= 0.0f;
}

namespace {

// Runs walk(t) for each t of `nodes` (all n nodes when null) on the pool,
// with the start and end lines of a large build's sweep.
template <typename Walk>
void timed_sweep(uint64_t n, const std::vector<uint32_t>* nodes,
                 const std::vector<uint8_t>& reached, const Walk& walk) {
  const uint64_t count = nodes == nullptr ? n : nodes->size();
  const bool timed = n >= kProgressNodes;
  const auto start = Clock::system()->monotonic();
  if (timed)
    build_log_line("self-recall sweep over " + std::to_string(count) +
                   (count == n ? "" : " of " + std::to_string(n)) +
                   " nodes (the repair's reachability criterion)...");
  parallel_for(0, count, 64, [&](size_t begin, size_t end) {
    SweepScratch scratch;
    for (size_t i = begin; i < end; ++i)
      walk(nodes == nullptr ? static_cast<uint32_t>(i) : (*nodes)[i], scratch);
  });
  if (timed) {
    uint64_t missing = 0;
    for (const uint8_t flag : reached) missing += flag == 0;
    const std::chrono::duration<double> elapsed =
        Clock::system()->monotonic() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed.count());
    build_log_line("self-recall sweep finished in " + std::string(seconds) +
                   "s \u2014 " + std::to_string(missing) +
                   " node(s) the walk cannot find");
  }
}

}  // namespace

std::vector<uint8_t> self_recall_sweep(const VectorSource& source,
                                       const NeighborRows& rows,
                                       uint32_t entry, uint64_t list_size) {
  const uint64_t n = rows.node_count();
  std::vector<uint8_t> reached(n, 0);
  timed_sweep(n, nullptr, reached, [&](uint32_t t, SweepScratch& scratch) {
    reached[t] = walk_finds(source, rows, entry, t, list_size, scratch) ? 1 : 0;
  });
  return reached;
}

SelfRecallSweep::SelfRecallSweep(const VectorSource& source,
                                 const NeighborRows& rows, uint32_t entry,
                                 uint64_t list_size)
    : source_(source), rows_(rows), entry_(entry), list_size_(list_size) {}

const std::vector<uint8_t>& SelfRecallSweep::run(
    const std::vector<uint8_t>& changed) {
  const uint64_t n = rows_.node_count();
  const std::vector<uint32_t>* nodes = nullptr;
  if (!walked_) {
    reached_.assign(n, 0);
    expanded_.assign(n, {});
    walked_ = true;
  } else {
    TAVRIN_CHECK(changed.size() == n, "self-recall sweep: changed flags");
    pending_.clear();
    for (uint64_t t = 0; t < n; ++t)
      for (const uint32_t r : expanded_[t])
        if (changed[r]) {
          pending_.push_back(static_cast<uint32_t>(t));
          break;
        }
    nodes = &pending_;
  }
  timed_sweep(n, nodes, reached_, [&](uint32_t t, SweepScratch& scratch) {
    reached_[t] = walk_finds(source_, rows_, entry_, t, list_size_, scratch,
                             &expanded_[t])
                      ? 1
                      : 0;
  });
  return reached_;
}

}  // namespace tavrin::vector
