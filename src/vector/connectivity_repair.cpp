/*
 * Tries to make each node of a neighbour graph findable from one entry point by adding or swapping
 * single edges. The main loop runs a sweep, recounts in-degrees and hands each missed node to a
 * RepairRound, which walks toward that node and tries the rows it met as anchors. Sweep and round
 * talk through flag vectors: the reached flags choose what to repair, and the changed flags tell
 * the next sweep which rows differ. The protection flags outlive the rounds, so a later swap
 * cannot undo an earlier repair.
 */
#include "vector/connectivity_repair.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "vector/build_log.h"
#include "vector/distance.h"
#include "vector/greedy_search.h"
#include "vector/self_recall_sweep.h"

namespace tavrin::vector {
namespace {

uint64_t count_zero(const std::vector<uint8_t>& flags) {
  uint64_t zero = 0;
  for (const uint8_t flag : flags) zero += flag == 0;
  return zero;
}

// One repair round over the nodes the sweep missed; state shared with the
// rounds before it through `protected_nodes`.
class RepairRound {
 public:
  RepairRound(const VectorSource& source, NeighborRows& rows, uint32_t entry,
              uint64_t list_size, std::vector<uint8_t>& protected_nodes,
              SearchScratch& scratch)
      : source_(source),
        rows_(rows),
        entry_(entry),
        list_size_(list_size),
        protected_(protected_nodes),
        scratch_(scratch),
        changed_(rows.node_count(), 0) {}

  // One flag per row, set for each row a repair changed (for the next sweep).
  const std::vector<uint8_t>& changed() const { return changed_; }
  void clear_changed() { std::fill(changed_.begin(), changed_.end(), 0); }

  // Counts afresh from the rows, so a round starts from exact numbers; try_anchor then keeps them
  // current as it adds and evicts edges.
  void count_in_degrees() {
    const uint64_t n = rows_.node_count();
    in_degree_.assign(n, 0);
    for (uint64_t k = 0; k < n; ++k) {
      rows_.read_row(static_cast<uint32_t>(k), scratch_.row);
      for (const uint32_t v : scratch_.row) {
        // Has to come before the increment: in_degree_ holds exactly n entries, so a larger id
        // would write past its end.
        TAVRIN_CHECK(v < n, "vector index: neighbour id outside the graph");
        ++in_degree_[v];
      }
    }
  }

  // Tries to give u an in-edge; true when it has one.
  bool repair(uint32_t u) {
    // The scratch is shared by all repairs, so what the previous node's walk left must go before
    // this one starts.
    scratch_.candidates.reset(list_size_);
    scratch_.visited_set.clear();
    scratch_.visited.clear();
    greedy_search(source_, rows_, entry_, source_.vector(u),
                  /*exclude_self=*/false, u, scratch_);
    anchors_.clear();
    for (const Candidate& c : scratch_.candidates.entries())
      anchors_.push_back(c.id);
    // The entry point is the last resort after the walk's own candidates. If it was already among
    // them it is merely tried again, with the same refusal.
    anchors_.push_back(entry_);
    for (const uint32_t a : anchors_) {
      if (a == u) continue;  // never a self-loop
      if (try_anchor(a, u)) {
        // Set at once rather than at the end of the round, so that the next node repaired in this
        // round cannot evict the edge just made.
        protected_[u] = 1;
        return true;
      }
    }
    return false;
  }

 private:
  // Puts u into a's row: into a free slot if there is one, otherwise over the least needed
  // unprotected edge. An edge already present counts as success and leaves the row unflagged.
  // False means the row is full and each edge in it leads to a protected node.
  bool try_anchor(uint32_t a, uint32_t u) {
    TryAddOutcome added = rows_.try_add_neighbor(a, u);
    switch (added.kind) {
      case TryAddOutcome::Kind::kAdded:
        ++in_degree_[u];
        changed_[a] = 1;
        return true;
      case TryAddOutcome::Kind::kAlreadyPresent:
        return true;
      case TryAddOutcome::Kind::kFull:
        break;
    }
    std::vector<uint32_t>& row = added.row;
    const float* a_vector = source_.vector(a);
    const uint64_t dim = source_.dim();
    // row.size() stands for "nothing chosen yet", and is still there after the loop when no edge
    // may go.
    size_t chosen = row.size();
    bool chosen_spare = false;
    float chosen_distance = 0.0f;
    for (size_t j = 0; j < row.size(); ++j) {
      const uint32_t w = row[j];
      if (protected_[w]) continue;
      const bool spare = in_degree_[w] >= 2;  // w keeps another in-edge
      const float d = l2_squared(a_vector, source_.vector(w), dim);
      // Spare beats distance, and distance decides only between equals. Example: A has in-degree 1
      // at distance 9, B 3 at 4, C 2 at 6. A is taken first, B replaces it because it is spare,
      // and C replaces B because 6 > 4. With A alone, A would be evicted and left for the next
      // sweep to judge.
      const bool better =
          chosen == row.size() || (spare && !chosen_spare) ||
          (spare == chosen_spare && d > chosen_distance);
      if (better) {
        chosen = j;
        chosen_spare = spare;
        chosen_distance = d;
      }
    }
    if (chosen == row.size()) return false;  // every edge protected
    const uint32_t evicted = row[chosen];
    row[chosen] = u;
    rows_.replace_row(a, row);
    changed_[a] = 1;
    // The counter is unsigned; going below zero would wrap to a huge value and make the node look
    // spare.
    if (in_degree_[evicted] > 0) --in_degree_[evicted];
    ++in_degree_[u];
    return true;
  }

