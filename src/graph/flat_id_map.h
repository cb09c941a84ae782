// FlatIdMap<V> and FlatIdSet: hash tables keyed by u64 entity or verb ints
// for the walks, one flat open-addressing array each (linear probing, at
// most half full): an insert or a lookup is one hash and, typically, one
// cache line, with no node per key. clear() keeps the capacity, so a table
// reused from walk to walk allocates only while it grows. Ints come from
// the engine, not from outside, so a fixed mixer (mix_id, also used by the
// graph's other flat tables) suffices. Not thread-safe.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tavrin::graph {

inline uint64_t mix_id(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

template <class V>
class FlatIdMap {
 public:
  // The key's value, inserting `value` when the key is absent; whether it
  // was inserted. The pointer lives until the next insertion.
  std::pair<V*, bool> try_emplace(uint64_t key, const V& value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    size_t i = home(key);
    while (slots_[i].used) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = Slot{key, value, true};
    ++size_;
    return {&slots_[i].value, true};
  }
  // The key's value, or nullptr.
  const V* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }
  size_t size() const { return size_; }
  void reserve(size_t n) {
    while (2 * n > slots_.size()) grow();
  }
  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    size_ = 0;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    V value{};
    bool used = false;
  };
  size_t home(uint64_t key) const {
    return static_cast<size_t>(mix_id(key)) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // size a power of two (or 0)
  size_t size_ = 0;
};

class FlatIdSet {
 public:
  // Whether the key was new.
  bool insert(uint64_t key) { return map_.try_emplace(key, Unit{}).second; }
  bool contains(uint64_t key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }
  void reserve(size_t n) { map_.reserve(n); }
  void clear() { map_.clear(); }

 private:
  struct Unit {};
  FlatIdMap<Unit> map_;
};

}  // namespace tavrin::graph
