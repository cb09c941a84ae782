/*
 * Checks, for each node of a graph, whether a greedy walk from the entry node toward that node's
 * own vector meets the node. A one-shot sweep walks all nodes and keeps nothing, while the class
 * version also stores which rows each walk read. Later runs then repeat only walks that read a
 * changed row and keep the earlier flag for the rest. The stored rows live in per-block byte
 * strings under a byte budget; once that is exceeded they are dropped and every run walks all
 * nodes again.
 */
#include "vector/self_recall_sweep.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/clock.h"
#include "common/coding.h"
#include "common/fatal.h"
#include "common/thread_pool.h"
#include "vector/build_log.h"
#include "vector/distance.h"
#include "vector/greedy_search.h"
#include "vector/vamana_pass.h"

namespace tavrin::vector {

// Expands the nearest unexpanded candidate until expand_row returns false, which counts as finding
// t, or until no candidate is left. With `expanded` given, it receives the id of each row read, in
// walk order.
bool walk_finds(const VectorSource& source, const NeighborRows& rows,
                uint32_t entry, uint32_t t, uint64_t list_size,
                SweepScratch& scratch, std::vector<uint32_t>* expanded) {
  // Cleared ahead of the entry shortcut, or the entry would be recorded with the previous node's
  // rows. Its empty record never meets a changed row, so incremental runs do not walk it again.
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
    // Noted before the row is expanded, so the row that ends the walk is recorded too; a later
    // change to that row could lose t.
    if (expanded != nullptr) expanded->push_back(list[next].id);
    if (!expand_row(source, rows, list[next].id, query, t, list,
                    scratch.visited_set, scratch.row, scratch.fresh))
      return true;
  }
  // Every entry a duplicate of t's vector: t is as good as found.
  return list.size() >= list_size && list[list.size() - 1].distance <= 0.0f;
}

