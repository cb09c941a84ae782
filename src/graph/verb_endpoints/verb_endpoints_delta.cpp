/*
 * Holds recent changes in memory, keeping for each verb its current value and a history sorted by
 * generation. apply fills both from log records, as_of searches the history, and
 * verb_snapshot_record lays out one value as the fixed record a base build reads. An empty
 * VerbValue stands for a removal throughout.
 */
#include "graph/verb_endpoints/verb_endpoints_delta.h"

#include <algorithm>

#include "common/coding.h"

namespace tavrin::graph {

namespace {

bool generation_below(const std::pair<uint64_t, VerbValue>& version,
                      uint64_t generation) {
  return version.first < generation;
}

}  // namespace

void VerbEndpointsDelta::apply(const VerbEndpointsLogRecord& record) {
  VerbValue value;
  if (record.kind == VerbRecordKind::kPut)
    value = VerbEndpoints{record.source_int, record.target_int,
                          record.verb_type};
  Entry& entry = entries_[record.verb_int];
  // Follows the order of the apply calls, not of the generations.
  entry.current = value;
  auto& history = entry.history;
  const uint64_t g = record.generation;
  // Generations that arrive in rising order are appended without a search.
  if (history.empty() || history.back().first < g) {
    history.emplace_back(g, value);
    ++history_entries_;
  } else {
    auto at = std::lower_bound(history.begin(), history.end(), g,
                               generation_below);
    // With versions 3 and 7, a record of generation 7 replaces in place and adds no entry, while 5
    // is inserted between them. Each generation thus appears once, in order, as the searches need.
    if (at != history.end() && at->first == g) {
      at->second = value;
    } else {
      history.emplace(at, g, value);
      ++history_entries_;
    }
  }
  max_generation_ = std::max(max_generation_, g);
}

std::optional<VerbValue> VerbEndpointsDelta::as_of(uint64_t verb_int,
                                                   uint64_t generation) const {
  auto it = entries_.find(verb_int);
  if (it == entries_.end()) return std::nullopt;
  const auto& history = it->second.history;
  // The first version above `generation`; the one before it answers.
  auto after = std::upper_bound(
      history.begin(), history.end(), generation,
      [](uint64_t g, const std::pair<uint64_t, VerbValue>& version) {
        return g < version.first;
      });
  // With versions 3 and 7, generation 5 gets version 3, and generation 2 gets nullopt: the delta
  // does not know. A removal is different, an outer value holding an empty one.
  if (after == history.begin()) return std::nullopt;
  return std::prev(after)->second;
}

durable::shadow_store::SnapshotRecord verb_snapshot_record(
    uint64_t verb_int, const VerbValue& value) {
  durable::shadow_store::SnapshotRecord r{};
  store_be64(r.data(), verb_int);
  if (value) {
    store_u64(r.data() + 8, value->source_int);
    store_u64(r.data() + 16, value->target_int);
    r[24] = value->verb_type;
  }
  // A flag of its own is needed because endpoints that are all zero are still a present value.
  r[kVerbSnapshotPresentAt] = value ? 1 : 0;
  return r;
}

}  // namespace tavrin::graph
