// Open-addressing hash map for the in-memory id mapper: one control byte per
// slot (0 = empty, else 0x80 | 7 bits of the hash), linear probing scanned 16
// control bytes at a time, and backward-shift deletion so that no tombstones
// build up under remove/assign churn. Slots live in one array; a lookup reads
// one run of control bytes and, on a tag match, one slot.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "id_mapping/compact_text.h"

namespace tavrin::id_mapping {

namespace hash_detail {

inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline constexpr uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace hash_detail

// 64-bit hash of a byte text (multiply-fold over 16-byte strides). Fixed seed:
// the keys are entity texts handed in by the engine's own caller.
inline uint64_t hash_text(std::string_view text) {
  using namespace hash_detail;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t seed = kP0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const size_t mid = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + mid);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
          (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) |
          static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    size_t left = n;
    while (left > 16) {
      seed = mix(load64(p) ^ kP1, load64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    a = load64(p + left - 16);
    b = load64(p + left - 8);
  }
  return mix(kP1 ^ n, mix(a ^ kP1, b ^ seed));
}

inline uint64_t hash_int(uint64_t x) {
  return hash_detail::mix(x ^ hash_detail::kP0, hash_detail::kP2);
}

// Key policies: how a stored key is hashed and compared with a probe.
struct TextKey {
  using Stored = CompactText;
  using Probe = std::string_view;
  static uint64_t hash(Probe k) { return hash_text(k); }
  static uint64_t hash_stored(const Stored& k) { return hash_text(k.view()); }
  static bool equal(const Stored& s, Probe k) { return s == k; }
  static Stored make(Probe k) { return Stored(k); }
};

struct IntKey {
  using Stored = uint64_t;
  using Probe = uint64_t;
  static uint64_t hash(Probe k) { return hash_int(k); }
  static uint64_t hash_stored(Stored k) { return hash_int(k); }
  static bool equal(Stored s, Probe k) { return s == k; }
  static Stored make(Probe k) { return k; }
};

// Map from keys to values. Values must be default-constructible and movable.
// Not thread-safe; a pointer returned by find() lives until the next insert,
// erase, reserve or clear.
template <class KeyPolicy, class Value>
class FlatHashMap {
 public:
  using Key = typename KeyPolicy::Stored;
  using Probe = typename KeyPolicy::Probe;

  struct Slot {
    Key key{};
    Value value{};
  };

  FlatHashMap() = default;
  FlatHashMap(FlatHashMap&&) noexcept = default;
  FlatHashMap& operator=(FlatHashMap&&) noexcept = default;
  FlatHashMap(const FlatHashMap&) = delete;
  FlatHashMap& operator=(const FlatHashMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  // Grows the table so that `n` entries fit without a rehash.
  void reserve(size_t n) {
    size_t want = kMinCapacity;
    while (want - want / 8 < n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // Empties the map and keeps its allocated room.
  void clear() {
    if (size_ == 0) return;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (ctrl_[i] != kEmpty) slots_[i] = Slot{};
    std::fill(ctrl_.begin(), ctrl_.end(), kEmpty);
    size_ = 0;
  }

  const Value* find(Probe key) const { return find(key, KeyPolicy::hash(key)); }
  // `hash` must be KeyPolicy::hash(key) (lets batch callers hash once).
  const Value* find(Probe key, uint64_t hash) const {
    const size_t i = locate(key, hash);
    return i == kNone ? nullptr : &slots_[i].value;
  }
  Value* find(Probe key) { return find(key, KeyPolicy::hash(key)); }
  Value* find(Probe key, uint64_t hash) {
    const size_t i = locate(key, hash);
    return i == kNone ? nullptr : &slots_[i].value;
  }

  // Sets key → value, replacing a previous value. True when the key is new.
  bool insert_or_assign(Probe key, Value value) {
    const uint64_t hash = KeyPolicy::hash(key);
    if (Value* v = find(key, hash)) {
      *v = std::move(value);
      return false;
    }
    insert_new(key, hash, std::move(value));
    return true;
  }

  // REQUIRES: `key` is absent and `hash` is KeyPolicy::hash(key).
  void insert_new(Probe key, uint64_t hash, Value value) {
    if (slots_.empty() || size_ + 1 > slots_.size() - slots_.size() / 8)
      rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2);
    const size_t i = first_empty(hash);
    set_ctrl(i, tag_of(hash));
    slots_[i].key = KeyPolicy::make(key);
    slots_[i].value = std::move(value);
    ++size_;
  }

  // Removes `key`; true when it was present. `out`, when given, receives the
  // removed value.
  bool erase(Probe key, Value* out = nullptr) {
    size_t i = locate(key, KeyPolicy::hash(key));
    if (i == kNone) return false;
    if (out) *out = std::move(slots_[i].value);
    const size_t mask = slots_.size() - 1;
    // Backward shift: pull later entries of the run into the hole while their
    // home position lies at or before the hole.
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (ctrl_[j] == kEmpty) break;
      const size_t home = KeyPolicy::hash_stored(slots_[j].key) & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = std::move(slots_[j]);
        set_ctrl(i, ctrl_[j]);
        i = j;
      }
    }
    slots_[i] = Slot{};
    set_ctrl(i, kEmpty);
    --size_;
    return true;
  }

