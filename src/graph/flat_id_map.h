// FlatIdMap<V> and FlatIdSet: hash tables keyed by u64 entity or verb ints
// for the walks, one flat open-addressing array each (linear probing, at
// most half full): an insert or a lookup is one hash and, typically, one
// cache line, with no node per key. clear() keeps the capacity, so a table
// reused from walk to walk allocates only while it grows. Ints come from
// the engine, not from outside, so a fixed mixer (mix_id, also used by the
// graph's other flat tables) suffices. Not thread-safe.
#pragma once

#include <algorithm>
#include <bit>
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
  // The key's value, or nullptr. An empty map answers without hashing.
  const V* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  V* find(uint64_t key) {
    return const_cast<V*>(std::as_const(*this).find(key));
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
  // Drops every entry for which `drop(key, value)` is true (it may read and
  // use the value first); the rest are placed again, in a table sized to
  // them (a map drained in bulk gives its memory back).
  template <class F>
  void erase_if(F&& drop) {
    if (size_ == 0) return;
    std::vector<Slot> old = std::move(slots_);
    size_t kept = 0;
    for (Slot& s : old)
      if (s.used && !drop(s.key, s.value)) old[kept++] = s;
    slots_ = std::vector<Slot>();
    size_ = 0;
    if (kept == 0) return;
    size_t capacity = 64;
    while (2 * kept > capacity) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (size_t k = 0; k < kept; ++k) {
      size_t i = home(old[k].key);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = old[k];
    }
    size_ = kept;
  }
  // Calls f(value&) for every key's value.
  template <class F>
  void for_each_value(F&& f) {
    for (Slot& s : slots_)
      if (s.used) f(s.value);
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

// A set of 8-byte slots, half the size of a FlatIdMap's: UINT64_MAX marks
// an empty slot, and the set holding that key itself is a separate flag.
class FlatIdSet {
 public:
  // Whether the key was new.
  bool insert(uint64_t key) {
    if (key == kEmpty) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
      ++size_;
      return true;
    }
    if (2 * (slot_count_ + 1) > slots_.size()) grow();
    if (!place(key)) return false;
    ++size_;
    return true;
  }
  bool contains(uint64_t key) const {
    if (key == kEmpty) return has_empty_key_;
    if (slots_.empty()) return false;
    for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  size_t size() const { return size_; }
  void reserve(size_t n) {
    while (2 * n > slots_.size()) grow();
  }
  void clear() {
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    slot_count_ = 0;
    size_ = 0;
    has_empty_key_ = false;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;

  size_t home(uint64_t key) const {
    return static_cast<size_t>(mix_id(key)) & (slots_.size() - 1);
  }
  // Puts `key` (not kEmpty) in its slot; false when it was there.
  bool place(uint64_t key) {
    for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        ++slot_count_;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
    slot_count_ = 0;
    for (uint64_t key : old)
      if (key != kEmpty) place(key);
  }

  std::vector<uint64_t> slots_;  // size a power of two (or 0)
  size_t slot_count_ = 0;        // keys in slots_
  size_t size_ = 0;              // slot_count_, plus one for kEmpty if held
  bool has_empty_key_ = false;
};

// A set of ints for one walk at a time, meant to be kept from walk to walk
// (a thread_local): ints below kDenseLimit are bits of a word array grown to
// the largest such int seen, one load per test and no hashing; the others
// go to a FlatIdSet. clear() zeroes only the words set since the last
// clear, so a small walk after a large one stays small, and drops the
// FlatIdSet's slots. Not thread-safe.
class WalkIdSet {
 public:
  static constexpr uint64_t kDenseLimit = uint64_t{1} << 26;  // 8 MiB of bits

  // Whether the key was new.
  bool insert(uint64_t key) {
    if (key >= kDenseLimit) return sparse_.insert(key);
    const size_t w = static_cast<size_t>(key >> 6);
    if (w >= words_.size()) grow(w);
    const uint64_t bit = uint64_t{1} << (key & 63);
    uint64_t& word = words_[w];
    if (word & bit) return false;
    if (word == 0) touched_.push_back(static_cast<uint32_t>(w));
    word |= bit;
    return true;
  }
  bool contains(uint64_t key) const {
    if (key >= kDenseLimit) return sparse_.contains(key);
    const size_t w = static_cast<size_t>(key >> 6);
    return w < words_.size() && (words_[w] >> (key & 63)) & 1;
  }
  void clear() {
    for (uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
    if (sparse_.size() != 0) sparse_ = FlatIdSet();
  }

 private:
  void grow(size_t word) {
    words_.resize(std::max<size_t>(1024, std::bit_ceil(word + 1)), 0);
  }

  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;  // words set since the last clear
  FlatIdSet sparse_;
};

}  // namespace tavrin::graph
