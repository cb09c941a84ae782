/*
 * Turns the engine's state into one JSON text and back, and writes the report of a restore.
 * write_state_envelope emits names in sorted order and sums the groups as it goes, for the stamp
 * at the end. decode_state_envelope checks an envelope's format, stamp family and aggregates
 * object in that order and stops at the first failure with refused(). The envelope and legacy
 * forms both end in read_aggregates, where an aggregate that does not read costs only itself.
 */
#include "aggregation/state/aggregation_state_format.h"

#include <algorithm>

#include "aggregation/group/group_json.h"
#include "aggregation/view/json_view.h"
#include "codecs/json_document.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

namespace {

// Sorting makes the text independent of the map's own iteration order. The views are for use while
// the map stays unchanged.
template <class V>
std::vector<std::string_view> sorted_names(const FlatTextMap<V>& map) {
  std::vector<std::string_view> names;
  names.reserve(map.size());
  for (const auto& [name, value] : map) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> as_u64(const JsonDocument& doc, Node n) {
  if (doc.kind(n) != Kind::kNumber) return std::nullopt;
  return codecs::json_unsigned_integer(doc.text(n));
}

// Starts from a fresh DecodedState, so a refusal carries no aggregates, misses or generation,
// whatever was read before it.
DecodedState refused(std::string reason) {
  DecodedState s;
  s.format = DecodedState::Format::kRefused;
  s.refusal = std::move(reason);
  return s;
}

// Each member of `object`, in ascending byte order of name, as an
// aggregate's groups.
void read_aggregates(const JsonDocument& doc, Node object, DecodedState* out) {
  for (Node m : doc.sorted_members(object)) {
    DecodedState::Aggregate a;
    a.name = std::string(doc.name(m));
    // An error becomes this aggregate's reason, with groups left empty, and the loop goes on to
    // the next member.
    auto groups = groups_from_json(doc, m);
    if (groups)
      a.groups = std::move(*groups);
    else
      a.reason = groups.error().message();
    out->aggregates.push_back(std::move(a));
  }
}

}  // namespace

// Members go out in ascending order of name at both levels. Each discarded pair is (scope,
// reason), so its second half is written first.
std::string restore_report_json(const RestoreReport& r) {
  std::string out = "{\"discarded\":[";
  for (size_t i = 0; i < r.discarded.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"reason\":");
    codecs::append_json_string(&out, r.discarded[i].second);
    out.append(",\"scope\":");
    codecs::append_json_string(&out, r.discarded[i].first);
    out.push_back('}');
  }
  out.append("],\"format\":");
  codecs::append_json_string(&out, r.format);
  out.append(",\"restored\":[");
  for (size_t i = 0; i < r.restored.size(); ++i) {
    if (i) out.push_back(',');
    codecs::append_json_string(&out, r.restored[i]);
  }
  out.append("],\"sourceGeneration\":");
  if (r.source_generation)
    codecs::append_json_integer(&out, *r.source_generation);
  else
    out.append("null");
  out.push_back('}');
  return out;
}

std::string write_state_envelope(const FlatTextMap<GroupMap>& groups,
                                 const FlatTextMap<uint64_t>& misses,
                                 std::optional<uint64_t> source_generation) {
  std::string out = "{\"_fmt\":";
  codecs::append_json_integer(&out, kStateFormat);
  out.append(",\"aggregates\":{");
  // Summed while the maps are written, because the stamp that needs the total comes last. Two
  // aggregates, one with 3 groups and one with none, give "aggregates":2 and "groups":3.
  size_t total_groups = 0;
  bool first = true;
  for (std::string_view name : sorted_names(groups)) {
    if (!first) out.push_back(',');
    first = false;
    const GroupMap& map = groups.find(name)->second;
    codecs::append_json_string(&out, name);
    out.push_back(':');
    append_groups_state_json(&out, map);
    total_groups += map.size();
  }
  out.append("},\"groupKeyMisses\":{");
  first = true;
  // Zero counters are written too; decode_state_envelope drops them on the way back.
  for (std::string_view name : sorted_names(misses)) {
    if (!first) out.push_back(',');
    first = false;
    codecs::append_json_string(&out, name);
    out.push_back(':');
    codecs::append_json_integer(&out, misses.find(name)->second);
  }
  out.append("},\"stamp\":{\"family\":");
  codecs::append_json_string(&out, kStateFamily);
  out.append(",\"members\":{\"invariants\":{\"aggregates\":");
  codecs::append_json_integer(&out, groups.size());
  out.append(",\"groups\":");
  codecs::append_json_integer(&out, total_groups);
  out.append("},\"mode\":\"rollup\"},\"sourceGeneration\":");
  if (source_generation)
    codecs::append_json_integer(&out, *source_generation);
  else
    out.append("null");
  out.append("}}");
  return out;
}

DecodedState decode_state_envelope(std::string_view text) {
  auto parsed = JsonDocument::parse(text);
  if (!parsed)
    return refused("state blob is not valid JSON: " + parsed.error().message());
  const JsonDocument& doc = *parsed;
  const Node root = doc.root();
  if (doc.kind(root) != Kind::kObject)
    return refused("state blob is not a JSON object");

  DecodedState out;
  std::optional<uint64_t> format;
  if (auto f = find_member(doc, root, "_fmt")) format = as_u64(doc, *f);
  if (!format) {
    out.format = DecodedState::Format::kLegacy;
    // The root itself is the map of aggregates here, so a "_fmt" of another type is read as one
    // more aggregate. Misses and source generation stay empty.
    read_aggregates(doc, root, &out);
    return out;
  }
  if (*format != kStateFormat)
    return refused("state envelope format " + std::to_string(*format) +
                   " is unknown to this engine (understands " +
                   std::to_string(kStateFormat) +
                   ") — refusing to guess at its contents");

  const auto stamp = find_member(doc, root, "stamp");
  // A stamp that is not an object has no family either, so it ends in the refusal below, reported
  // as "missing"; so does a family that is not a string.
  const auto family = stamp ? find_member(doc, *stamp, "family") : std::nullopt;
  if (!family || doc.kind(*family) != Kind::kString ||
      doc.text(*family) != kStateFamily) {
    const std::string found = family && doc.kind(*family) == Kind::kString
                                  ? "'" + std::string(doc.text(*family)) + "'"
                                  : std::string("missing");
    return refused("state envelope stamp family is " + found +
                   " — expected '" + std::string(kStateFamily) +
                   "'; adopting another family's state would serve wrong "
                   "answers");
  }
  // The family was found inside the stamp, so stamp is set here. A null generation, which the
  // writer emits for none, reads back as nullopt.
  if (auto g = find_member(doc, *stamp, "sourceGeneration"))
    out.source_generation = as_u64(doc, *g);
  const auto aggregates = find_member(doc, root, "aggregates");
  if (!aggregates || doc.kind(*aggregates) != Kind::kObject)
    return refused("state envelope has no 'aggregates' object");

  out.format = DecodedState::Format::kEnvelopeV1;
  read_aggregates(doc, *aggregates, &out);
  if (auto misses = find_member(doc, root, "groupKeyMisses");
      misses && doc.kind(*misses) == Kind::kObject) {
    for (Node m : doc.sorted_members(*misses)) {
      auto n = as_u64(doc, m);
      // Counters are optional: one that is zero or not an unsigned integer is dropped without
      // refusing the state.
      if (n && *n > 0) out.misses.emplace_back(std::string(doc.name(m)), *n);
    }
  }
  return out;
}

}  // namespace tavrin::aggregation
