// WalkList: the candidate list of a search walk, sorted by ascending
// distance, holding at most `limit` entries. A new entry goes before the
// first entry whose distance is strictly greater (so equal distances keep
// arrival order); distances that are not numbers sort after every number,
// in arrival order. When the list is full a new entry is kept only if it
// lands inside, and the last entry is dropped.
// One owner; not thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin::vector {

struct WalkCandidate {
  uint32_t slot;
  float distance;
  bool expanded;
};

// Strict weak order of distances: numbers ascending, then NaN.
inline bool distance_before(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a < b;  // false when a is NaN
}

class WalkList {
 public:
  // `reserve`: entries to make room for (the list never holds more distinct
  // slots than the index has).
  WalkList(uint64_t limit, uint64_t reserve) : limit_(limit) {
    entries_.reserve(reserve);
  }

  // Offers a scored slot. The caller offers each slot at most once (its
  // visited set sees to that), so no duplicate check is made here.
  void offer(uint32_t slot, float distance) {
    auto at = std::upper_bound(entries_.begin(), entries_.end(), distance,
                               [](float d, const WalkCandidate& c) {
                                 return distance_before(d, c.distance);
                               });
    const uint64_t pos = static_cast<uint64_t>(at - entries_.begin());
    if (entries_.size() >= limit_) {
      if (pos >= limit_) return;
      entries_.pop_back();
      at = entries_.begin() + static_cast<std::ptrdiff_t>(pos);
    }
    entries_.insert(at, WalkCandidate{slot, distance, false});
    if (pos < next_) next_ = pos;
  }

  // Marks the first entry not yet expanded as expanded and gives its slot;
  // false when every entry is expanded.
  bool take_next(uint32_t* slot) {
    while (next_ < entries_.size() && entries_[next_].expanded) ++next_;
    if (next_ == entries_.size()) return false;
    entries_[next_].expanded = true;
    *slot = entries_[next_].slot;
    return true;
  }

  const std::vector<WalkCandidate>& entries() const { return entries_; }
  uint64_t size() const { return entries_.size(); }

 private:
  uint64_t limit_;
  uint64_t next_ = 0;  // no unexpanded entry before this position
  std::vector<WalkCandidate> entries_;
};

}  // namespace tavrin::vector
