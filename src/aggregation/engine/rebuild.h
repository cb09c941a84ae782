// Building an aggregate's groups from a full list of entities. Lists of
// kParallelFrom entities or more are cut into chunks of kChunkEntities by
// position; the shared pool builds a map of groups per chunk and the
// calling thread merges the maps in chunk order, so the result depends on
// neither the pool's size nor its scheduling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/filter/source_filter.h"
#include "aggregation/group/aggregate_group.h"
#include "codecs/json_document.h"
#include "common/clock.h"

namespace tavrin::aggregation {

inline constexpr size_t kParallelFrom = 1000;
inline constexpr size_t kChunkEntities = 1024;

// The groups of the entities (the elements of array `entities`) that pass
// the skip rule and `where`, each added once. lastUpdated comes from
// `clock`. REQUIRES: entities is an array node.
GroupMap build_groups(const AggregateDefinition& def, const SourceWhere& where,
                      const codecs::JsonDocument& doc,
                      codecs::JsonDocument::Node entities, const Clock& clock);

// Merges the groups of `from` into `into`: a group new to `into` moves in
// unchanged; otherwise each metric state combines (counts, sums, the
// pairwise m2 of the two means, min, max and value counts) and lastUpdated
// becomes the later of the two.
void merge_groups(GroupMap& into, GroupMap&& from);

}  // namespace tavrin::aggregation
