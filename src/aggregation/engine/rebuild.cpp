/*
 * Turns the elements of a JSON array into groups by passing each one that meets the filter through
 * projection and then through apply_change as an add. Short arrays fill a single map on the
 * calling thread. Longer ones fill one map per chunk, and the maps are then folded into the first,
 * where groups with equal key text combine metric by metric.
 */
#include "aggregation/engine/rebuild.h"

#include <algorithm>
#include <vector>

#include "aggregation/group/accumulate.h"
#include "aggregation/group_key/entity_projection.h"
#include "common/thread_pool.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;

namespace {

void add_entities(const AggregateDefinition& def, const SourceWhere& where,
                  const JsonDocument& doc, const Node* first, const Node* last,
                  const Clock& clock, GroupMap& groups) {
  EntityProjection projection;
  for (const Node* n = first; n != last; ++n) {
    const DocView entity(doc, *n);
    if (!where.matches(entity)) continue;
    project_entity(entity, def, &projection);
    // An add needs no earlier projection, and the null outcome means that touched keys are not
    // recorded.
    apply_change(def, groups, projection, ChangeOp::kAdd, nullptr,
                 clock.wall_ms(), nullptr);
  }
}

void merge_state(MetricState& a, const MetricState& b) {
  // Each mean divides by its count, so both must be above zero. m2 is combined before count and
  // sum change because it needs both old means: {2, 4} has m2 2 and mean 3, {9} has m2 0 and mean
  // 9, giving 2 + 0 + 36 * 2 * 1 / 3 = 26.
  if (a.count > 0 && b.count > 0) {
    const double na = static_cast<double>(a.count);
    const double nb = static_cast<double>(b.count);
    const double delta = b.sum / nb - a.sum / na;
    a.m2 = a.m2 + b.m2 + delta * delta * na * nb / (na + nb);
  } else {
    a.m2 += b.m2;
  }
  a.count += b.count;
  a.sum += b.sum;
  a.min = std::min(a.min, b.min);
  a.max = std::max(a.max, b.max);
  a.value_counts.merge(b.value_counts);
}

// Merges group `from` into `into`, which has the same key.
void merge_group(AggregateGroup& into, const AggregateGroup& from) {
  for (const NamedMetric& m : from.metrics) {
    if (MetricState* state = into.find_metric(m.name))
      merge_state(*state, m.state);
    else
      into.metric(m.name) = m.state;
  }
  into.last_updated = std::max(into.last_updated, from.last_updated);
}

}  // namespace

void merge_groups(GroupMap& into, GroupMap&& from) {
  for (auto& [text, group] : from) {
    auto it = into.find(text);
    if (it == into.end())
      into.try_emplace(text, std::move(group));
    else
      merge_group(it->second, group);
  }
}

// Entities of 1000 or more: the pool builds a map of groups per chunk of
// 1024, each from empty and in array order, and this thread merges the maps
// in chunk order, so the result depends on neither the pool's size nor its
// scheduling.
GroupMap build_groups(const AggregateDefinition& def, const SourceWhere& where,
                      const JsonDocument& doc, Node entities,
                      const Clock& clock) {
  const std::vector<Node> elements = child_nodes(doc, entities);
  GroupMap groups;
  if (elements.size() < kParallelFrom) {
    add_entities(def, where, doc, elements.data(),
                 elements.data() + elements.size(), clock, groups);
    return groups;
  }

  // Rounds up to keep a short last chunk: 2500 entities give (2500 + 1023) / 1024 = 3 chunks, the
  // last with 452.
  const size_t chunks = (elements.size() + kChunkEntities - 1) / kChunkEntities;
  const Node* begin = elements.data();
  // Sized before the tasks start, so each chunk writes to its own slot and needs no lock.
  std::vector<GroupMap> partial(chunks);
  parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const size_t start = c * kChunkEntities;
      const size_t end = std::min(elements.size(), start + kChunkEntities);
      partial[c].reserve(end - start);
      add_entities(def, where, doc, begin + start, begin + end, clock,
                   partial[c]);
    }
  });
  groups = std::move(partial[0]);
  for (size_t c = 1; c < chunks; ++c) merge_groups(groups, std::move(partial[c]));
  return groups;
}

}  // namespace tavrin::aggregation
