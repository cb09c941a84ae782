// The working state of one walk, kept between walks so that a query
// allocates only its hits (and whatever a walk needs beyond the largest one
// before it): the visited slots, the candidate lists, the PQ table, the
// fresh neighbours of a row and their estimates, the re-scored entries,
// the allowed slots of a filtered walk.
//
// WalkScratchPool hands each running query a state of its own and takes it
// back when the query ends; it keeps as many as have ever run at once, and
// frees them with the searcher.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "vector/candidate_list.h"

namespace tavrin::vector {

// A set of slots of one index (the slots a walk has visited, the slots a
// filtered walk may answer with): one bit per slot, and the list of slots
// set, so that emptying it touches only their words when the set was small
// against the index. Not thread-safe.
class SlotSet {
 public:
  // Empties the set and makes room for slots below `n`.
  void reset(uint64_t n) {
    if (set_.size() < words_.size() / 8) {
      for (uint32_t slot : set_) words_[slot >> 6] = 0;  // few words touched
    } else {
      std::fill(words_.begin(), words_.end(), 0);
    }
    set_.clear();
    const uint64_t words = (n + 63) / 64;
    if (words_.size() < words) words_.resize(words, 0);
  }

  // Adds `slot`; true when it was not in the set. REQUIRES: slot < n.
  [[gnu::always_inline]] bool insert(uint32_t slot) {
    uint64_t& word = words_[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    if (word & bit) return false;
    word |= bit;
    set_.push_back(slot);
    return true;
  }

  bool contains(uint32_t slot) const {
    return (words_[slot >> 6] >> (slot & 63)) & 1;
  }

  size_t size() const { return set_.size(); }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> set_;  // in insertion order
};

// An entry of the re-scored prefix: its exact distance and list position.
struct Rescored {
  float distance;
  uint32_t order;
  uint32_t slot;
};

struct WalkScratch {
  SlotSet visited;
  SlotSet allowed;             // the filtered walk's allowed slots below n
  CandidateList list;
  CandidateList answers;       // the filtered walk's allowed candidates
  std::vector<float> table;    // m * ksub
  std::vector<uint32_t> fresh; // unvisited neighbours of the row expanded
  std::vector<float> scores;   // their distances
  std::vector<Rescored> rescored;
  std::vector<float> vector;   // dim floats, for unaligned vector sections
};

class WalkScratchPool {
 public:
  // A state for one query; returned to the pool when it dies.
  class Lease {
   public:
    Lease(const WalkScratchPool& pool, std::unique_ptr<WalkScratch> scratch)
        : pool_(pool), scratch_(std::move(scratch)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(scratch_)); }
    WalkScratch& operator*() const { return *scratch_; }
    WalkScratch* operator->() const { return scratch_.get(); }

   private:
    const WalkScratchPool& pool_;
    std::unique_ptr<WalkScratch> scratch_;
  };

  Lease lease() const {
    std::unique_ptr<WalkScratch> scratch;
    {
      MutexLock lock(&mutex_);
      if (!idle_.empty()) {
        scratch = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!scratch) scratch = std::make_unique<WalkScratch>();
    return Lease(*this, std::move(scratch));
  }

 private:
  void give_back(std::unique_ptr<WalkScratch> scratch) const {
    MutexLock lock(&mutex_);
    idle_.push_back(std::move(scratch));
  }

  mutable Mutex mutex_;
  mutable std::vector<std::unique_ptr<WalkScratch>> idle_
      TAVRIN_GUARDED_BY(mutex_);
};

}  // namespace tavrin::vector
