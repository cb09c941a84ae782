#include "vector/vamana_pass.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <memory>
#include <numeric>
#include <span>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/thread_pool.h"
#include "vector/build_log.h"
#include "vector/insert_node.h"
#include "vector/random.h"

namespace tavrin::vector {

std::vector<uint32_t> pass_order(uint64_t n, uint64_t seed, float alpha) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  if (n < 2) return order;
  Xoshiro256pp gen(seed + std::bit_cast<uint32_t>(alpha));  // wraps
  for (uint64_t i = n - 1; i >= 1; --i) {
    const uint32_t j = uniform_below(gen, static_cast<uint32_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

std::string pass_label(int pass, float alpha) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, alpha);
  std::string number(text, ec == std::errc() ? end : text);
  if (number.find_first_not_of("-0123456789") == std::string::npos)
    number += ".0";
  return std::to_string(pass) + "/2 (alpha=" + number + ")";
}

PassProgress::PassProgress(std::string label, uint64_t n, Sink sink)
    : label_(std::move(label)), n_(n), sink_(std::move(sink)) {
  if (!sink_) sink_ = build_log_line;
  start_ = Clock::system()->monotonic();
}

void PassProgress::start() {
  start_ = Clock::system()->monotonic();
  sink_("Vamana pass " + label_ + " starting over " + std::to_string(n_) +
        " nodes...");
}

void PassProgress::report(uint64_t k) {
  const uint64_t done = done_.fetch_add(k, std::memory_order_relaxed) + k;
  uint64_t scaled;
  if (__builtin_mul_overflow(done, uint64_t{20}, &scaled)) scaled = UINT64_MAX;
  const uint64_t bucket = std::min<uint64_t>(20, scaled / std::max<uint64_t>(n_, 1));
  uint64_t last = last_bucket_.load(std::memory_order_relaxed);
  while (last < bucket) {
    if (last_bucket_.compare_exchange_weak(last, bucket,
                                           std::memory_order_relaxed)) {
      const std::chrono::duration<double> elapsed =
          Clock::system()->monotonic() - start_;
      sink_(line(label_, bucket, done, n_, elapsed.count()));
      return;
    }
  }
}

std::string PassProgress::line(std::string_view label, uint64_t bucket,
                               uint64_t done, uint64_t n,
                               double elapsed_seconds) {
  const double elapsed = std::max(elapsed_seconds, 1e-6);
  const double rate = static_cast<double>(done) / elapsed;
  const double left = done >= n ? 0.0 : static_cast<double>(n - done);
  const double eta_minutes = left / std::max(rate, 1.0) / 60.0;
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%.0f nodes/s, ETA %.1f min)", rate,
                eta_minutes);
  return "Vamana pass " + std::string(label) + " - " +
         std::to_string(bucket * 5) + "% (" + std::to_string(done) + "/" +
         std::to_string(n) + " nodes, " + numbers;
}

namespace {

// The parallel pass: the order is inserted in rounds whose size doubles up
// to a cap. A round's walks and prunes run on the pool against the rows as
// the round found them; then the new rows are written, and the back-edges
// to each target row are merged in once per round, a full row re-pruned
// once for all its new edges rather than once per edge. The rows a round
// reads are not written during its walks, so the graph depends on the seed
// only, not on the threads or the schedule.
class BatchedInsertion {
 public:
  BatchedInsertion(const VectorSource& source, NeighborRows& rows,
                   uint32_t entry, uint64_t max_degree, uint64_t limit,
                   float alpha, uint64_t grain)
      : source_(source),
        rows_(rows),
        entry_(entry),
        max_degree_(max_degree),
        limit_(limit),
        alpha_(alpha),
        grain_(grain) {}

  void run(const std::vector<uint32_t>& order, PassProgress* progress) {
    const uint64_t n = order.size();
    const uint64_t cap = round_cap(n);
    out_ids_.resize(cap * max_degree_);
    out_lengths_.resize(cap);
    pending_count_.assign(n, 0);
    // Only a graded prune's rows are noted: the strict pass keeps none.
    notes_.assign(alpha_ > 1.0f ? rows_.node_count() : 0, PrunedRowNote{});
    for (uint64_t done = 0, size = 1; done < n;
         done += size, size = std::min(size * 2, cap)) {
      size = std::min(size, n - done);
      const std::span<const uint32_t> round(order.data() + done, size);
      choose_rows(round, progress);
      for (uint64_t i = 0; i < size; ++i)
        rows_.replace_row(round[i], out_row(i));
      group_back_edges(round);
      merge_back_edges();
    }
  }

 private:
  // The largest round: a tenth of the nodes (at least 64), so that a row
  // gathers several back-edges per round while each round still sees the
  // rows that the earlier ones wrote (a fifth already costs recall on
  // isotropic clusters).
  static uint64_t round_cap(uint64_t n) {
    return std::max<uint64_t>(64, n / 10);
  }

  // Node u's note, or null in a pass that keeps none.
  PrunedRowNote* note(uint32_t u) {
    return notes_.empty() ? nullptr : &notes_[u];
  }

  std::span<const uint32_t> out_row(uint64_t i) const {
    return {out_ids_.data() + i * max_degree_, out_lengths_[i]};
  }

