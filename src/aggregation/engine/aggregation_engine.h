// AggregationEngine: named aggregates (grouped metrics over entities that
// the host hands in), kept current one change at a time or rebuilt whole,
// queried, and saved and restored in a versioned state envelope. The
// engine holds no entities and writes no files.
//
// State: the source generation the groups reflect (as the host declared
// it), the definitions, the groups of each aggregate, and per aggregate the
// number of group keys a removal did not find. Every refusal leaves the
// state as it was. Not thread-safe: one caller at a time (the host's
// JavaScript thread); a rebuild runs its chunks on the shared pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/group/accumulate.h"
#include "aggregation/group/aggregate_group.h"
#include "aggregation/group_key/entity_projection.h"
#include "aggregation/state/aggregation_state_format.h"
#include "common/clock.h"
#include "common/flat_text_map.h"
#include "common/status.h"

namespace tavrin::aggregation {

class AggregationEngine {
 public:
  explicit AggregationEngine(
      std::shared_ptr<const Clock> clock = Clock::system());

  AggregationEngine(const AggregationEngine&) = delete;
  AggregationEngine& operator=(const AggregationEngine&) = delete;

  // Defines (or redefines) an aggregate from its JSON text. A redefinition
  // keeps the aggregate's groups and miss counter. Failure: "Invalid
  // definition: {reader's message}" or "Aggregate '{name}' cannot be
  // defined: {source compiler's message}".
  Status define_aggregate(std::string_view definition_json);

  // Forgets the aggregate's definition, groups and miss counter; an
  // unknown name changes nothing.
  void remove_aggregate(std::string_view name);

  std::optional<uint64_t> watermark() const { return source_generation_; }

  // The miss counter of an aggregate, 0 when it has none.
  uint64_t group_key_misses(std::string_view name) const;

  // Sets the source generation from a BigInt's sign and words (least
  // significant first, at least one). Failure: "setSourceGeneration:
  // generation must be non-negative", "setSourceGeneration: generation
  // exceeds u64 range".
  Status set_source_generation(bool negative, std::span<const uint64_t> words);

  // The definition under `name`, or "Aggregate '{name}' not defined".
  Result<const AggregateDefinition*> definition(std::string_view name) const;

  // Applies one change ("add", "update", "delete"; any other op changes
  // nothing) to a defined aggregate, from the projections of the entity
  // and of the previous entity (for "update"), made for that aggregate's
  // definition. Returns the change form of each touched group that still
  // exists, then of each removed group, as a JSON array. Misses are added
  // to the aggregate's counter. Failure: "Aggregate '{name}' not defined".
  Result<std::string> incremental_update(std::string_view name,
                                         const EntityProjection& entity,
                                         std::string_view op,
                                         const EntityProjection* previous);

  // (Re)defines an aggregate and replaces its groups by those built from
  // the entities (a JSON array text); returns the new groups in the state
  // form. Failure, with nothing changed: "Invalid definition: {}",
  // "Invalid entities JSON: {}", "Aggregate '{}' cannot be rebuilt: {}".
  Result<std::string> rebuild_aggregate(std::string_view definition_json,
                                        std::string_view entities_json);

  // Answers a query (params JSON text) over a defined aggregate's groups,
  // or, when the engine holds no group of it, over `groups_json` (the state
  // form), which is then read. Failure: "Invalid params JSON: {}", "Query
  // params require 'name'", "Aggregate '{}' not defined", "Invalid state
  // JSON: {}". Changes nothing.
  Result<std::string> query_aggregate(std::string_view groups_json,
                                      std::string_view params_json) const;

  // The state envelope as compact JSON text.
  std::string serialize_state() const;

  // Reads a state envelope (or the legacy form) into the engine: restored
  // aggregates replace their groups, counters named are set, the source
  // generation is set or cleared. A document refused whole changes nothing.
  RestoreReport restore_state(std::string_view text);

  // restore_state, failing with "Invalid state JSON: {reason}" when the
  // document was refused whole.
  Status restore_state_strict(std::string_view text);

  // {"definitionCount":N,"definitions":[...],"groupKeyMisses":{...},
  //  "totalGroups":N}
  std::string stats() const;

  // The groups of an aggregate, or nullptr when there is no groups map.
  const GroupMap* groups(std::string_view name) const;

 private:
  std::shared_ptr<const Clock> clock_;
  std::optional<uint64_t> source_generation_;
  FlatTextMap<AggregateDefinition> definitions_;
  FlatTextMap<GroupMap> groups_;
  FlatTextMap<uint64_t> misses_;
  ChangeOutcome outcome_;  // reused between changes
};

// computeGroupKey in two steps, around the caller's projection of the
// entity: the definition a group-by list (JSON text) is read into (with a
// count metric named "_"; failure "Invalid groupBy JSON: {}" or the
// messages of the groupBy step), then the first group key of the
// projection as a JSON object with its members sorted ("{}" when the
// entity has no key).
Result<AggregateDefinition> group_key_definition(
    std::string_view group_by_json);
std::string first_group_key_json(const AggregateDefinition& def,
                                 const EntityProjection& projection);

}  // namespace tavrin::aggregation
