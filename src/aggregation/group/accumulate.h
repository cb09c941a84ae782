// Metric accumulation: one entity change applied to the groups of one
// aggregate. An entity is added to (or taken out of) the group of each of
// its group keys; groups come into being on their first add and go when a
// removal leaves every metric count at 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/group/aggregate_group.h"
#include "aggregation/group_key/entity_projection.h"

namespace tavrin::aggregation {

enum class ChangeOp : uint8_t { kAdd, kUpdate, kDelete, kOther };

// "add", "update", "delete" (exactly); anything else kOther.
ChangeOp change_op_of(std::string_view text);

struct ChangeOutcome {
  // The group key texts the change reached, in order: the removals first,
  // then the adds ("add" lists a key as often as the entity has it;
  // "update" lists each key once).
  std::vector<std::string> touched;
  // Groups the change emptied and took out of the map, in their final state.
  std::vector<AggregateGroup> removed;
  // Group keys that had no group when the entity was to be taken out.
  uint64_t misses = 0;

  void clear() {
    touched.clear();
    removed.clear();
    misses = 0;
  }
};

// Adds an entity's metric values (one per metric, as its projection holds
// them) to a group; a metric of the definition that the group lacks is
// added empty first.
void add_entity(AggregateGroup& group,
                const std::vector<MetricDefinition>& metrics,
                std::span<const std::optional<double>> values);

// Takes the entity's values out of a group: what it holds now, so the
// caller hands in the entity as it was added.
void remove_entity(AggregateGroup& group,
                   const std::vector<MetricDefinition>& metrics,
                   const EntityProjection& entity);

// Applies one change. An entity of the aggregation service (entity.skip)
// changes nothing; so does kOther. For kUpdate, `previous` (when given) is
// taken out first. Groups touched get lastUpdated `now_ms`. `out` may be
// null when the caller needs no outcome (a rebuild's adds).
void apply_change(const AggregateDefinition& def, GroupMap& groups,
                  const EntityProjection& entity, ChangeOp op,
                  const EntityProjection* previous, uint64_t now_ms,
                  ChangeOutcome* out);

}  // namespace tavrin::aggregation
