// An aggregate's definition and its JSON reader. A definition names what
// groups are keyed by (fields, time windows, unnested arrays), what each
// group computes (metrics), and which entities count (the source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::aggregation {

enum class WindowKind : uint8_t {
  kHour,
  kDay,
  kWeek,
  kMonth,
  kQuarter,
  kYear,
  kSeconds,
};

struct TimeWindow {
  WindowKind kind = WindowKind::kDay;
  uint64_t seconds = 0;  // the bucket width of kSeconds
};

struct GroupByItem {
  enum class Kind : uint8_t { kField, kWindowed, kUnnest };
  Kind kind = Kind::kField;
  std::string field;
  TimeWindow window;  // kWindowed only
};

// Codes are fixed: they name the ops in this order everywhere.
enum class AggregateOp : uint8_t {
  kSum = 0,
  kCount = 1,
  kAvg = 2,
  kMin = 3,
  kMax = 4,
  kStddev = 5,
  kVariance = 6,
  kPercentile = 7,
  kDistinctCount = 8,
};

// "sum", "count", ..., "distinctCount".
std::string_view op_text(AggregateOp op);

struct MetricDefinition {
  std::string name;
  AggregateOp op = AggregateOp::kCount;
  std::optional<std::string> field;
  std::optional<double> p;  // kept for any op when "p" is a number
};

struct AggregateSource {
  std::optional<std::vector<std::string>> types;
  std::optional<std::string> service;
  // The where filter (a non-empty object) as compact JSON text, members
  // sorted; compiled by compile_source whenever entities are filtered.
  std::optional<std::string> where_json;
};

// A field of the group keys: its path and the last group-by item naming it.
struct KeyField {
  std::string path;
  size_t item = 0;
};

struct AggregateDefinition {
  std::string name;
  std::vector<GroupByItem> group_by;      // in the order given
  std::vector<MetricDefinition> metrics;  // ascending byte order of name
  AggregateSource source;
  // Derived: the distinct group-by paths in ascending byte order, each
  // with the item that gives its value (a later item replaces an earlier).
  std::vector<KeyField> key_fields;
};

// Reads a definition from JSON text. Failure (InvalidArgument): "Invalid
// definition JSON: {reader's message}", or a message of
// definition_from_value.
Result<AggregateDefinition> parse_definition(std::string_view text);

// Reads a definition from a parsed value, checking in this order: "name",
// "source" (never fails), "groupBy", "metrics"; the first failure is the
// result, with one of the fixed messages ("Definition requires 'name'",
// "groupBy must be an array", "Metric 'x' requires 'op'", ...). Members it
// does not name are ignored.
Result<AggregateDefinition> definition_from_value(
    const codecs::JsonDocument& doc, codecs::JsonDocument::Node value);

// The group-by list of a definition, read alone (computeGroupKey): the
// messages of the "groupBy" step.
Result<std::vector<GroupByItem>> group_by_from_value(
    const codecs::JsonDocument& doc, codecs::JsonDocument::Node value);

// key_fields for a group-by list.
std::vector<KeyField> key_fields_of(const std::vector<GroupByItem>& group_by);

}  // namespace tavrin::aggregation