  // Calls fn(const Key&, const Value&) for every entry, in table order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (ctrl_[i] != kEmpty) fn(slots_[i].key, slots_[i].value);
  }

  // Hints the CPU to fetch the control bytes and slot where `hash` starts.
  void prefetch(uint64_t hash) const {
    if (slots_.empty()) return;
    const size_t i = hash & (slots_.size() - 1);
    __builtin_prefetch(ctrl_.data() + i);
    __builtin_prefetch(slots_.data() + i);
  }

 private:
  static constexpr uint8_t kEmpty = 0;
  static constexpr size_t kGroup = 16;
  static constexpr size_t kMinCapacity = 16;  // >= kGroup for the mirror
  static constexpr size_t kNone = ~size_t{0};

  static uint8_t tag_of(uint64_t hash) {
    return static_cast<uint8_t>(0x80 | (hash >> 57));
  }

  // Control bytes [capacity, capacity + kGroup) mirror [0, kGroup) so that a
  // group load near the end wraps around without a branch.
  void set_ctrl(size_t i, uint8_t v) {
    ctrl_[i] = v;
    if (i < kGroup) ctrl_[slots_.size() + i] = v;
  }

  struct GroupMasks {
    uint32_t match;
    uint32_t empty;
  };
  GroupMasks scan_group(size_t pos, uint8_t tag) const {
#if defined(__SSE2__)
    const __m128i g =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctrl_.data() + pos));
    const auto match = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(tag)))));
    const auto empty = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_setzero_si128())));
    return {match, empty};
#else
    GroupMasks m{0, 0};
    for (size_t k = 0; k < kGroup; ++k) {
      const uint8_t c = ctrl_[pos + k];
      if (c == tag) m.match |= 1u << k;
      if (c == kEmpty) m.empty |= 1u << k;
    }
    return m;
#endif
  }

  size_t locate(Probe key, uint64_t hash) const {
    if (size_ == 0) return kNone;
    const size_t mask = slots_.size() - 1;
    const uint8_t tag = tag_of(hash);
    size_t pos = hash & mask;
    for (;;) {
      GroupMasks m = scan_group(pos, tag);
      // Only entries before the first empty byte belong to this run.
      if (m.empty) m.match &= (m.empty & (0u - m.empty)) - 1;
      while (m.match) {
        const size_t i = (pos + std::countr_zero(m.match)) & mask;
        if (KeyPolicy::equal(slots_[i].key, key)) return i;
        m.match &= m.match - 1;
      }
      if (m.empty) return kNone;
      pos = (pos + kGroup) & mask;
    }
  }

  size_t first_empty(uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t pos = hash & mask;
    for (;;) {
      const GroupMasks m = scan_group(pos, kEmpty);
      if (m.empty) return (pos + std::countr_zero(m.empty)) & mask;
      pos = (pos + kGroup) & mask;
    }
  }

  void rehash(size_t new_capacity) {
    std::vector<Slot> old_slots = std::move(slots_);
    std::vector<uint8_t> old_ctrl = std::move(ctrl_);
    slots_ = std::vector<Slot>(new_capacity);
    ctrl_.assign(new_capacity + kGroup, kEmpty);
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_ctrl[i] == kEmpty) continue;
      const uint64_t hash = KeyPolicy::hash_stored(old_slots[i].key);
      const size_t j = first_empty(hash);
      set_ctrl(j, tag_of(hash));
      slots_[j] = std::move(old_slots[i]);
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint8_t> ctrl_;
  size_t size_ = 0;
};

}  // namespace tavrin::id_mapping
