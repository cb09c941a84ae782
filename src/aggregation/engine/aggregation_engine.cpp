/*
 * Holds named aggregates in maps of definitions, groups and miss counters, and changes them by
 * single updates, whole rebuilds or a restored state. An aggregate must be defined or rebuilt
 * before it can be updated or queried, since both look up its definition first. Methods that can
 * refuse their input check it before they write to the maps, so a refusal leaves them unchanged.
 * Restoring brings back groups and counters but no definitions, so these must be defined
 * separately. The two functions at the end compute a group key without touching an engine.
 */
#include "aggregation/engine/aggregation_engine.h"

#include <algorithm>
#include <vector>

#include "aggregation/engine/rebuild.h"
#include "aggregation/filter/source_filter.h"
#include "aggregation/group/accumulate.h"
#include "aggregation/group/group_json.h"
#include "aggregation/query/aggregate_query.h"
#include "codecs/json_document.h"
#include "codecs/json_value_text.h"
#include "codecs/json_writer.h"
#include "common/saturating.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;

namespace {

Status fail(std::string message) {
  return Status::invalid_argument(std::move(message));
}

std::string not_defined(std::string_view name) {
  return "Aggregate '" + std::string(name) + "' not defined";
}

// Where a value starts: the first byte that is not white space.
uint32_t value_start(std::string_view text) {
  // For "\n {}" this gives 2, and text of white space alone gives 0.
  const size_t i = text.find_first_not_of(" \t\n\r");
  return static_cast<uint32_t>(i == std::string_view::npos ? 0 : i);
}

}  // namespace

