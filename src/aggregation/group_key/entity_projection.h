// What one aggregate reads of one entity, taken once per change: whether
// the entity is the aggregation service's own, the value of each group-by
// item, and the value of each metric. The group keys and the metric
// updates work from this projection alone, so an entity is read (and, from
// JavaScript, converted) only where its aggregate looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/filter/entity_field.h"
#include "aggregation/group_key/group_key.h"
#include "aggregation/group_key/time_bucket.h"
#include "aggregation/view/canonical_json.h"

namespace tavrin::aggregation {

// The value of one group-by item.
struct KeyPart {
  GroupKeyValue value;             // field and windowed items
  std::vector<std::string> texts;  // unnest items: distinct, first kept
};

struct EntityProjection {
  // The entity belongs to the aggregation service and feeds no aggregate.
  bool skip = false;
  // An unnest item found no value: the entity has no group key.
  bool keyless = false;
  std::vector<KeyPart> parts;  // per group-by item; unread after keyless
  std::vector<std::optional<double>> metric_values;  // per metric
};

// The number a metric reads from a text: the whole text must be a decimal
// number (optional sign; digits with an optional point and fraction, or a
// point and fraction; optional exponent) or, after an optional sign, inf,
// infinity or nan in any case. No blanks. The nearest double (overflow
// gives an infinity, underflow a zero).
std::optional<double> parse_metric_number(std::string_view text);

// The number of group keys of a projection (0 when keyless or skipped is
// not considered here: callers test skip themselves).
size_t group_key_count(const EntityProjection& p);

// Group key `index` (0 <= index < group_key_count): its text appended to
// `text` and the key itself put in `key`, each when given. Keys enumerate the
// texts of the unnest items in item order, the first item outermost.
void group_key_at(const EntityProjection& p, const AggregateDefinition& def,
                  size_t index, std::string* text, GroupKey* key);

namespace detail {

template <class V>
bool is_service_entity(const V& entity) {
  if (entity.kind() != ValueKind::kObject) return false;
  if (auto service = entity.member("service");
      service && service->kind() == ValueKind::kString &&
      service->string() == "tavrin:aggregation")
    return true;
  auto metadata = entity.member("metadata");
  return metadata && metadata->kind() == ValueKind::kObject &&
         metadata->member("__aggregate").has_value();
}

template <class V>
GroupKeyValue field_key_value(const std::optional<V>& v) {
  if (!v) return GroupKeyValue::of_text(std::string(kNullKey));
  switch (v->kind()) {
    case ValueKind::kNull:
      return GroupKeyValue::of_text(std::string(kNullKey));
    case ValueKind::kBool:
      return GroupKeyValue::of_text(v->boolean() ? "true" : "false");
    case ValueKind::kNumber:
      return GroupKeyValue::of_number(v->number());
    case ValueKind::kString:
      return GroupKeyValue::of_text(std::string(v->string()));
    default: {
      std::string text;
      append_canonical_json(&text, *v);
      return GroupKeyValue::of_text(std::move(text));
    }
  }
}

template <class V>
GroupKeyValue window_key_value(const std::optional<V>& v,
                               const TimeWindow& window) {
  std::string text;
  if (v && v->kind() == ValueKind::kNumber)
    append_time_bucket(&text, timestamp_of(v->number_value()), window);
  else
    text.assign(kNullKey);
  return GroupKeyValue::of_text(std::move(text));
}

template <class V>
void add_unnest_text(const V& v, std::vector<std::string>* texts) {
  std::string text;
  switch (v.kind()) {
    case ValueKind::kBool:
      text = v.boolean() ? "true" : "false";
      break;
    case ValueKind::kNumber:
      append_key_number(&text, v.number());
      break;
    case ValueKind::kString:
      text = std::string(v.string());
      break;
    default:
      append_canonical_json(&text, v);
  }
  for (const std::string& t : *texts)
    if (t == text) return;
  texts->push_back(std::move(text));
}

template <class V>
std::optional<double> metric_value_of(const std::optional<V>& v) {
  if (!v) return std::nullopt;
  if (v->kind() == ValueKind::kNumber) return v->number();
  if (v->kind() == ValueKind::kString) return parse_metric_number(v->string());
  return std::nullopt;
}

}  // namespace detail

// Fills `out` (reused between calls) with what `def` reads of `entity`.
// The skip mark is read only when `read_skip` (an update's previous entity
// is taken out whatever it is marked).
template <class V>
void project_entity(const V& entity, const AggregateDefinition& def,
                    EntityProjection* out, bool read_skip = true) {
  out->skip = read_skip && detail::is_service_entity(entity);
  out->keyless = false;
  out->parts.resize(def.group_by.size());
  for (size_t i = 0; i < def.group_by.size(); ++i) {
    const GroupByItem& item = def.group_by[i];
    KeyPart& part = out->parts[i];
    const std::optional<V> v = resolve_entity_field(entity, item.field);
    switch (item.kind) {
      case GroupByItem::Kind::kField:
        part.value = detail::field_key_value(v);
        break;
      case GroupByItem::Kind::kWindowed:
        part.value = detail::window_key_value(v, item.window);
        break;
      case GroupByItem::Kind::kUnnest:
        part.texts.clear();
        if (v && v->kind() == ValueKind::kArray)
          v->for_each_element(
              [&](const V& e) { detail::add_unnest_text(e, &part.texts); });
        else if (v && v->kind() != ValueKind::kNull)
          detail::add_unnest_text(*v, &part.texts);
        if (part.texts.empty()) {
          out->keyless = true;
          out->metric_values.clear();
          return;
        }
        break;
    }
  }
  out->metric_values.resize(def.metrics.size());
  for (size_t i = 0; i < def.metrics.size(); ++i) {
    const MetricDefinition& m = def.metrics[i];
    out->metric_values[i] =
        m.op == AggregateOp::kCount || !m.field
            ? std::nullopt
            : detail::metric_value_of(resolve_entity_field(entity, *m.field));
  }
}

}  // namespace tavrin::aggregation