  // A loop over `count` items on the pool, the workers claiming `batch`
  // items at a time (walks differ much in length), each task with a scratch
  // of its own, kept for later loops. Which task runs an item never changes
  // its result.
  template <typename Body>
  void parallel_with_scratch(size_t count, size_t batch, const Body& body) {
    while (scratches_.size() < claim_task_count(count, batch))
      scratches_.push_back(std::make_unique<SearchScratch>(max_degree_));
    parallel_claims(count, batch, [&](size_t task, size_t begin, size_t end) {
      body(*scratches_[task], begin, end);
    });
  }

  void choose_rows(std::span<const uint32_t> round, PassProgress* progress) {
    parallel_with_scratch(round.size(), grain_,
                          [&](SearchScratch& s, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        choose_out_row(source_, rows_, entry_, round[i], max_degree_, limit_,
                       alpha_, s, note(round[i]));
        std::copy(s.pruned.begin(), s.pruned.end(),
                  out_ids_.begin() + static_cast<ptrdiff_t>(i * max_degree_));
        out_lengths_[i] = static_cast<uint32_t>(s.pruned.size());
      }
      if (progress != nullptr) progress->report(end - begin);
    });
  }

  // Lists each target's new in-neighbours, in round order, by a counting
  // sort: targets_ in order of first appearance, sources_ grouped by target.
  void group_back_edges(std::span<const uint32_t> round) {
    targets_.clear();
    for (uint64_t i = 0; i < round.size(); ++i)
      for (const uint32_t u : out_row(i))
        if (u != round[i] && pending_count_[u]++ == 0) targets_.push_back(u);
    starts_.resize(targets_.size() + 1);
    uint32_t at = 0;
    for (size_t t = 0; t < targets_.size(); ++t) {
      starts_[t] = at;
      const uint32_t count = pending_count_[targets_[t]];
      pending_count_[targets_[t]] = at;  // now the target's write cursor
      at += count;
    }
    starts_[targets_.size()] = at;
    sources_.resize(at);
    for (uint64_t i = 0; i < round.size(); ++i)
      for (const uint32_t u : out_row(i))
        if (u != round[i]) sources_[pending_count_[u]++] = round[i];
    for (const uint32_t u : targets_) pending_count_[u] = 0;
  }

  void merge_back_edges() {
    parallel_with_scratch(targets_.size(), 64,
                          [&](SearchScratch& s, size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) {
        const uint32_t u = targets_[t];
        rows_.read_row(u, s.row);
        merge_into_row(
            source_, rows_, u, s.row,
            {sources_.data() + starts_[t], sources_.data() + starts_[t + 1]},
            max_degree_, alpha_, s, note(u));
      }
    });
  }

  const VectorSource& source_;
  NeighborRows& rows_;
  const uint32_t entry_;
  const uint64_t max_degree_;
  const uint64_t limit_;
  const float alpha_;
  const uint64_t grain_;
  std::vector<uint32_t> out_ids_;      // the round's new rows, R slots each
  std::vector<uint32_t> out_lengths_;
  std::vector<uint32_t> pending_count_;  // per node; zero between rounds
  // Per node, what the prune that last wrote its row tells of it (rows
  // written otherwise, and those of the pass before, have none); empty in
  // the strict pass (alpha <= 1), whose prunes have nothing to note.
  std::vector<PrunedRowNote> notes_;
  std::vector<uint32_t> targets_;
  std::vector<uint32_t> starts_;   // targets_[t]'s sources: [starts_[t], starts_[t + 1])
  std::vector<uint32_t> sources_;
  std::vector<std::unique_ptr<SearchScratch>> scratches_;
};

}  // namespace

void vamana_pass(const VamanaParams& params, const VectorSource& source,
                 NeighborRows& rows, uint32_t entry, int pass, float alpha) {
  const uint64_t n = rows.node_count();
  const uint64_t max_degree = params.max_degree;
  TAVRIN_CHECK(max_degree >= 1 && max_degree == rows.max_degree(),
               "vamana pass: degree outside the rows");
  TAVRIN_CHECK(n <= source.count() && n < kEmptySlot,
               "vamana pass: more rows than vectors");
  if (n == 0) return;
  TAVRIN_CHECK(entry < n, "vamana pass: entry point outside the graph");
  const uint64_t limit = params.walk_limit();
  const std::vector<uint32_t> order = pass_order(n, params.seed, alpha);

  const bool progress_on = n >= kProgressNodes;
  PassProgress progress(pass_label(pass, alpha), n);
  if (progress_on) progress.start();

  const uint64_t grain = std::max<uint64_t>(params.parallel_batch, 1);
  if (!params.parallel || grain >= n) {
    // One chunk holds every node: inserted one after the other.
    SearchScratch scratch(max_degree);
    for (const uint32_t node : order)
      insert_node(source, rows, entry, node, max_degree, limit, alpha, scratch);
    if (progress_on) progress.report(n);
    return;
  }
  BatchedInsertion(source, rows, entry, max_degree, limit, alpha, grain)
      .run(order, progress_on ? &progress : nullptr);
}

}  // namespace tavrin::vector
