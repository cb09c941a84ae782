/*
 * Finds, inserts and creates the metric states of a group. Lookup and insertion both use binary
 * search, so they depend on the metrics staying in ascending byte order of name. Insertion
 * preserves that order, while a fresh group copies the order of the definition's list, which must
 * therefore already be sorted.
 */
#include "aggregation/group/aggregate_group.h"

#include <algorithm>

namespace tavrin::aggregation {

namespace {

// Metrics is deduced as const or non-const, so one body serves both lookups. A wrong or
// out-of-range hint only costs the binary search.
template <class Metrics>
auto* find_in(Metrics& metrics, std::string_view name, size_t hint) {
  if (hint < metrics.size() && metrics[hint].name == name)
    return &metrics[hint].state;
  auto it = std::lower_bound(
      metrics.begin(), metrics.end(), name,
      [](const NamedMetric& m, std::string_view n) {
        return std::string_view(m.name) < n;
      });
  return it != metrics.end() && it->name == name ? &it->state : nullptr;
}

}  // namespace

MetricState* AggregateGroup::find_metric(std::string_view name, size_t hint) {
  return find_in(metrics, name, hint);
}

const MetricState* AggregateGroup::find_metric(std::string_view name,
                                               size_t hint) const {
  return find_in(metrics, name, hint);
}

// An insertion shifts or reallocates the vector, so pointers and references to states obtained
// earlier must not be used afterwards.
MetricState& AggregateGroup::metric(std::string_view name, size_t hint) {
  if (MetricState* m = find_metric(name, hint)) return *m;
  auto it = std::lower_bound(
      metrics.begin(), metrics.end(), name,
      [](const NamedMetric& m, std::string_view n) {
        return std::string_view(m.name) < n;
      });
  return metrics.insert(it, NamedMetric{std::string(name), {}})->state;
}

bool AggregateGroup::has_counts() const {
  for (const NamedMetric& m : metrics)
    if (m.state.count != 0) return true;
  return false;
}

AggregateGroup new_group(GroupKey key,
                         const std::vector<MetricDefinition>& metrics,
                         uint64_t now_ms) {
  AggregateGroup g;
  g.key = std::move(key);
  g.metrics.reserve(metrics.size());
  for (const MetricDefinition& m : metrics)
    g.metrics.push_back(NamedMetric{m.name, {}});
  g.last_updated = now_ms;
  return g;
}

}  // namespace tavrin::aggregation
