// Ranking of an array of scores: the positions of the best k, best first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::query_planner {

// The first min(k, scores.size()) positions in the result order: every
// number (infinities included) before every NaN; numbers greatest first
// when `descending`, else least first, -0 equal to +0; equal numbers, and
// NaNs among themselves, by ascending position. With k below the number of
// scores a heap of at most k entries selects them (n log k, k entries of
// memory); otherwise every position is sorted.
// REQUIRES: scores.size() <= UINT32_MAX.
std::vector<uint32_t> sort_top_k_scores(std::span<const double> scores,
                                        uint32_t k, bool descending);

}  // namespace tavrin::query_planner
