/*
 * Answers a query over an aggregate's groups with a JSON array of rows. read_query takes the
 * parameters out of a JSON document; run_query filters the groups by key fields (where) and by
 * metric values (having), orders what is left, cuts the page and writes it. Metric values are
 * computed once per group and kept in a flat array that sorting and writing both read. The query's
 * where and having are nodes of the parsed document, so run_query must be given the same document
 * that read_query read.
 */
#include "aggregation/query/aggregate_query.h"

#include <algorithm>
#include <cmath>

#include "aggregation/query/condition.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

namespace {

double percentile(const MetricDefinition& metric, const MetricState& s) {
  if (s.count == 0) return 0;
  if (s.value_counts.empty()) return 0;
  if (s.count == 1) return s.value_counts.first();
  double p = metric.p.value_or(0.5);
  // std::clamp would pass NaN through, and casting a NaN rank to an integer is undefined, so NaN
  // becomes 0 first.
  p = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
  // The rank is zero-based and may fall between two values: 4 values with p 0.5 give q = 1.5, and
  // 20 at rank 1 and 30 at rank 2 interpolate to 25. As p is at most 1, hi stays within count - 1.
  const double q = (static_cast<double>(s.count) - 1) * p;
  const auto lo = static_cast<uint64_t>(std::floor(q));
  const auto hi = static_cast<uint64_t>(std::ceil(q));
  const double v = s.value_counts.value_at(lo);
  if (lo == hi) return v;
  const double w = s.value_counts.value_at(hi);
  return v + (w - v) * (q - static_cast<double>(lo));
}

// What a row sorts by: a number (NaN apart) before a text; NaN after both.
struct SortKey {
  enum class Class : uint8_t { kNumber, kText, kNaN };
  Class cls = Class::kNumber;
  double number = 0;
  std::string_view text;
};

struct Row {
  // Points into the GroupMap, as the sort key's text can, so the map must not change while rows
  // are in use.
  const AggregateGroup* group;
  size_t first_value;  // into the metric values of all rows
  uint64_t count;
  SortKey key;
  size_t listed;  // listing position: the tie-break that keeps the sort stable
};

// a before b. Ascending: numbers by value, then texts by bytes; descending
// reverses both; NaN stays last either way.
bool row_before(const Row& a, const Row& b, bool descending) {
  const SortKey& x = a.key;
  const SortKey& y = b.key;
  // NaN is settled before the reversal below, which would otherwise move it to the front. Compared
  // with < it would tie with every number, breaking the strict weak ordering std::sort needs.
  if (x.cls == SortKey::Class::kNaN || y.cls == SortKey::Class::kNaN) {
    if (x.cls != y.cls) return y.cls == SortKey::Class::kNaN;
    return a.listed < b.listed;
  }
  int order = 0;
  if (x.cls != y.cls) {
    order = x.cls == SortKey::Class::kNumber ? -1 : 1;
  } else if (x.cls == SortKey::Class::kNumber) {
    order = x.number < y.number ? -1 : (x.number > y.number ? 1 : 0);
  } else {
    const int c = x.text.compare(y.text);
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (descending) order = -order;
  if (order != 0) return order < 0;
  return a.listed < b.listed;
}

void append_query_number(std::string* out, double x) {
  if (std::isfinite(x))
    codecs::append_json_double(out, x);
  else
    out->append("null");
}

RowValue row_value_of(double x) {
  return std::isfinite(x) ? RowValue::of(x) : RowValue::null();
}

}  // namespace

Result<AggregateQuery> read_query(const JsonDocument& doc, Node params) {
  AggregateQuery q;
  auto name = find_member(doc, params, "name");
  if (!name || doc.kind(*name) != Kind::kString)
    return Status::invalid_argument("Query params require 'name'");
  q.name = std::string(doc.text(*name));
  // Only the name is required: a where, having, orderBy or order of the wrong kind is ignored as
  // if absent.
  if (auto w = find_member(doc, params, "where"); w && doc.kind(*w) == Kind::kObject)
    q.where = *w;
  if (auto h = find_member(doc, params, "having");
      h && doc.kind(*h) == Kind::kObject)
    q.having = *h;
  if (auto o = find_member(doc, params, "orderBy");
      o && doc.kind(*o) == Kind::kString)
    q.order_by = std::string(doc.text(*o));
  if (auto d = find_member(doc, params, "order");
      d && doc.kind(*d) == Kind::kString)
    q.descending = doc.text(*d) == "desc";
  q.limit = u64_member(doc, params, "limit");
  q.offset = u64_member(doc, params, "offset").value_or(0);
  return q;
}

double metric_value(const MetricDefinition& metric, const MetricState& s) {
  const double n = static_cast<double>(s.count);
  switch (metric.op) {
    case AggregateOp::kSum: return s.sum;
    case AggregateOp::kCount: return n;
    case AggregateOp::kAvg: return s.count == 0 ? 0 : s.sum / n;
    // A minimum of +inf and a maximum of -inf, the identities of min and max, are reported as 0;
    // the opposite infinities pass through.
    case AggregateOp::kMin: return std::isinf(s.min) && s.min > 0 ? 0 : s.min;
    case AggregateOp::kMax: return std::isinf(s.max) && s.max < 0 ? 0 : s.max;
    case AggregateOp::kStddev:
      // Dividing by n - 1 needs two values, hence 0 below that. A count of 3 with m2 = 8 gives a
      // variance of 4 and a deviation of 2.
      return s.count < 2 ? 0 : std::sqrt(s.m2 / (n - 1));
    case AggregateOp::kVariance: return s.count < 2 ? 0 : s.m2 / (n - 1);
    case AggregateOp::kPercentile: return percentile(metric, s);
    case AggregateOp::kDistinctCount:
      return static_cast<double>(s.value_counts.size());
  }
  return 0;
}

std::string run_query(const AggregateDefinition& def, const GroupMap& groups,
                      const JsonDocument& params, const AggregateQuery& query) {
  const size_t metric_count = def.metrics.size();
  std::vector<Row> rows;
  std::vector<double> values;        // metric_count per row
  std::vector<uint8_t> present;      // whether the group holds the metric
  PatternCache patterns;
  RowObject row_object;
  std::vector<double> row_values(metric_count);
  std::vector<uint8_t> row_present(metric_count);

  for (const auto& [text, group] : groups) {
    if (!group.has_counts()) continue;
    if (query.where) {
      row_object.clear();
      for (const auto& [field, v] : group.key)
        row_object.set(field, v.is_number ? row_value_of(v.number)
                                          : RowValue::of(v.text));
      if (!filter_matches(row_object, DocView(params, *query.where),
                          &patterns))
        continue;
    }
    // The row's count is the largest count of its metrics, so a group holding none of them reports
    // 0.
    uint64_t count = 0;
    for (size_t i = 0; i < metric_count; ++i) {
      const MetricState* s = group.find_metric(def.metrics[i].name, i);
      row_present[i] = s != nullptr;
      // row_values[i] may still hold an earlier group's value here, so later reads must check the
      // present flag first.
      if (!s) continue;
      row_values[i] = metric_value(def.metrics[i], *s);
      count = std::max(count, s->count);
    }
    if (query.having) {
      row_object.clear();
      for (size_t i = 0; i < metric_count; ++i)
        if (row_present[i])
          row_object.set(def.metrics[i].name, row_value_of(row_values[i]));
      row_object.set("count", RowValue::of(static_cast<double>(count)));
      if (!filter_matches(row_object, DocView(params, *query.having),
                          &patterns))
        continue;
    }
    // first_value is taken before the values are appended: with 3 metrics the third row starts at
    // 6. Each row takes a slot for every metric, held or not, so flags and values share indexes.
    Row row{&group, values.size(), count, {}, rows.size()};
    values.insert(values.end(), row_values.begin(), row_values.end());
    present.insert(present.end(), row_present.begin(), row_present.end());
    rows.push_back(row);
  }

  // The page: rows [offset, offset + limit).
  const uint64_t begin = std::min<uint64_t>(query.offset, rows.size());
  // Capping the limit by the rows left keeps the sum from overflowing: with 25 rows, offset 10 and
  // no limit, end is 10 + 15 = 25.
  const uint64_t end =
      begin + std::min<uint64_t>(query.limit.value_or(UINT64_MAX),
                                 rows.size() - begin);

  if (query.order_by && rows.size() >= 2 && begin < end) {
    const std::string& by = *query.order_by;
    size_t metric_index = metric_count;
    // A metric takes precedence over a group field of the same name, and the last metric wins if
    // several share it.
    for (size_t i = 0; i < metric_count; ++i)
      if (def.metrics[i].name == by) metric_index = i;
    for (Row& row : rows) {
      SortKey& key = row.key;
      // A row without the metric falls back to its group field of that name, and with neither it
      // sorts as the number 0.
      if (metric_index < metric_count &&
          present[row.first_value + metric_index]) {
        key.number = values[row.first_value + metric_index];
      } else {
        auto it = std::lower_bound(
            row.group->key.begin(), row.group->key.end(), by,
            [](const auto& e, const std::string& n) { return e.first < n; });
        if (it != row.group->key.end() && it->first == by) {
          if (it->second.is_number) {
            key.number = it->second.number;
          } else {
            key.cls = SortKey::Class::kText;
            key.text = it->second.text;
          }
        }
      }
      if (key.cls == SortKey::Class::kNumber && std::isnan(key.number))
        key.cls = SortKey::Class::kNaN;
    }
    auto before = [&](const Row& a, const Row& b) {
      return row_before(a, b, query.descending);
    };
    // The listing position breaks ties, so a partial sort of the first
    // rows equals the head of the stable sort.
    if (end < rows.size() / 4) {
      // Rows before the offset are ordered too, since they decide which rows the page holds. With
      // 100 rows, an end of 20 takes this branch and 25 the full sort.
      std::partial_sort(rows.begin(),
                        rows.begin() + static_cast<std::ptrdiff_t>(end),
                        rows.end(), before);
    } else {
      std::sort(rows.begin(), rows.end(), before);
    }
  }

  std::string out = "[";
  for (uint64_t r = begin; r < end; ++r) {
    const Row& row = rows[r];
    if (r != begin) out.push_back(',');
    out.append("{\"count\":");
    codecs::append_json_integer(&out, row.count);
    out.append(",\"entityId\":");
    if (row.group->materialized_entity_id)
      codecs::append_json_string(&out, *row.group->materialized_entity_id);
    else
      out.append("null");
    out.append(",\"groupKey\":");
    append_group_key_json(&out, row.group->key);
    out.append(",\"metrics\":{");
    bool first = true;
    for (size_t i = 0; i < metric_count; ++i) {
      if (!present[row.first_value + i]) continue;
      if (!first) out.push_back(',');
      first = false;
      codecs::append_json_string(&out, def.metrics[i].name);
      out.push_back(':');
      append_query_number(&out, values[row.first_value + i]);
    }
    out.append("}}");
  }
  out.push_back(']');
  return out;
}

}  // namespace tavrin::aggregation
