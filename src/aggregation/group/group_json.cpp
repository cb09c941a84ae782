/*
 * Writes groups as JSON and reads the state form back. Both written forms share one writer and
 * differ by a flag, and a whole map is rendered in chunks into separate strings that are joined in
 * order. Reading builds each group from its members in sorted order, because metric lookup relies
 * on sorted names, and derives the map key again from the group key.
 */
#include "aggregation/group/group_json.h"

#include <cmath>
#include <limits>
#include <vector>

#include "aggregation/view/canonical_json.h"
#include "aggregation/view/json_view.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/thread_pool.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

namespace {

// JSON has no notation for infinities or NaN. A metric without values has min +infinity and max
// -infinity, which are written as null; read_metric_state sees a non-number there and restores the
// same infinities.
void append_number_or_null(std::string* out, double x) {
  if (std::isfinite(x))
    codecs::append_json_double(out, x);
  else
    out->append("null");
}

void append_metric(std::string* out, const MetricState& m,
                   bool with_value_counts) {
  out->append("{\"count\":");
  codecs::append_json_integer(out, m.count);
  out->append(",\"m2\":");
  append_number_or_null(out, m.m2);
  out->append(",\"max\":");
  append_number_or_null(out, m.max);
  out->append(",\"min\":");
  append_number_or_null(out, m.min);
  out->append(",\"sum\":");
  append_number_or_null(out, m.sum);
  if (with_value_counts) {
    out->append(",\"valueCounts\":[");
    bool first = true;
    m.value_counts.for_each([&](double v, uint32_t n) {
      if (!first) out->push_back(',');
      first = false;
      out->push_back('[');
      append_number_or_null(out, v);
      out->push_back(',');
      codecs::append_json_integer(out, n);
      out->push_back(']');
    });
    out->push_back(']');
  }
  out->push_back('}');
}

void append_group(std::string* out, const AggregateGroup& g,
                  bool with_value_counts) {
  out->append("{\"groupKey\":");
  append_group_key_json(out, g.key);
  out->append(",\"lastUpdated\":");
  codecs::append_json_integer(out, g.last_updated);
  out->append(",\"materializedEntityId\":");
  if (g.materialized_entity_id)
    codecs::append_json_string(out, *g.materialized_entity_id);
  else
    out->append("null");
  out->append(",\"metrics\":{");
  for (size_t i = 0; i < g.metrics.size(); ++i) {
    if (i) out->push_back(',');
    codecs::append_json_string(out, g.metrics[i].name);
    out->push_back(':');
    append_metric(out, g.metrics[i].state, with_value_counts);
  }
  out->append("}}");
}

// A missing member, a null and a value of another type all give `otherwise`, so the caller picks
// the empty value suited to each field.
double number_member(const JsonDocument& doc, Node object,
                     std::string_view name, double otherwise) {
  auto n = find_member(doc, object, name);
  if (!n || doc.kind(*n) != Kind::kNumber) return otherwise;
  return DocView(doc, *n).number();
}

// Starts from an empty state and overwrites what can be read, so a metric that is not an object
// yields the empty state instead of an error.
MetricState read_metric_state(const JsonDocument& doc, Node m) {
  MetricState s;
  if (doc.kind(m) != Kind::kObject) return s;
  s.sum = number_member(doc, m, "sum", 0);
  s.count = u64_member(doc, m, "count").value_or(0);
  s.min = number_member(doc, m, "min", std::numeric_limits<double>::infinity());
  s.max =
      number_member(doc, m, "max", -std::numeric_limits<double>::infinity());
  s.m2 = number_member(doc, m, "m2", 0);
  auto counts = find_member(doc, m, "valueCounts");
  // The scalar fields are already set here, so a metric without a valueCounts array still keeps
  // its sum, count, min, max and m2.
  if (!counts || doc.kind(*counts) != Kind::kArray) return s;
  doc.for_each_child(*counts, [&](Node entry) {
    // A malformed pair is dropped by itself and the remaining pairs are still read; elements after
    // the second are ignored.
    if (doc.kind(entry) != Kind::kArray || doc.child_count(entry) < 2) return;
    const Node value = doc.first_child(entry);
    const Node count = doc.next_sibling(entry, value);
    if (doc.kind(value) != Kind::kNumber || doc.kind(count) != Kind::kNumber)
      return;
    auto n = codecs::json_unsigned_integer(doc.text(count));
    if (!n) return;
    // Because this sets instead of adding, a value listed twice keeps its last count, and a count
    // of 0 leaves the value out.
    s.value_counts.set(DocView(doc, value).number(),
                       static_cast<uint32_t>(*n));
  });
  return s;
}

// Only a groupKey or metrics member that is missing or not an object fails the read; a missing id
// stays unset and a missing lastUpdated becomes 0.
Result<AggregateGroup> read_group(const JsonDocument& doc, Node element) {
  auto key = find_member(doc, element, "groupKey");
  if (!key || doc.kind(*key) != Kind::kObject)
    return Status::invalid_argument("groupKey must be an object");
  AggregateGroup g;
  // The order of the fields in the key vector comes from the sorted names, not from their order in
  // the document.
  for (Node field : doc.sorted_members(*key)) {
    GroupKeyValue v;
    if (doc.kind(field) == Kind::kNumber) {
      v = GroupKeyValue::of_number(DocView(doc, field).number());
    } else if (doc.kind(field) == Kind::kString) {
      v = GroupKeyValue::of_text(std::string(doc.text(field)));
    } else {
      // Key values other than numbers and strings are held as text, so a JSON true becomes the
      // text "true", as field_key_value makes of a boolean.
      std::string text;
      append_canonical_json(&text, DocView(doc, field));
      v = GroupKeyValue::of_text(std::move(text));
    }
    g.key.emplace_back(std::string(doc.name(field)), std::move(v));
  }
  auto metrics = find_member(doc, element, "metrics");
  if (!metrics || doc.kind(*metrics) != Kind::kObject)
    return Status::invalid_argument("metrics must be an object");
  for (Node m : doc.sorted_members(*metrics))
    g.metrics.push_back(NamedMetric{std::string(doc.name(m)), read_metric_state(doc, m)});
  if (auto id = find_member(doc, element, "materializedEntityId");
      id && doc.kind(*id) == Kind::kString)
    g.materialized_entity_id = std::string(doc.text(*id));
  g.last_updated = u64_member(doc, element, "lastUpdated").value_or(0);
  return g;
}

}  // namespace

