/*
 * Checks sort_top_k_scores twice: against a hand-written table, and against a std::stable_sort
 * reference on generated scores. Both hold it to one order: NaN of either sign goes last whichever
 * direction is asked for, equal scores keep index order, and a k beyond the input returns the
 * whole input.
 */
#include "query_planner/sort_top_k_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace tavrin::query_planner {
namespace {
namespace sort_top_k_scores_test {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SortTopKScores, EdgeTable) {
  struct Case {
    std::vector<double> scores;
    uint32_t k;
    bool descending;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, 2, true, {0, 2}},
      {{3, 1, 2}, 5, false, {1, 2, 0}},
      {{5, 5, 5}, 2, true, {0, 1}},
      {{kNan, 1, kNan, 2}, 3, true, {3, 1, 0}},
      {{kNan, 1, kNan, 2}, 3, false, {1, 3, 0}},
      {{kNan, 1, kNan, 2}, 4, true, {3, 1, 0, 2}},
      {{-kNan, 1}, 1, false, {1}},
      {{0.0, -0.0}, 2, true, {0, 1}},
      {{-0.0, 0.0}, 1, false, {0}},
      {{kInf, -kInf, kNan}, 3, false, {1, 0, 2}},
      {{}, 3, true, {}},
      {{1, 2}, 0, true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sort_top_k_scores(c.scores, c.k, c.descending), c.want);
}

// The heap branch (k < n) and the full sort agree with a stable sort.
TEST(SortTopKScores, BothBranchesMatchAStableSort) {
  std::mt19937 rng(7);
  // Nine values drawn up to 40 times make ties common, so a result that loses index order shows
  // up.
  const std::vector<double> pool = {kNan, -kNan, 0.0, -0.0, 1, -1, kInf, -kInf, 2.5};
  for (int round = 0; round < 50; ++round) {
    std::vector<double> scores(1 + rng() % 40);
    for (double& s : scores) s = pool[rng() % pool.size()];
    for (bool descending : {false, true}) {
      std::vector<uint32_t> order(scores.size());
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const double x = scores[a], y = scores[b];
        // Ranks a number before a NaN and treats two NaNs as equal. A plain < is false both ways
        // against NaN, which would tie NaN with every number and break the strict weak ordering
        // std::stable_sort requires.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return descending ? x > y : x < y;
      });
      // With 40 scores, 1 and 3 are partial requests, 40 is exactly n, and 1000 is clamped to 40
      // in want.
      for (uint32_t k : {1u, 3u, static_cast<uint32_t>(scores.size()), 1000u}) {
        std::vector<uint32_t> want(order.begin(),
                                   order.begin() + std::min<size_t>(k, order.size()));
        EXPECT_EQ(sort_top_k_scores(scores, k, descending), want);
      }
    }
  }
}

}  // namespace sort_top_k_scores_test
}  // namespace
}  // namespace tavrin::query_planner
