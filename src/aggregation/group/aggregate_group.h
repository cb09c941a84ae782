// Group records: the running state of each metric of one group, the group
// itself, and the map of groups of one aggregate.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/group/value_counts.h"
#include "aggregation/group_key/group_key.h"
#include "common/flat_text_map.h"

namespace tavrin::aggregation {

struct MetricState {
  double sum = 0;
  uint64_t count = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double m2 = 0;  // squared deviations; kept for stddev and variance only
  ValueCounts value_counts;
};

struct NamedMetric {
  std::string name;
  MetricState state;
};

struct AggregateGroup {
  GroupKey key;
  std::vector<NamedMetric> metrics;  // ascending byte order of name
  std::optional<std::string> materialized_entity_id;
  uint64_t last_updated = 0;  // milliseconds since the Unix epoch

  // The state under `name`, or nullptr. `hint` is where the name usually
  // is (the metric's index in its definition), checked first.
  MetricState* find_metric(std::string_view name, size_t hint = 0);
  const MetricState* find_metric(std::string_view name, size_t hint = 0) const;
  // The state under `name`, added empty when missing.
  MetricState& metric(std::string_view name, size_t hint = 0);
  // Whether some metric (under any name) has a count other than 0.
  bool has_counts() const;
};

// The groups of one aggregate by group key text. No defined order.
using GroupMap = FlatTextMap<AggregateGroup>;

// A fresh group: the key, an empty state per metric of the definition, no
// materialised entity, lastUpdated `now_ms`.
AggregateGroup new_group(GroupKey key,
                         const std::vector<MetricDefinition>& metrics,
                         uint64_t now_ms);

}  // namespace tavrin::aggregation
