// FlatU64Map<V>: a hash map from unsigned 64-bit keys (every value a key,
// entity ints up to 2^64 - 1 included) to V, for the per-row probes of the
// column reads: open addressing with linear probing over a power-of-two
// table of keys beside a table of values, so a miss touches one or two
// cache lines and no node. Erase shifts the following entries back (no
// tombstones). FlatU64Set is the map without values.
//
// Iteration order is unspecified. Not thread-safe; const members only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::column_store {

template <class V>
class FlatU64Map {
 public:
  FlatU64Map() = default;

  size_t size() const { return size_ + (max_key_value_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  // Room for `n` keys without growing.
  void reserve(size_t n) {
    size_t want = 16;
    while (want * kLoadDen < n * kLoadNum) want *= 2;
    if (want > keys_.size()) rehash(want);
  }

  const V* find(uint64_t key) const {
    if (key == kEmpty) return max_key_value_ ? &*max_key_value_ : nullptr;
    if (keys_.empty()) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const uint64_t k = keys_[i];
      if (k == key) return &values_[i];
      if (k == kEmpty) return nullptr;
    }
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Inserts (key, value) or replaces the value; true when the key was new.
  bool insert_or_assign(uint64_t key, V value) {
    auto [slot, added] = slot_for(key);
    *slot = std::move(value);
    return added;
  }
  // Inserts (key, value) unless the key is there; true when inserted.
  bool insert(uint64_t key, V value = V()) {
    auto [slot, added] = slot_for(key);
    if (added) *slot = std::move(value);
    return added;
  }
  // The value of `key`, inserted as V() when absent.
  V& operator[](uint64_t key) { return *slot_for(key).first; }

  // Removes `key`; true when it was there.
  bool erase(uint64_t key) {
    if (key == kEmpty) {
      const bool had = max_key_value_.has_value();
      max_key_value_.reset();
      return had;
    }
    if (keys_.empty()) return false;
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (keys_[i] == key) break;
      if (keys_[i] == kEmpty) return false;
    }
    // Backward shift: move later entries of the run into the hole when
    // their home does not lie cyclically in (hole, position].
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const uint64_t k = keys_[j];
      if (k == kEmpty) break;
      const size_t h = home(k);
      const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      keys_[i] = k;
      values_[i] = std::move(values_[j]);
      i = j;
    }
    keys_[i] = kEmpty;
    values_[i] = V();
    --size_;
    return true;
  }

  // f(key, value) for every entry, in no defined order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] != kEmpty) f(keys_[i], values_[i]);
    if (max_key_value_) f(kEmpty, *max_key_value_);
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  // Grow beyond 5/8 full.
  static constexpr size_t kLoadNum = 8;
  static constexpr size_t kLoadDen = 5;

  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::pair<V*, bool> slot_for(uint64_t key) {
    if (key == kEmpty) {
      const bool added = !max_key_value_.has_value();
      if (added) max_key_value_.emplace();
      return {&*max_key_value_, added};
    }
    if ((size_ + 1) * kLoadNum > keys_.size() * kLoadDen)
      rehash(keys_.empty() ? 16 : keys_.size() * 2);
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return {&values_[i], false};
      if (keys_[i] == kEmpty) {
        keys_[i] = key;
        ++size_;
        return {&values_[i], true};
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<uint64_t> old_keys(capacity, kEmpty);
    std::vector<V> old_values(capacity);
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (size_t j = 0; j < old_keys.size(); ++j) {
      if (old_keys[j] == kEmpty) continue;
      size_t i = home(old_keys[j]);
      while (keys_[i] != kEmpty) i = (i + 1) & mask_;
      keys_[i] = old_keys[j];
      values_[i] = std::move(old_values[j]);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<V> values_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;                    // keys in the tables
  std::optional<V> max_key_value_;     // the value of key 2^64 - 1
};

// The set form: keys only, in one table.
class FlatU64Set {
 public:
  size_t size() const { return size_ + (has_max_key_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // Room for `n` keys without growing (one allocation when reserved first).
  void reserve(size_t n) {
    size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }
  bool contains(uint64_t key) const {
    if (key == kEmpty) return has_max_key_;
    if (slots_.empty()) return false;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // True when `key` was not in the set.
  bool insert(uint64_t key) {
    if (key == kEmpty) return !std::exchange(has_max_key_, true);
    if (2 * (size_ + 1) > slots_.size())
      rehash(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;

  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void rehash(size_t capacity) {
    std::vector<uint64_t> old(capacity, kEmpty);
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (uint64_t key : old) {
      if (key == kEmpty) continue;
      size_t i = home(key);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = key;
    }
  }

  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;             // keys in the table
  bool has_max_key_ = false;    // whether 2^64 - 1 is in the set
};

}  // namespace tavrin::column_store
