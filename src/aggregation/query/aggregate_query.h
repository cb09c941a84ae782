// Aggregate queries: the rows of an aggregate's groups (group key, final
// metric values, count, materialised entity id), filtered on the key
// ("where") and on the metric values ("having"), sorted and paged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/group/aggregate_group.h"
#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::aggregation {

// A query as read from its params object. where and having point into the
// params document.
struct AggregateQuery {
  std::string name;
  std::optional<codecs::JsonDocument::Node> where;
  std::optional<codecs::JsonDocument::Node> having;
  std::optional<std::string> order_by;
  bool descending = false;  // "order" is exactly "desc"
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
};

// Reads the params object. Failure: "Query params require 'name'" when
// "name" is missing or not a string (or params is not an object); every
// other member of the wrong type is ignored.
Result<AggregateQuery> read_query(const codecs::JsonDocument& doc,
                                  codecs::JsonDocument::Node params);

// A metric's final value from its state: sum; count; avg; min and max (0
// when nothing was counted); the sample stddev and variance (0 below two
// values); the linearly interpolated percentile p (0.5 when the definition
// gives none, clamped to [0, 1]); the number of distinct values.
double metric_value(const MetricDefinition& metric, const MetricState& state);

// The rows of `groups` that pass the listing rule (some metric count above
// 0) and the filters, sorted by order_by (stable; numbers before texts,
// NaN last in either direction) and paged, as the result JSON array.
std::string run_query(const AggregateDefinition& def, const GroupMap& groups,
                      const codecs::JsonDocument& params,
                      const AggregateQuery& query);

}  // namespace tavrin::aggregation