  const VectorSource& source_;
  NeighborRows& rows_;
  const uint32_t entry_;
  const uint64_t list_size_;
  std::vector<uint8_t>& protected_;
  SearchScratch& scratch_;
  std::vector<uint32_t> in_degree_;
  std::vector<uint32_t> anchors_;
  std::vector<uint8_t> changed_;
};

}  // namespace

RepairOutcome connectivity_repair(const VectorSource& source,
                                  NeighborRows& rows, uint32_t entry,
                                  uint64_t max_degree,
                                  uint64_t search_list_size) {
  // An empty graph still needs a limit of at least 1; its first sweep misses nothing and ends
  // clean.
  return connectivity_repair_with_round_limit(
      source, rows, entry, max_degree, search_list_size,
      std::max<uint64_t>(rows.node_count(), 1));
}

RepairOutcome connectivity_repair_with_round_limit(
    const VectorSource& source, NeighborRows& rows, uint32_t entry,
    uint64_t max_degree, uint64_t search_list_size, uint64_t round_limit) {
  const uint64_t n = rows.node_count();
  TAVRIN_CHECK(max_degree >= 1 && max_degree == rows.max_degree(),
               "connectivity repair: degree outside the rows");
  // Ids run to n - 1, so this bound also keeps each of them different from kEmptySlot.
  TAVRIN_CHECK(n <= source.count() && n < kEmptySlot,
               "connectivity repair: more rows than vectors");
  TAVRIN_CHECK(n == 0 || entry < n,
               "connectivity repair: entry point outside the graph");
  const uint64_t list_size = std::max(search_list_size, max_degree);
  std::vector<uint8_t> protected_nodes(n, 0);
  SearchScratch scratch(max_degree);
  RepairRound round(source, rows, entry, list_size, protected_nodes, scratch);
  // Each sweep after the first walks again only what the repairs changed.
  SelfRecallSweep sweep(source, rows, entry, list_size);

  RepairOutcome outcome;
  auto clean = [&] {
    if (outcome.repaired != 0)
      build_log_line("connectivity repair reached a clean fixpoint after " +
                     std::to_string(outcome.rounds) + " round(s) (" +
                     std::to_string(outcome.repaired) +
                     " reconnected, 0 unreachable)");
    return outcome;
  };
  for (;;) {
    ++outcome.rounds;
    const std::vector<uint8_t>& reached = sweep.run(round.changed());
    // Cleared only after the sweep has read the flags and before new repairs set them, so each
    // sweep sees exactly the changes made since the one before.
    round.clear_changed();
    const uint64_t missing = count_zero(reached);
    if (missing == 0) return clean();
    round.count_in_degrees();
    uint64_t repaired = 0;
    uint64_t no_anchor = 0;
    for (uint64_t u = 0; u < n; ++u) {
      if (reached[u]) continue;
      if (round.repair(static_cast<uint32_t>(u)))
        ++repaired;
      else
        ++no_anchor;
    }
    outcome.repaired += repaired;
    if (no_anchor != 0)
      build_log_line("connectivity repair: " + std::to_string(no_anchor) +
                     " node(s) found no evictable anchor slot this round (" +
                     std::to_string(repaired) + " repaired)");
    // Without a single repair the rows are unchanged, so another round would meet the same full
    // rows and fail the same way.
    if (repaired == 0) {
      outcome.unreachable = missing;
      build_log_line(
          "connectivity repair STOPPED after " +
          std::to_string(outcome.rounds) +
          " round(s): no progress possible \u2014 " + std::to_string(missing) +
          " node(s) remain unreachable (every anchor candidate row is "
          "saturated with protected repair edges); recall for those rows is "
          "broken and this build should not ship");
      return outcome;
    }
    if (outcome.rounds >= round_limit) {
      // The last round's repairs are checked by one more sweep, which opens
      // no round: clean, or a failure to converge.
      outcome.unreachable = count_zero(sweep.run(round.changed()));
      if (outcome.unreachable == 0) return clean();
      build_log_line("connectivity repair FAILED to converge after " +
                     std::to_string(round_limit) + " rounds \u2014 " +
                     std::to_string(outcome.unreachable) +
                     " node(s) remain unreachable from the entry point; recall "
                     "for those rows is broken and this build should not ship");
      return outcome;
    }
  }
}

}  // namespace tavrin::vector