AggregationEngine::AggregationEngine(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

Status AggregationEngine::define_aggregate(std::string_view definition_json) {
  auto def = parse_definition(definition_json);
  if (!def) return fail("Invalid definition: " + def.error().message());
  // Compiled only to check it; the result is dropped and the definition keeps the filter as text.
  if (auto where = SourceWhere::compile(def->source); !where)
    return fail("Aggregate '" + def->name +
                "' cannot be defined: " + where.error().message());
  // Adds an empty map only when the name has none. Groups held already stay, including those
  // restored before the aggregate was defined.
  groups_.try_emplace(def->name);
  // Copied first, because the next line moves the definition that holds the name.
  const std::string name = def->name;
  definitions_.insert_or_assign(name, std::move(*def));
  return Status::ok();
}

void AggregationEngine::remove_aggregate(std::string_view name) {
  definitions_.erase(name);
  groups_.erase(name);
  misses_.erase(name);
}

uint64_t AggregationEngine::group_key_misses(std::string_view name) const {
  auto it = misses_.find(name);
  return it == misses_.end() ? 0 : it->second;
}

Status AggregationEngine::set_source_generation(
    bool negative, std::span<const uint64_t> words) {
  if (negative)
    return fail("setSourceGeneration: generation must be non-negative");
  // The words are least significant first, so 2^64 arrives as 0, 1 and is refused for its second
  // word.
  if (words.size() > 1)
    return fail("setSourceGeneration: generation exceeds u64 range");
  source_generation_ = words.empty() ? 0 : words.front();
  return Status::ok();
}

// The pointer leads into definitions_, so use it before the next define, rebuild, or remove.
Result<const AggregateDefinition*> AggregationEngine::definition(
    std::string_view name) const {
  auto it = definitions_.find(name);
  if (it == definitions_.end()) return fail(not_defined(name));
  return &it->second;
}

const GroupMap* AggregationEngine::groups(std::string_view name) const {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

Result<std::string> AggregationEngine::incremental_update(
    std::string_view name, const EntityProjection& entity, std::string_view op,
    const EntityProjection* previous) {
  auto def = definition(name);
  if (!def) return def.error();
  // Normally finds the map that define_aggregate or rebuild_aggregate put there.
  GroupMap& groups = groups_.try_emplace(name).first->second;
  // The outcome is a reused member, so keys, removed groups and misses of the last change must go
  // first.
  outcome_.clear();
  apply_change(**def, groups, entity, change_op_of(op), previous,
               clock_->wall_ms(), &outcome_);

  std::string out = "[";
  bool first = true;
  // Shared by both loops, so the comma between the last touched and the first removed group comes
  // out right.
  auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  for (const std::string& key : outcome_.touched) {
    auto it = groups.find(key);
    // Keys are looked up after the whole change, so a group is written in its final state, and one
    // no longer in the map is skipped.
    if (it == groups.end()) continue;
    separate();
    append_group_change_json(&out, it->second);
  }
  for (const AggregateGroup& removed : outcome_.removed) {
    separate();
    append_group_change_json(&out, removed);
  }
  out.push_back(']');
  // The guard keeps a change without misses from creating a zero entry, which stats would list.
  // The sum stops at the maximum instead of wrapping to a small number.
  if (outcome_.misses > 0) {
    uint64_t& misses = misses_[name];
    misses = saturating_add(misses, outcome_.misses);
  }
  return out;
}

// Checks the definition, the entities and the source filter in that order, and builds into a local
// map before it replaces anything. The miss counter is not reset.
Result<std::string> AggregationEngine::rebuild_aggregate(
    std::string_view definition_json, std::string_view entities_json) {
  auto def = parse_definition(definition_json);
  if (!def) return fail("Invalid definition: " + def.error().message());
  auto entities = JsonDocument::parse(entities_json);
  if (!entities)
    return fail("Invalid entities JSON: " + entities.error().message());
  const JsonDocument& doc = *entities;
  if (doc.kind(doc.root()) != JsonDocument::Kind::kArray)
    return fail("Invalid entities JSON: invalid type: " +
                codecs::describe_unexpected(doc, doc.root()) +
                ", expected a sequence" +
                doc.position_suffix(value_start(entities_json)));
  auto where = SourceWhere::compile(def->source);
  if (!where)
    return fail("Aggregate '" + def->name +
                "' cannot be rebuilt: " + where.error().message());

  GroupMap groups = build_groups(*def, *where, doc, doc.root(), *clock_);
  std::string out;
  // The text is written before the groups are moved into the engine.
  append_groups_state_json(&out, groups);
  const std::string name = def->name;
  definitions_.insert_or_assign(name, std::move(*def));
  groups_.insert_or_assign(name, std::move(groups));
  return out;
}

Result<std::string> AggregationEngine::query_aggregate(
    std::string_view groups_json, std::string_view params_json) const {
  auto params = JsonDocument::parse(params_json);
  if (!params) return fail("Invalid params JSON: " + params.error().message());
  auto query = read_query(*params, params->root());
  if (!query) return query.error();
  auto def = definition(query->name);
  if (!def) return def.error();
  const GroupMap* held = groups(query->name);
  // Groups held by the engine win over groups_json, which is then not even parsed, so bad text
  // there goes unreported. An aggregate with an empty map is treated like one with no map.
  if (held && !held->empty()) return run_query(**def, *held, *params, *query);

  auto state = JsonDocument::parse(groups_json);
  if (!state) return fail("Invalid state JSON: " + state.error().message());
  auto given = groups_from_json(*state, state->root());
  if (!given) return fail("Invalid state JSON: " + given.error().message());
  return run_query(**def, *given, *params, *query);
}

std::string AggregationEngine::serialize_state() const {
  return write_state_envelope(groups_, misses_, source_generation_);
}

// Merges into what the engine holds: aggregates and counters that the text does not name stay as
// they are. Groups may be restored for a name without a definition, and can be queried once it is
// defined.
RestoreReport AggregationEngine::restore_state(std::string_view text) {
  DecodedState decoded = decode_state_envelope(text);
  RestoreReport report;
  // Returns before any write, so the source generation also survives a refused document.
  if (decoded.format == DecodedState::Format::kRefused) {
    report.format = "discarded";
    report.discarded.emplace_back("(all)", std::move(decoded.refusal));
    return report;
  }
  const bool envelope = decoded.format == DecodedState::Format::kEnvelopeV1;
  report.format = envelope ? "envelope-v1" : "legacy";
  for (DecodedState::Aggregate& a : decoded.aggregates) {
    // An aggregate without readable groups is only reported, with its reason, and the groups held
    // under its name stay.
    if (a.groups) {
      groups_.insert_or_assign(a.name, std::move(*a.groups));
      report.restored.push_back(std::move(a.name));
    } else {
      report.discarded.emplace_back(std::move(a.name), std::move(a.reason));
    }
  }
  for (const auto& [name, count] : decoded.misses)
    misses_.insert_or_assign(name, count);
  // The generation is taken over only when an envelope was restored completely. If one of three
  // aggregates is discarded, or the text is in the legacy form, the watermark ends up empty, as
  // the groups cannot all be said to reflect that generation.
  if (envelope && report.discarded.empty())
    report.source_generation = decoded.source_generation;
  source_generation_ = report.source_generation;
  return report;
}

Status AggregationEngine::restore_state_strict(std::string_view text) {
  RestoreReport report = restore_state(text);
  // Aggregates discarded one by one still count as success here; callers who need to know of them
  // use restore_state.
  if (report.format != "discarded") return Status::ok();
  return fail("Invalid state JSON: " + (report.discarded.empty()
                                            ? std::string("state blob unusable")
                                            : report.discarded.front().second));
}

std::string AggregationEngine::stats() const {
  size_t total = 0;
  // Counts the groups of restored names too, even those without a definition.
  for (const auto& [name, groups] : groups_) total += groups.size();
  std::string out = "{\"definitionCount\":";
  codecs::append_json_integer(&out, definitions_.size());
  out.append(",\"definitions\":[");
  bool first = true;
  for (const auto& [name, def] : definitions_) {
    if (!first) out.push_back(',');
    first = false;
    codecs::append_json_string(&out, name);
  }
  out.append("],\"groupKeyMisses\":{");
  std::vector<std::pair<std::string_view, uint64_t>> misses(misses_.begin(),
                                                            misses_.end());
  // The pairs compare by name first, and names are unique, so the counters come out in name order.
  std::sort(misses.begin(), misses.end());
  for (size_t i = 0; i < misses.size(); ++i) {
    if (i) out.push_back(',');
    codecs::append_json_string(&out, misses[i].first);
    out.push_back(':');
    codecs::append_json_integer(&out, misses[i].second);
  }
  out.append("},\"totalGroups\":");
  codecs::append_json_integer(&out, total);
  out.push_back('}');
  return out;
}

// The name and the metric "_" are placeholders that enter no engine map. The key fields come from
// the group-by list, as in a full definition.
Result<AggregateDefinition> group_key_definition(
    std::string_view group_by_json) {
  auto doc = JsonDocument::parse(group_by_json);
  if (!doc) return fail("Invalid groupBy JSON: " + doc.error().message());
  auto items = group_by_from_value(*doc, doc->root());
  if (!items) return items.error();
  AggregateDefinition def;
  def.name = "_";
  def.group_by = std::move(*items);
  def.key_fields = key_fields_of(def.group_by);
  def.metrics.push_back(MetricDefinition{"_", AggregateOp::kCount, {}, {}});
  return def;
}

std::string first_group_key_json(const AggregateDefinition& def,
                                 const EntityProjection& projection) {
  // An entity can have several keys, and only the one at index 0 is written. With none, index 0
  // does not exist, so the empty object is returned first.
  if (group_key_count(projection) == 0) return "{}";
  GroupKey key;
  group_key_at(projection, def, 0, nullptr, &key);
  std::string out;
  append_group_key_json(&out, key);
  return out;
}

}  // namespace tavrin::aggregation
