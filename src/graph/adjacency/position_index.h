// PositionIndex: entity int -> a dense u32 number (a position of a
// whole-graph collection, or an entity's number in the tally kept through
// adds), with the key of the scan that first met each entity.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "graph/dense_growth.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {

// Entity int -> position. Entity ints are mostly dense from 0: those below
// a bound that grows with the entities seen index an array directly (4
// bytes each, no probe), any other goes to a hash map. When the array
// grows, the map's entities it now reaches move into it (keeping their
// positions), so that dense entities are found with one load.
class PositionIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The entity's position, giving it `next` (the number of entities so
  // far) when it has none yet; whether it was new.
  std::pair<uint32_t, bool> find_or_add(uint64_t entity, uint32_t next) {
    if (entity < direct_.size() || grow_direct(entity, next)) {
      uint32_t& slot = direct_[entity];
      if (slot != kNone) return {slot, false};
      slot = next;
      return {next, true};
    }
    auto [at, inserted] = sparse_.try_emplace(entity, next);
    return {*at, inserted};
  }
  // Starts loading the entity's slot, for a find_or_add soon after.
  void prefetch(uint64_t entity) const {
    if (entity < direct_.size()) __builtin_prefetch(&direct_[entity]);
  }
  // The entity's position, or nothing.
  std::optional<uint32_t> find(uint64_t entity) const {
    if (entity < direct_.size()) {
      if (direct_[entity] != kNone) return direct_[entity];
      return std::nullopt;
    }
    if (const uint32_t* at = sparse_.find(entity)) return *at;
    return std::nullopt;
  }
  // Renumbers for the entity at `from` moving down to `to` (to <= from):
  // it takes `to`, and the positions from `to` up to below `from` move up
  // one.
  void move_down(uint32_t from, uint32_t to) {
    auto renumber = [from, to](uint32_t& p) {
      if (p == from)
        p = to;
      else if (p >= to && p < from && p != kNone)
        ++p;
    };
    for (uint32_t& p : direct_) renumber(p);
    sparse_.for_each_value(renumber);
  }

  // The key of the scan whose visit gave each position (the entity itself
  // when it was met as a key), ascending with the positions.
  std::vector<uint64_t> first_keys;

 private:
  bool grow_direct(uint64_t entity, uint32_t count) {
    return grow_dense(
        &direct_, &sparse_, entity,
        std::max<uint64_t>(uint64_t{1} << 16, 4 * uint64_t{count}), kNone);
  }

  std::vector<uint32_t> direct_;  // kNone: none yet
  FlatIdMap<uint32_t> sparse_;    // only entities past direct_
};

}  // namespace tavrin::graph
