/*
 * Keeps the metric state of groups in step as entities are added, changed or deleted. apply_change
 * picks the steps: take_out subtracts a projection from the groups under its keys, put_in adds one
 * and creates groups as needed, and an update does the first and then the second. Both reach the
 * groups through for_each_key. Removal must be given the same metric values that were added, or
 * the sums and value counts drift.
 */
#include "aggregation/group/accumulate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::aggregation {

namespace {

bool keeps_m2(AggregateOp op) {
  return op == AggregateOp::kStddev || op == AggregateOp::kVariance;
}

void add_value(MetricState& m, AggregateOp op, double x) {
  const double n = static_cast<double>(m.count);
  const double s = m.sum + x;
  if (keeps_m2(op)) {
    // m2, the sum of squared distances from the mean, grows by a product of the distances to the
    // new and the old mean: with 2 held, adding 4 gives (4 - 3) * (4 - 2) = 2. The first value
    // adds 0, as it is its own mean.
    const double mean_before = m.count == 0 ? 0 : (s - x) / n;
    m.m2 += (x - s / (n + 1)) * (x - mean_before);
  }
  m.count += 1;
  m.sum = s;
  if (x < m.min) m.min = x;
  if (x > m.max) m.max = x;
  m.value_counts.add(x);
}

void remove_value(MetricState& m, AggregateOp op, double x) {
  if (m.count >= 2) {
    const double n = static_cast<double>(m.count);
    const double s = m.sum;
    m.sum = s - x;
    m.count -= 1;
    if (keeps_m2(op)) {
      // Reverses the step in add_value: taking 4 from {2, 4} subtracts (4 - 2) * (4 - 3) = 2 and
      // leaves 0.
      m.m2 -= (x - (s - x) / (n - 1)) * (x - s / n);
      if (!(m.m2 >= 0)) m.m2 = 0;  // below 0 or NaN
    }
  } else {
    m.sum = 0;
    m.count = 0;
    m.m2 = 0;
  }
  // Arithmetic cannot restore an earlier min or max, so the remaining values supply them: once 4
  // leaves {2, 4}, both become 2.
  m.value_counts.remove_one(x);
  if (m.value_counts.empty()) {
    m.min = std::numeric_limits<double>::infinity();
    m.max = -std::numeric_limits<double>::infinity();
  } else {
    m.min = m.value_counts.first();
    m.max = m.value_counts.last();
  }
}

// Calls fn(k, text, group) for each group key k of `entity`, with its text
// and the group the map holds under it (end() when none).
template <class Fn>
void for_each_key(const AggregateDefinition& def, GroupMap& groups,
                  const EntityProjection& entity, Fn&& fn) {
  // The buffer is reused for every key on this thread, so fn must copy the text to keep it.
  thread_local std::string text;
  const size_t keys = group_key_count(entity);
  for (size_t k = 0; k < keys; ++k) {
    text.clear();
    group_key_at(entity, def, k, &text, nullptr);
    fn(k, text, groups.find(text));
  }
}

void take_out(const AggregateDefinition& def, GroupMap& groups,
              const EntityProjection& entity, uint64_t now_ms,
              ChangeOutcome* out) {
  for_each_key(def, groups, entity,
               [&](size_t, const std::string& text, GroupMap::iterator it) {
                 if (it == groups.end()) {
                   ++out->misses;
                   return;
                 }
                 AggregateGroup& group = it->second;
                 remove_entity(group, def.metrics, entity);
                 if (group.has_counts()) {
                   group.last_updated = now_ms;
                 } else {
                   // Moved out before the erase, which ends the life of `group` and makes `it`
                   // invalid.
                   out->removed.push_back(std::move(group));
                   groups.erase(it);
                 }
                 out->touched.push_back(text);
               });
}

void put_in(const AggregateDefinition& def, GroupMap& groups,
            const EntityProjection& entity, uint64_t now_ms, bool once,
            ChangeOutcome* out) {
  for_each_key(def, groups, entity,
               [&](size_t k, const std::string& text, GroupMap::iterator it) {
                 if (it == groups.end()) {
                   // The structured key is built only when a group has to be created.
                   GroupKey key;
                   group_key_at(entity, def, k, nullptr, &key);
                   it = groups
                            .try_emplace(text, new_group(std::move(key),
                                                         def.metrics, now_ms))
                            .first;
                 }
                 add_entity(it->second, def.metrics, entity.metric_values);
                 it->second.last_updated = now_ms;
                 if (out == nullptr) return;
                 // take_out may have listed the same key earlier in this update.
                 if (once && std::find(out->touched.begin(),
                                       out->touched.end(),
                                       text) != out->touched.end())
                   return;
                 out->touched.push_back(text);
               });
}

}  // namespace

ChangeOp change_op_of(std::string_view text) {
  if (text == "add") return ChangeOp::kAdd;
  if (text == "update") return ChangeOp::kUpdate;
  if (text == "delete") return ChangeOp::kDelete;
  return ChangeOp::kOther;
}

void add_entity(AggregateGroup& group,
                const std::vector<MetricDefinition>& metrics,
                std::span<const std::optional<double>> values) {
  for (size_t i = 0; i < metrics.size(); ++i) {
    const MetricDefinition& def = metrics[i];
    MetricState& m = group.metric(def.name, i);
    if (def.op == AggregateOp::kCount) {
      m.count += 1;
      m.sum += 1.0;
      continue;
    }
    // An entity without a value leaves this metric unchanged, while a count above takes every
    // entity.
    if (const auto& x = values[i]) add_value(m, def.op, *x);
  }
}

void remove_entity(AggregateGroup& group,
                   const std::vector<MetricDefinition>& metrics,
                   const EntityProjection& entity) {
  for (size_t i = 0; i < metrics.size(); ++i) {
    const MetricDefinition& def = metrics[i];
    MetricState* m = group.find_metric(def.name, i);
    if (m == nullptr) continue;
    if (def.op == AggregateOp::kCount) {
      if (m->count > 0) m->count -= 1;
      const double sum = m->sum - 1.0;
      m->sum = sum > 0 ? sum : 0;  // 0 also for NaN
      continue;
    }
    if (const auto& x = entity.metric_values[i]) remove_value(*m, def.op, *x);
  }
}

void apply_change(const AggregateDefinition& def, GroupMap& groups,
                  const EntityProjection& entity, ChangeOp op,
                  const EntityProjection* previous, uint64_t now_ms,
                  ChangeOutcome* out) {
  if (entity.skip) return;
  switch (op) {
    case ChangeOp::kAdd:
      put_in(def, groups, entity, now_ms, /*once=*/false, out);
      return;
    case ChangeOp::kDelete:
      take_out(def, groups, entity, now_ms, out);
      return;
    case ChangeOp::kUpdate:
      // The old values leave first. A group left without counts goes to out->removed, and put_in
      // creates a new one even if the key is the same. An add accepts a null `out`; taking out
      // does not.
      if (previous) take_out(def, groups, *previous, now_ms, out);
      put_in(def, groups, entity, now_ms, /*once=*/true, out);
      return;
    case ChangeOp::kOther:
      return;
  }
}

}  // namespace tavrin::aggregation
