// The two JSON forms of groups. The state form (an array of group objects
// with every running field, valueCounts included) is what rebuilds return,
// what the state envelope carries per aggregate, and what queries read when
// handed a groups array; the change form (one group without valueCounts) is
// what incremental updates return. Members are written in ascending byte
// order of their names; counts and lastUpdated are integers, every other
// number a floating-point number, and a number that is not finite null.
#pragma once

#include <string>

#include "aggregation/group/aggregate_group.h"
#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::aggregation {

// Appends one group object: {"groupKey":{...},"lastUpdated":N,
// "materializedEntityId":"..."|null,"metrics":{"name":{"count":N,"m2":x,
// "max":x,"min":x,"sum":x[,"valueCounts":[[v,n],...]]}}}.
void append_group_state_json(std::string* out, const AggregateGroup& group);
void append_group_change_json(std::string* out, const AggregateGroup& group);

// The state form of a map of groups: a JSON array, "[]" when empty.
void append_groups_state_json(std::string* out, const GroupMap& groups);

// Reads the state form. Failure (InvalidArgument) with one of "State must
// be a JSON array of groups", "groupKey must be an object", "metrics must
// be an object"; the first failing element ends the read. Within a group,
// values of the wrong type read as the empty values (a count that is not a
// non-negative integer as 0, a missing min as +infinity, ...), and a later
// group with the same key text replaces an earlier one.
Result<GroupMap> groups_from_json(const codecs::JsonDocument& doc,
                                  codecs::JsonDocument::Node value);

}  // namespace tavrin::aggregation
