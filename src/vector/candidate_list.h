// CandidateList: the nearest-first list of a best-first graph walk. Entries
// are (node, squared distance to the query, expanded), sorted by distance
// ascending, never holding a node twice, at most `limit` long.
//
// Insertion rule: a new entry goes to the first position whose distance is
// greater than its own, so it lands behind every entry at an equal
// distance; it is refused when the list is full and that position is not
// below the limit, and an insertion into a full list drops the last entry.
// A NaN distance is never greater than another: a NaN entry offered goes to
// the end, and one already listed is never passed by a later entry. The
// numbers in the list therefore stay in ascending order, NaN entries
// standing between them where they arrived.
//
// Not thread-safe: one per worker. Storage for limit + 1 entries is reserved
// by reset(), so insertions never allocate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tavrin::vector {

struct Candidate {
  uint32_t id = 0;
  float distance = 0.0f;
  bool expanded = false;
};

class CandidateList {
 public:
  // Empties the list and sets its limit. REQUIRES: limit >= 1.
  void reset(size_t limit) { reset(limit, limit + 1); }
  // The same with storage reserved for `reserve` entries only, for limits
  // far above what a walk can fill (the list never holds more distinct ids
  // than the graph has nodes); insertions past it allocate.
  void reset(size_t limit, size_t reserve) {
    entries_.clear();
    if (entries_.capacity() < reserve) entries_.reserve(reserve);
    limit_ = limit;
    cursor_ = 0;
    has_nan_ = false;
  }

  size_t limit() const { return limit_; }
  size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= limit_; }
  const Candidate& operator[](size_t i) const { return entries_[i]; }
  std::span<const Candidate> entries() const { return entries_; }

  // Offers `id` at `distance`; true when it was inserted. An id already in
  // the list is refused. REQUIRES: every offer of an id during one walk
  // carries the same distance (a pure function of the id and the query):
  // the membership test then only looks at the entries of that distance
  // (and NaN ones) just in front of the insert position.
  bool insert(uint32_t id, float distance) {
    return insert_at(id, distance) < entries_.size();
  }

  // insert() that tells where: the new entry's index, or size() when it
  // was refused.
  size_t insert_at(uint32_t id, float distance) {
    const size_t size = entries_.size();
    size_t pos;
    if (!has_nan_) {
      // Sorted: most offers are refused by the last entry alone.
      if (size >= limit_ && !(entries_[size - 1].distance > distance))
        return entries_.size();
      pos = first_greater(distance, size);
    } else {
      pos = 0;
      while (pos < size && !(entries_[pos].distance > distance)) ++pos;
    }
    if (size >= limit_ && pos >= limit_) return entries_.size();
    for (size_t i = pos; i-- > 0;) {
      if (entries_[i].distance < distance) break;
      if (entries_[i].id == id) return entries_.size();
    }
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(pos),
                    Candidate{id, distance, false});
    if (entries_.size() > limit_) entries_.pop_back();
    if (pos < cursor_) cursor_ = pos;
    if (distance != distance) has_nan_ = true;
    return pos;
  }

  // Offers the `count` entries ids[i] at distances[i] as insert() of each
  // in turn would, in one pass over the list instead of one shift per
  // entry kept. Uses both arrays as scratch (their contents are left in no
  // particular order). Returns the position of the nearest entry kept, or
  // size() when none was.
  // REQUIRES: the ids are distinct and none of them is in the list.
  size_t insert_all(uint32_t* ids, float* distances, size_t count) {
    bool numbers = !has_nan_;
    for (size_t i = 0; numbers && i < count; ++i)
      numbers = distances[i] == distances[i];
    if (!numbers) {
      size_t first = entries_.size() + 1;
      for (size_t i = 0; i < count; ++i) {
        const size_t at = insert_at(ids[i], distances[i]);
        if (at < entries_.size()) first = std::min(first, at);
      }
      return std::min(first, entries_.size());
    }
    const size_t size = entries_.size();
    // A full list refuses whatever is not nearer than its last entry: most
    // of a walk's offers, dropped before the sort.
    if (size >= limit_) {
      const float last = entries_[size - 1].distance;
      size_t nearer = 0;
      for (size_t i = 0; i < count; ++i) {
        ids[nearer] = ids[i];
        distances[nearer] = distances[i];
        nearer += distances[i] < last ? 1 : 0;
      }
      count = nearer;
    }
    for (size_t i = 1; i < count; ++i) {
      const float distance = distances[i];
      const uint32_t id = ids[i];
      size_t j = i;
      for (; j > 0 && distances[j - 1] > distance; --j) {
        distances[j] = distances[j - 1];
        ids[j] = ids[j - 1];
      }
      distances[j] = distance;
      ids[j] = id;
    }
    // Entry i lands at first_greater(its distance) + i: behind the listed
    // entries of equal distance and the batch entries before it. Once one
    // lands at or past the limit, so does every later one. The first
    // kSaved positions are kept for the merge.
    constexpr size_t kSaved = 64;
    size_t position[kSaved];
    size_t kept = 0;
    for (; kept < count; ++kept) {
      const size_t at = first_greater(distances[kept], size);
      if (at + kept >= limit_) break;
      if (kept < kSaved) position[kept] = at;
    }
    if (kept == 0) return size;
    const size_t first = position[0];
    const size_t new_size = std::min(limit_, size + kept);
    entries_.resize(new_size);
    // From the back: entry j goes to at + j, and the listed entries from
    // at up to where entry j + 1 went in move up by j + 1, as one block
    // (cut at the new size). The entries in front of `end` are still where
    // they were, and entry j's position lies among them.
    Candidate* e = entries_.data();
    size_t end = size;
    for (size_t j = kept; j-- > 0;) {
      const size_t at =
          j < kSaved ? position[j] : first_greater(distances[j], end);
      const size_t to = at + j + 1;
      if (to < new_size)
        std::memmove(e + to, e + at,
                     (std::min(end + j + 1, new_size) - to) * sizeof(Candidate));
      if (at + j < new_size) e[at + j] = Candidate{ids[j], distances[j], false};
      end = at;
    }
    if (first < cursor_) cursor_ = first;
    return first;
  }

  // The index of the nearest entry not yet expanded, or size() when every
  // entry is expanded.
  size_t next_unexpanded() {
    while (cursor_ < entries_.size() && entries_[cursor_].expanded) ++cursor_;
    return cursor_;
  }

  void mark_expanded(size_t i) { entries_[i].expanded = true; }

 private:
  // The first index below `length` whose distance is greater than
  // `distance` (`length` when none), in a sorted list: a binary search
  // whose steps are conditional moves, not branches the processor would
  // mispredict.
  size_t first_greater(float distance, size_t length) const {
    const Candidate* base = entries_.data();
    if (length == 0) return 0;
    while (length > 1) {
      const size_t half = length / 2;
      base = base[half].distance > distance ? base : base + half;
      length -= half;
    }
    return static_cast<size_t>(base - entries_.data()) +
           (base->distance > distance ? 0 : 1);
  }

  std::vector<Candidate> entries_;
  size_t limit_ = 0;
  size_t cursor_ = 0;  // no unexpanded entry sits in front of it
  bool has_nan_ = false;  // once a NaN came in: positions by linear scan
};

}  // namespace tavrin::vector
