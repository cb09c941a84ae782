// Module function sortTopKScores: converts and delegates.
#include <vector>

#include "boundary/registry_napi.h"
#include "query_planner/sort_top_k_scores.h"

namespace tavrin::query_planner {
namespace {

const auto kSortTopKScores =
    boundary::register_function<[](std::vector<double> scores, uint32_t k,
                                   bool descending) {
      return sort_top_k_scores(scores, k, descending);
    }>("sortTopKScores");

}  // namespace
}  // namespace tavrin::query_planner
