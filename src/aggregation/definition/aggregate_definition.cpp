/*
 * Turns the JSON text of an aggregate definition into an AggregateDefinition. parse_definition
 * parses the text and hands the root to definition_from_value, which reads the name, source,
 * group-by list and metrics in turn and stops at the first failure. The source is read leniently,
 * while the other parts refuse input they cannot use. Strings are copied out of the parsed
 * document, so the result does not depend on it afterwards. The group-by reader can also be called
 * alone, and key_fields_of then derives the key paths from its list.
 */
#include "aggregation/definition/aggregate_definition.h"

#include <algorithm>
#include <array>
#include <map>

#include "aggregation/view/json_view.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

namespace {

// The position is the op's code: read_metric casts an index in this table to AggregateOp and
// op_text indexes it by the code. The order must therefore match the enum.
constexpr std::array<std::string_view, 9> kOpTexts = {
    "sum", "count",    "avg",        "min",          "max",
    "stddev", "variance", "percentile", "distinctCount"};

struct WindowName {
  std::string_view text;
  WindowKind kind;
};
// kSeconds has no entry, as it is reached only through the {seconds: n} form.
constexpr std::array<WindowName, 6> kWindows = {{{"hour", WindowKind::kHour},
                                                 {"day", WindowKind::kDay},
                                                 {"week", WindowKind::kWeek},
                                                 {"month", WindowKind::kMonth},
                                                 {"quarter", WindowKind::kQuarter},
                                                 {"year", WindowKind::kYear}}};

Status refuse(std::string message) {
  return Status::invalid_argument(std::move(message));
}

// A member that is absent and one that is not a string both give nullopt, so callers report the
// two with the same message.
std::optional<std::string> string_member(const JsonDocument& doc, Node object,
                                         std::string_view name) {
  auto n = find_member(doc, object, name);
  if (!n || doc.kind(*n) != Kind::kString) return std::nullopt;
  return std::string(doc.text(*n));
}

// Never fails: a missing source, or one that is not an object, gives an empty AggregateSource, and
// members of the wrong kind are passed over.
AggregateSource read_source(const JsonDocument& doc, Node root) {
  AggregateSource source;
  auto s = find_member(doc, root, "source");
  if (!s || doc.kind(*s) != Kind::kObject) return source;
  if (auto type = find_member(doc, *s, "type")) {
    if (doc.kind(*type) == Kind::kString) {
      source.types = std::vector<std::string>{std::string(doc.text(*type))};
    } else if (doc.kind(*type) == Kind::kArray) {
      // Set before the walk, so an array without strings, such as [] or [1], gives an empty list
      // and not an unset one.
      source.types.emplace();
      doc.for_each_child(*type, [&](Node e) {
        if (doc.kind(e) == Kind::kString)
          source.types->emplace_back(doc.text(e));
      });
    }
  }
  source.service = string_member(doc, *s, "service");
  // An empty object or a value of another kind leaves where_json unset, which means no filter.
  if (auto where = find_member(doc, *s, "where");
      where && doc.kind(*where) == Kind::kObject &&
      doc.child_count(*where) > 0) {
    std::string text;
    // Sorting gives filters that differ only in member order the same text: {"b":1,"a":2} is
    // written as {"a":2,"b":1}.
    codecs::append_sorted_json(&text, doc, *where);
    source.where_json = std::move(text);
  }
  return source;
}

Result<TimeWindow> read_window(const JsonDocument& doc, Node item) {
  auto window = find_member(doc, item, "window");
  if (window && doc.kind(*window) == Kind::kString) {
    const std::string_view text = doc.text(*window);
    // The match is exact, so "Day" is refused while "day" is found.
    for (const WindowName& w : kWindows)
      if (w.text == text) return TimeWindow{w.kind, 0};
    return refuse("Unknown time window granularity: " + std::string(text));
  }
  if (window) {
    if (auto seconds = find_member(doc, *window, "seconds");
        seconds && doc.kind(*seconds) == Kind::kNumber) {
      // A number that does not read as an unsigned integer falls through to the refusal at the
      // end.
      if (auto n = codecs::json_unsigned_integer(doc.text(*seconds)))
        return TimeWindow{WindowKind::kSeconds, *n};
    }
  }
  return refuse("Time window must be a string or {seconds: number}");
}

// Takes three forms: "city" is a plain field, {field, unnest: true} an unnested array, and any
// other object must carry a usable window.
Result<GroupByItem> read_group_by_item(const JsonDocument& doc, Node item) {
  if (doc.kind(item) == Kind::kString)
    return GroupByItem{GroupByItem::Kind::kField, std::string(doc.text(item)),
                       {}};
  if (doc.kind(item) != Kind::kObject)
    return refuse(
        "groupBy items must be strings or {field, window|unnest} objects");
  auto field = string_member(doc, item, "field");
  if (!field) return refuse("groupBy object requires 'field'");
  // Only a true unnest counts, and it wins over a window, which is then not read. With false or
  // another kind the item is treated as windowed, so {field: "a", unnest: false} fails with the
  // window message.
  if (auto unnest = find_member(doc, item, "unnest");
      unnest && doc.kind(*unnest) == Kind::kBool && doc.boolean(*unnest))
    return GroupByItem{GroupByItem::Kind::kUnnest, std::move(*field), {}};
  auto window = read_window(doc, item);
  if (!window) return window.error();
  return GroupByItem{GroupByItem::Kind::kWindowed, std::move(*field), *window};
}

Result<MetricDefinition> read_metric(const JsonDocument& doc, Node metric) {
  MetricDefinition m;
  m.name = std::string(doc.name(metric));
  auto op = string_member(doc, metric, "op");
  if (!op) return refuse("Metric '" + m.name + "' requires 'op'");
  auto known = std::find(kOpTexts.begin(), kOpTexts.end(), *op);
  if (known == kOpTexts.end()) return refuse("Unknown aggregation op: " + *op);
  // The distance from the start of the table is the code: "stddev" is found at 5, which is
  // kStddev.
  m.op = static_cast<AggregateOp>(known - kOpTexts.begin());
  m.field = string_member(doc, metric, "field");
  // A p that is not a number is ignored here, which for percentile leads to the refusal below.
  if (auto p = find_member(doc, metric, "p"); p && doc.kind(*p) == Kind::kNumber)
    m.p = DocView(doc, *p).number();
  // Count is the one op that can do without a field.
  if (m.op != AggregateOp::kCount && !m.field)
    return refuse("Metric '" + m.name + "' with op '" + *op +
                  "' requires a 'field' property");
  if (m.op == AggregateOp::kPercentile && !m.p)
    return refuse("Metric '" + m.name +
                  "' with op 'percentile' requires a numeric 'p' (0..1) "
                  "property");
  return m;
}

}  // namespace

