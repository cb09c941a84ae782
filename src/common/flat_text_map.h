// FlatTextMap<V>: a hash map from text to V for the write paths that look up
// one key per posting. Entries (key, value) live in one vector in no
// particular order; an open-addressing index of (entry + 1, hash tag) slots
// finds them. A lookup touches one slot and one entry, with no node to
// chase, and adding a key allocates nothing of its own beyond its text
// (short texts stay inside the std::string).
//
// FlatTextMap<V, PooledText> keeps the key texts in a few large blocks of
// its own instead (see TextPool): a map that gains millions of long keys
// while other memory comes and goes (a write buffer filled and freed) then
// leaves no small allocation of its own between the freed blocks, which
// would stay behind as millions of holes every later allocation of the
// process searches.
//
// The interface is the part of std::unordered_map the index uses, looked up
// by std::string_view. Differences: erasing an entry moves the last entry
// into its place, so erase invalidates iterators and references to the
// last entry; any insertion may move every entry (iterators, references
// and pointers to entries are invalidated). Iteration order is unspecified.
// Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

// A key text held in a TextPool: valid while the pool that made it lives
// (moving the pool keeps it valid).
class PooledText {
 public:
  PooledText() = default;
  PooledText(const char* data, size_t size) : data_(data), size_(size) {}
  operator std::string_view() const { return {data_, size_}; }  // NOLINT
  size_t size() const { return size_; }
  friend bool operator==(const PooledText& a, std::string_view b) {
    return std::string_view(a) == b;
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Append-only storage of texts in blocks that double from 256 bytes up to
// 1 MiB (a longer text gets a block of its own). Texts given back are only
// counted; the owner copies the live ones into a fresh pool when they are
// outnumbered (needs_rebuild).
class TextPool {
 public:
  TextPool() = default;
  TextPool(TextPool&&) noexcept = default;
  TextPool& operator=(TextPool&&) noexcept = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  PooledText add(std::string_view text) {
    if (text.size() > room_) {
      const size_t block = std::max(
          text.size(), std::min<size_t>(kMaxBlock, std::max<size_t>(
                                                       kMinBlock, held_)));
      blocks_.push_back(std::make_unique<char[]>(block));
      next_ = blocks_.back().get();
      room_ = block;
      held_ += block;
    }
    char* at = next_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    room_ -= text.size();
    live_ += text.size();
    return PooledText(at, text.size());
  }
  void give_back(size_t bytes) {
    live_ -= bytes;
    dead_ += bytes;
  }
  bool needs_rebuild() const { return dead_ >= kMinBlock * 16 && dead_ > live_; }
  void clear() { *this = TextPool(); }

 private:
  static constexpr size_t kMinBlock = 256;
  static constexpr size_t kMaxBlock = size_t(1) << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
  size_t held_ = 0;  // bytes of all blocks
  size_t live_ = 0;
  size_t dead_ = 0;
};

template <class V, class Text = std::string>
class FlatTextMap {
  static constexpr bool kPooled = std::is_same_v<Text, PooledText>;
  struct NoPool {};

 public:
  using value_type = std::pair<Text, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatTextMap() = default;
  FlatTextMap(FlatTextMap&&) noexcept = default;
  FlatTextMap& operator=(FlatTextMap&&) noexcept = default;
  FlatTextMap(const FlatTextMap& other)
      : entries_(other.entries_), mask_(other.mask_) {
    if constexpr (kPooled)
      for (auto& e : entries_) e.first = pool_.add(e.first);
    if (other.index_) {
      index_ = std::make_unique<uint64_t[]>(mask_ + 1);
      std::memcpy(index_.get(), other.index_.get(),
                  (mask_ + 1) * sizeof(uint64_t));
    }
  }
  FlatTextMap& operator=(const FlatTextMap& other) {
    if (this != &other) *this = FlatTextMap(other);
    return *this;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(std::string_view key) {
    const size_t slot = locate(key);
    return slot == kNone ? end() : begin() + entry_of(index_[slot]);
  }
  const_iterator find(std::string_view key) const {
    const size_t slot = locate(key);
    return slot == kNone ? end() : begin() + entry_of(index_[slot]);
  }
  bool contains(std::string_view key) const { return locate(key) != kNone; }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when absent (tests only; the core finds).
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatTextMap::at");
    return it->second;
  }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatTextMap::at");
    return it->second;
  }

  // Adds (key, V(args...)) unless the key is there; the entry and whether
  // it was added.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    grow_for(entries_.size() + 1);
    const uint64_t h = hash_of(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint64_t s = index_[i];
      if (s == 0) break;
      if (tag_of(s) == tag_of_hash(h) && entries_[entry_of(s)].first == key)
        return {begin() + entry_of(s), false};
    }
    entries_.emplace_back(std::piecewise_construct,
                          std::forward_as_tuple(make_text(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    index_[i] = slot_of(h, entries_.size() - 1);
    return {end() - 1, true};
  }
  template <class T>
  std::pair<iterator, bool> emplace(std::string_view key, T&& value) {
    return try_emplace(key, std::forward<T>(value));
  }
  template <class T>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, T&& value) {
    auto [it, added] = try_emplace(key, std::forward<T>(value));
    if (!added) it->second = std::forward<T>(value);
    return {it, added};
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Removes the entry `it` (the last entry takes its place); returns an
  // iterator to the entry now at its position (end() when it was last).
  iterator erase(const_iterator it) {
    const size_t e = static_cast<size_t>(it - entries_.cbegin());
    const size_t last = entries_.size() - 1;
    [[maybe_unused]] const size_t gone = entries_[e].first.size();
    remove_slot(locate(entries_[e].first));
    if (e != last) {
      const size_t moved = locate(entries_[last].first);
      index_[moved] = (index_[moved] & 0xFFFFFFFF00000000ull) | (e + 1);
      entries_[e] = std::move(entries_[last]);
    }
    entries_.pop_back();
    if constexpr (kPooled) {
      pool_.give_back(gone);
      // A copy keeps the entries in order, so `e` still names the same one.
      if (pool_.needs_rebuild()) *this = FlatTextMap(*this);
    }
    return begin() + e;
  }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void clear() {
    entries_.clear();
    index_.reset();
    mask_ = 0;
    if constexpr (kPooled) pool_.clear();
  }
  void reserve(size_t n) {
    entries_.reserve(n);
    grow_for(n);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static uint64_t hash_of(std::string_view key) {
    return std::hash<std::string_view>{}(key);
  }
  Text make_text(std::string_view key) {
    if constexpr (kPooled)
      return pool_.add(key);
    else
      return Text(key);
  }
  static uint32_t tag_of_hash(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  static uint32_t tag_of(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  static size_t entry_of(uint64_t slot) {
    return static_cast<uint32_t>(slot) - 1;
  }
  static uint64_t slot_of(uint64_t h, size_t entry) {
    return (h & 0xFFFFFFFF00000000ull) | (entry + 1);
  }

  // The slot of `key`, or kNone.
  size_t locate(std::string_view key) const {
    if (!index_) return kNone;
    const uint64_t h = hash_of(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = index_[i];
      if (s == 0) return kNone;
      if (tag_of(s) == tag_of_hash(h) && entries_[entry_of(s)].first == key)
        return i;
    }
  }

  // Room for `n` entries at a load of at most 3/4.
  void grow_for(size_t n) {
    if (index_ && n * 4 <= (mask_ + 1) * 3) return;
    size_t slots = index_ ? 2 * (mask_ + 1) : 8;
    while (n * 4 > slots * 3) slots *= 2;
    index_ = std::make_unique<uint64_t[]>(slots);  // zeroed: all free
    mask_ = slots - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
      const uint64_t h = hash_of(entries_[e].first);
      size_t i = h & mask_;
      while (index_[i] != 0) i = (i + 1) & mask_;
      index_[i] = slot_of(h, e);
    }
  }

  // Frees slot `i`, shifting later slots of its probe run back so that
  // every key stays reachable from its home slot.
  void remove_slot(size_t i) {
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      const uint64_t s = index_[j];
      if (s == 0) break;
      const size_t home = hash_of(entries_[entry_of(s)].first) & mask_;
      // The key at j may move to i when i lies on its way from home to j.
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        index_[i] = s;
        i = j;
      }
    }
    index_[i] = 0;
  }

  std::vector<value_type> entries_;
  std::unique_ptr<uint64_t[]> index_;
  size_t mask_ = 0;
  [[no_unique_address]] std::conditional_t<kPooled, TextPool, NoPool> pool_;
};

}  // namespace tavrin
