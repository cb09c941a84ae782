// VerbEndpointsDelta: what the shadow-page verb-endpoints store has written
// since its base was built, in memory: the delta (the newest value of each
// verb, endpoints or a tombstone) and the history (per verb, one value per
// caller generation, for reads as of a generation). Replay at open, the
// write path and a compaction's swap all go through apply(), so the state a
// replay rebuilds is the state the writes left.
//
// Not thread-safe: the store's locks guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "durable/shadow_store/flat_snapshot.h"
#include "graph/verb_endpoints/verb_endpoints_delta_format.h"
#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::graph {

// A value of the delta or of the history: endpoints, or none (a tombstone).
using VerbValue = std::optional<VerbEndpoints>;

class VerbEndpointsDelta {
 public:
  VerbEndpointsDelta() = default;
  VerbEndpointsDelta(VerbEndpointsDelta&&) noexcept = default;
  VerbEndpointsDelta& operator=(VerbEndpointsDelta&&) noexcept = default;
  VerbEndpointsDelta(const VerbEndpointsDelta&) = delete;
  VerbEndpointsDelta& operator=(const VerbEndpointsDelta&) = delete;

  // delta[verb] = the record's value; history[verb][generation] = the same
  // (a later record at an equal generation replaces the earlier value).
  void apply(const VerbEndpointsLogRecord& record);
  void reserve(size_t entries) { entries_.reserve(entries); }

  // The delta's value of `verb_int`, or nullptr when the delta has none.
  // Valid until the next apply().
  const VerbValue* find(uint64_t verb_int) const {
    auto it = entries_.find(verb_int);
    return it == entries_.end() ? nullptr : &it->second.current;
  }
  // The history value with the greatest generation not above `generation`;
  // nullopt when the history holds none.
  std::optional<VerbValue> as_of(uint64_t verb_int, uint64_t generation) const;

  // Entries of the delta (tombstones included).
  size_t size() const { return entries_.size(); }
  // Entries of the history, over every verb.
  size_t history_size() const { return history_entries_; }
  // The greatest generation in the history, 0 when it is empty.
  uint64_t max_history_generation() const { return max_generation_; }

  // Calls f(verb_int, const VerbValue&) for every delta entry.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [verb, entry] : entries_) f(verb, entry.current);
  }

 private:
  // One verb: its newest value and its history, ascending by generation
  // (writes mostly come in ascending generations, so most land at the end).
  struct Entry {
    VerbValue current;
    std::vector<std::pair<uint64_t, VerbValue>> history;
  };

  std::unordered_map<uint64_t, Entry> entries_;
  size_t history_entries_ = 0;
  uint64_t max_generation_ = 0;
};

// Snapshot records of the store (FlatSnapshot), ordered by verb when
// compared byte by byte:
//   verb u64 BE | source u64 LE | target u64 LE | type u8 | present u8 |
//   zero[6]
inline constexpr size_t kVerbSnapshotPresentAt = 25;
durable::shadow_store::SnapshotRecord verb_snapshot_record(
    uint64_t verb_int, const VerbValue& value);

}  // namespace tavrin::graph