// Indexes without a bounds check, so op must be one of the nine enumerators. The view points to a
// literal and stays valid.
std::string_view op_text(AggregateOp op) {
  return kOpTexts[static_cast<size_t>(op)];
}

// The ordered map gives the ascending paths, and each repeat of a path overwrites its item index.
// For the paths b, a, b the result is a with item 1 and b with item 2. The map's keys are views
// into group_by, copied only when the fields are built.
std::vector<KeyField> key_fields_of(const std::vector<GroupByItem>& group_by) {
  std::map<std::string_view, size_t> last;  // path -> last item naming it
  for (size_t i = 0; i < group_by.size(); ++i) last[group_by[i].field] = i;
  std::vector<KeyField> fields;
  fields.reserve(last.size());
  for (const auto& [path, item] : last)
    fields.push_back({std::string(path), item});
  return fields;
}

Result<std::vector<GroupByItem>> group_by_from_value(const JsonDocument& doc,
                                                     Node value) {
  if (doc.kind(value) != Kind::kArray) return refuse("groupBy must be an array");
  std::vector<GroupByItem> items;
  items.reserve(doc.child_count(value));
  for (Node e : child_nodes(doc, value)) {
    auto item = read_group_by_item(doc, e);
    if (!item) return item.error();
    items.push_back(std::move(*item));
  }
  return items;
}

Result<AggregateDefinition> definition_from_value(const JsonDocument& doc,
                                                  Node value) {
  AggregateDefinition def;
  auto name = string_member(doc, value, "name");
  if (!name) return refuse("Definition requires 'name'");
  def.name = std::move(*name);
  def.source = read_source(doc, value);

  auto group_by = find_member(doc, value, "groupBy");
  if (!group_by) return refuse("groupBy must be an array");
  auto items = group_by_from_value(doc, *group_by);
  if (!items) return items.error();
  def.group_by = std::move(*items);
  def.key_fields = key_fields_of(def.group_by);

  auto metrics = find_member(doc, value, "metrics");
  if (!metrics || doc.kind(*metrics) != Kind::kObject)
    return refuse("metrics must be an object");
  // Reading the members sorted gives the metrics the name order that AggregateDefinition promises,
  // whatever order the text had.
  for (Node m : doc.sorted_members(*metrics)) {
    auto metric = read_metric(doc, m);
    if (!metric) return metric.error();
    def.metrics.push_back(std::move(*metric));
  }
  return def;
}

Result<AggregateDefinition> parse_definition(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return refuse("Invalid definition JSON: " + doc.error().message());
  return definition_from_value(*doc, doc->root());
}

}  // namespace tavrin::aggregation
