// The graph manifest: the JSON text of one tree's table list (table id ->
// level), last compaction time and relationship count. Format:
// docs/formats/graph_manifest.md. The writer always writes snake_case keys;
// the reader also takes the camelCase spellings of the time and the count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::graph {

struct ManifestDataWire {
  std::map<std::string, uint32_t> sstables;
  std::optional<double> last_compaction;
  std::optional<double> lastCompaction;
  std::optional<uint64_t> total_relationships;
  std::optional<uint64_t> totalRelationships;

  // Compact JSON with exactly the keys "sstables", "last_compaction" (null
  // when not finite) and "total_relationships", in that order. Never fails.
  static std::string serialize(const std::map<std::string, uint32_t>& sstables,
                               double last_compaction,
                               uint64_t total_relationships);

  // Strict reader: one JSON object (members by name, unknown ones skipped,
  // a repeated known one refused) or array (fields by position). Errors are
  // texts ending " at line L column C": the parser's, "missing field
  // `sstables`", "duplicate field `<name>`", "invalid type: <what>, expected
  // <type>", "invalid value: <what>, expected <type>".
  static Result<ManifestDataWire> deserialize(std::string_view json);

  // What a loaded manifest means for a tree: the snake_case value when
  // given, else the camelCase one, else 0.
  double resolved_last_compaction() const {
    return last_compaction.value_or(lastCompaction.value_or(0.0));
  }
  uint64_t resolved_total_relationships() const {
    return total_relationships.value_or(totalRelationships.value_or(0));
  }
};

// A double in the shortest decimal form that reads back to it: "5.0",
// "0.25", "1e16", "1.5e-7" (exponent form from 1e16 up and below 1e-5).
// REQUIRES: finite.
std::string shortest_double_text(double x);

}  // namespace tavrin::graph