namespace {

// Runs `walks` (the walks of `count` of the n nodes, on the pool) between
// the start and end lines of a large build's sweep.
template <typename Walks>
void timed_sweep(uint64_t n, uint64_t count, const std::vector<uint8_t>& reached,
                 const Walks& walks) {
  // Smaller builds sweep without log lines. The missing count below covers all n flags, including
  // those kept from earlier runs, even when only `count` nodes were walked.
  const bool timed = n >= kProgressNodes;
  const auto start = Clock::system()->monotonic();
  if (timed)
    build_log_line("self-recall sweep over " + std::to_string(count) +
                   (count == n ? "" : " of " + std::to_string(n)) +
                   " nodes (the repair's reachability criterion)...");
  walks();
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
  timed_sweep(n, n, reached, [&] {
    // Claimed 64 nodes at a time: walks differ much in length.
    std::vector<SweepScratch> scratches(claim_task_count(n, 64));
    parallel_claims(n, 64, [&](size_t task, size_t begin, size_t end) {
      SweepScratch& scratch = scratches[task];
      for (size_t t = begin; t < end; ++t)
        reached[t] = walk_finds(source, rows, entry, static_cast<uint32_t>(t),
                                list_size, scratch)
                         ? 1
                         : 0;
    });
  });
  return reached;
}

uint64_t default_sweep_budget(const NeighborRows& rows) {
  // The size of a 4-byte id table with every row at full degree: 1,000,000 nodes of degree 64 give
  // 256,000,000 bytes.
  return rows.node_count() * rows.max_degree() * sizeof(uint32_t);
}

SelfRecallSweep::SelfRecallSweep(const VectorSource& source,
                                 const NeighborRows& rows, uint32_t entry,
                                 uint64_t list_size)
    : SelfRecallSweep(source, rows, entry, list_size,
                      default_sweep_budget(rows)) {}

SelfRecallSweep::SelfRecallSweep(const VectorSource& source,
                                 const NeighborRows& rows, uint32_t entry,
                                 uint64_t list_size, uint64_t budget_bytes)
    : source_(source),
      rows_(rows),
      entry_(entry),
      list_size_(list_size),
      budget_bytes_(budget_bytes) {}

// Decodes the rows recorded for t and stops at the first changed one. If none changed, repeating
// the walk would read the same rows and end the same way, so the old flag stands. Needs the
// records of an earlier run.
bool SelfRecallSweep::met_changed_row(
    uint64_t t, const std::vector<uint8_t>& changed) const {
  const uint8_t* block = blocks_[t / kBlockNodes].data();
  // Ends are offsets within a block, so a block's first node starts at 0 and not at the end of the
  // node before it.
  const uint8_t* p = block + (t % kBlockNodes == 0 ? 0 : ends_[t - 1]);
  const uint8_t* const end = block + ends_[t];
  uint32_t r = 0;
  while (p != end) {
    uint32_t delta;
    p = get_varint32(p, &delta);
    r += delta;
    if (changed[r]) return true;
  }
  return false;
}

// Walks the chosen nodes of block b (all when `walk` is null) and, when recording, rebuilds the
// block's byte string. Tasks need no lock for flags, ends and blocks because each block is claimed
// by one task.
void SelfRecallSweep::walk_block(uint64_t b, const std::vector<uint8_t>* walk,
                                 bool record, SweepScratch& scratch) {
  const uint64_t begin = b * kBlockNodes;
  const uint64_t end = std::min(begin + kBlockNodes, rows_.node_count());
  auto walks = [&](uint64_t t) { return walk == nullptr || (*walk)[t] != 0; };
  bool any = false;
  for (uint64_t t = begin; t < end && !any; ++t) any = walks(t);
  // An untouched block keeps its bytes and ends, which still match each other.
  if (!any) return;
  // Past the budget, a run only walks: its coded rows are dropped anyway.
  record = record && !over_budget_.load(std::memory_order_relaxed);
  std::vector<uint8_t>& coded = scratch.coded;
  coded.clear();
  const std::vector<uint8_t>& old = blocks_.empty() ? coded : blocks_[b];
  uint32_t old_start = 0;
  for (uint64_t t = begin; t < end; ++t) {
    // The old end is read before the new one overwrites it, and old_start carries it to the next
    // node. With old ends 4, 9, 12 and a middle node now coded in 7 bytes, the new ends are 4, 11,
    // 14, while the third node still copies old bytes 9 to 12.
    const uint32_t old_end = record ? ends_[t] : 0;
    if (walks(t)) {
      std::vector<uint32_t>* expanded = record ? &scratch.expanded : nullptr;
      reached_[t] = walk_finds(source_, rows_, entry_, static_cast<uint32_t>(t),
                               list_size_, scratch, expanded)
                        ? 1
                        : 0;
      if (record) {
        // Only membership matters later, so walk order can go. Sorting keeps the differences small
        // and non-negative: rows 300, 3, 10 are stored as 3, 7, 290.
        std::sort(scratch.expanded.begin(), scratch.expanded.end());
        const size_t at = coded.size();
        coded.resize(at + 5 * scratch.expanded.size());  // at most 5 a row
        uint8_t* p = coded.data() + at;
        uint32_t previous = 0;
        for (const uint32_t r : scratch.expanded) {
          p = put_varint32(p, r - previous);
          previous = r;
        }
        coded.resize(static_cast<size_t>(p - coded.data()));
      }
    } else if (record) {
      coded.insert(coded.end(), old.begin() + old_start, old.begin() + old_end);
    }
    old_start = old_end;
    if (record && coded.size() > UINT32_MAX) {
      // A block whose ends no longer fit: counted as past the budget.
      over_budget_.store(true, std::memory_order_relaxed);
      record = false;
    }
    if (record) ends_[t] = static_cast<uint32_t>(coded.size());
  }
  if (!record) return;
  // Only growth counts: the sum over blocks is then the same in any order
  // of the blocks, and bounds the bytes held.
  const uint64_t growth = coded.size() > old.size() ? coded.size() - old.size() : 0;
  if (coded_bytes_.fetch_add(growth, std::memory_order_relaxed) + growth >
      budget_bytes_)
    over_budget_.store(true, std::memory_order_relaxed);
  blocks_[b].assign(coded.begin(), coded.end());
}

// `changed` must flag every row altered since the previous run, or stale flags survive; the first
// run ignores it and walks every node. The returned reference is to flags that the next run
// updates in place.
const std::vector<uint8_t>& SelfRecallSweep::run(
    const std::vector<uint8_t>& changed) {
  const uint64_t n = rows_.node_count();
  const uint64_t block_count = (n + kBlockNodes - 1) / kBlockNodes;
  const std::vector<uint8_t>* walk = nullptr;  // every node
  uint64_t count = n;
  if (!walked_) {
    reached_.assign(n, 0);
    if (incremental_) {
      blocks_.assign(block_count, {});
      ends_.assign(n, 0);
    }
    walked_ = true;
  } else if (incremental_) {
    TAVRIN_CHECK(changed.size() == n, "self-recall sweep: changed flags");
    pending_.assign(n, 0);
    // Finished for all nodes before any walk starts, since walk_block rewrites the records read
    // here.
    parallel_for(0, n, 1024, [&](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t)
        pending_[t] = met_changed_row(t, changed) ? 1 : 0;
    });
    count = 0;
    for (const uint8_t flag : pending_) count += flag;
    walk = &pending_;
  }
  const bool record = incremental_;
  coded_bytes_.store(kept_bytes_, std::memory_order_relaxed);
  over_budget_.store(false, std::memory_order_relaxed);
  timed_sweep(n, count, reached_, [&] {
    // Claimed a block at a time: walks differ much in length, and after
    // the first run most blocks have none to walk.
    std::vector<SweepScratch> scratches(claim_task_count(block_count, 1));
    parallel_claims(block_count, 1, [&](size_t task, size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b)
        walk_block(b, walk, record, scratches[task]);
    });
  });
  last_walked_ = count;
  if (!incremental_) return reached_;
  // The flags are complete even now, because walks go on after recording stops. The records may be
  // partial, so they are discarded; swapping with empty vectors frees their memory, which clear()
  // would not.
  if (over_budget_.load(std::memory_order_relaxed)) {
    incremental_ = false;
    std::vector<std::vector<uint8_t>>().swap(blocks_);
    std::vector<uint32_t>().swap(ends_);
    std::vector<uint8_t>().swap(pending_);
    kept_bytes_ = 0;
  } else {
    // Summed afresh because coded_bytes_ counts growth only and misses blocks that shrank.
    kept_bytes_ = 0;
    for (const std::vector<uint8_t>& block : blocks_) kept_bytes_ += block.size();
  }
  return reached_;
}

}  // namespace tavrin::vector