void append_group_state_json(std::string* out, const AggregateGroup& group) {
  append_group(out, group, /*with_value_counts=*/true);
}

void append_group_change_json(std::string* out, const AggregateGroup& group) {
  append_group(out, group, /*with_value_counts=*/false);
}

void append_groups_state_json(std::string* out, const GroupMap& groups) {
  out->push_back('[');
  // Large maps are written in parts on the shared pool, then joined.
  constexpr size_t kGroupsPerPart = 256;
  // The chunks address groups by index, so the map is first listed as pointers. These point into
  // the map, which must not change until the parts are written.
  std::vector<const AggregateGroup*> list;
  list.reserve(groups.size());
  for (const auto& [text, group] : groups) list.push_back(&group);
  std::vector<std::string> parts(chunk_count(list.size(), kGroupsPerPart));
  parallel_chunks(list.size(), kGroupsPerPart,
                  [&](size_t part, size_t begin, size_t end) {
                    // Each task writes only to its own string, so the workers need no lock.
                    std::string& text = parts[part];
                    for (size_t i = begin; i < end; ++i) {
                      // The comma depends on the index in the whole list, not in the part. With
                      // 600 groups, the part starting at 256 opens with a comma, so the parts can
                      // be joined without separators.
                      if (i) text.push_back(',');
                      append_group_state_json(&text, *list[i]);
                    }
                  });
  for (const std::string& part : parts) out->append(part);
  out->push_back(']');
}

Result<GroupMap> groups_from_json(const JsonDocument& doc, Node value) {
  if (doc.kind(value) != Kind::kArray)
    return Status::invalid_argument("State must be a JSON array of groups");
  GroupMap groups;
  groups.reserve(doc.child_count(value));
  for (Node element : child_nodes(doc, value)) {
    auto group = read_group(doc, element);
    // Groups read so far are discarded with the local map, so the caller gets either all elements
    // or an error.
    if (!group) return group.error();
    groups.insert_or_assign(group_key_text(group->key), std::move(*group));
  }
  return groups;
}

}  // namespace tavrin::aggregation
