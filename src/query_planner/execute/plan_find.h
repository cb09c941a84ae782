// Execution of a find plan over three borrowed indexes: the graph stage,
// the filter stage, the visibility stage, then ordering or paging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "column_store/column_store.h"
#include "common/status.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "metadata_index/metadata_index.h"
#include "query_planner/find_plan.h"

namespace tavrin::query_planner {

// One page of a plan and how the candidate set shrank on the way.
struct FindPlanResult {
  // The page's UUIDs (36 characters each, back to back) and their ints, in
  // page order.
  std::string ids;
  std::vector<uint64_t> ints;
  uint64_t total = 0;       // candidates after visibility
  const char* empty_at = "none";  // "graph", "filter", "visibility"
  std::vector<const char*> stages;
  uint64_t neighbours = 0;  // distinct entities the walks reached
  uint64_t filtered = 0;    // candidates after graph and filter
  uint64_t ordered = 0;     // length of the ordered list
  uint64_t ids_materialized = 0;
};

// Runs `plan` (the parsed form below). Stages in order: the graph walks
// from the anchors (skipping anchors that are not mapped UUIDs), the filter
// within their result, the visibility exclusion, then `order_by_column`
// with k = offset + limit or the page taken from the walk's discovery
// order (else ascending ints). A stage that leaves no candidate ends the
// plan with an empty page and `empty_at` naming it. Only reads the three
// indexes; no generation is pinned. Errors: every message starts with
// "findPlan: " (the parse failures, the subtypes refusal, the
// failing operation's context, the ordering refusal).
Result<FindPlanResult> plan_find(const metadata_index::MetadataIndex& index,
                                 const graph::GraphAdjacencyIndex& graph,
                                 const column_store::ColumnStore& store,
                                 std::string_view plan_json);
Result<FindPlanResult> plan_find(const metadata_index::MetadataIndex& index,
                                 const graph::GraphAdjacencyIndex& graph,
                                 const column_store::ColumnStore& store,
                                 const FindPlan& plan);

// The plan checked alone: true, or the parse failure with "findPlan: " in
// front.
Result<bool> validate_find_plan(std::string_view plan_json);

// The filter that selects the entities whose "system.visibility" is one of
// `values`: {"system.visibility":v} for one value, else
// {"system.visibility":{"oneOf":[...]}} in the given order, written by the
// JSON writer. REQUIRES: values is not empty.
std::string visibility_filter_json(const std::vector<std::string>& values);

}  // namespace tavrin::query_planner
