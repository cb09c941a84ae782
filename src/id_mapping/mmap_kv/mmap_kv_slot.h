// Reading and writing MKV1 slots as whole 8-byte words through the mapping
// (internal to the mmap_kv*.cpp files). A slot is 8-aligned and a multiple
// of 8 bytes: the state byte, the key, the value, zero fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "durable/mapped_words.h"
#include "id_mapping/mmap_kv/mmap_kv_format.h"

namespace tavrin::id_mapping::mkv1 {

inline constexpr size_t kMaxSlotWords = (256 + 256 + 8) / 8;

// A slot image in host memory.
struct SlotImage {
  uint64_t words[kMaxSlotWords];

  uint8_t state() const { return static_cast<uint8_t>(words[0] & 0xFF); }
  const uint8_t* bytes() const {
    return reinterpret_cast<const uint8_t*>(words);
  }
  std::span<const uint8_t> key(size_t key_size) const {
    return {bytes() + 1, key_size};
  }
  std::span<const uint8_t> value(size_t key_size, size_t val_size) const {
    return {bytes() + 1 + key_size, val_size};
  }

  // An occupied slot holding `key` and `value`, zero-filled.
  void fill(std::span<const uint8_t> key, std::span<const uint8_t> value,
            size_t nwords) {
    std::memset(words, 0, nwords * 8);
    auto* b = reinterpret_cast<uint8_t*>(words);
    b[0] = static_cast<uint8_t>(SlotState::kOccupied);
    std::memcpy(b + 1, key.data(), key.size());
    std::memcpy(b + 1 + key.size(), value.data(), value.size());
  }
};

inline uint64_t load_slot_word0(const std::byte* slot) {
  return durable::mapped::load64(slot, std::memory_order_acquire);
}

// Loads words [from, to) of a slot.
inline void load_slot(const std::byte* slot, SlotImage& img, size_t from,
                      size_t to) {
  for (size_t w = from; w < to; ++w)
    img.words[w] =
        durable::mapped::load64(slot + 8 * w, std::memory_order_acquire);
}

// Stores a whole slot, the word holding the state byte last, so that a slot
// turns occupied only once its key and value are in place.
inline void store_slot(std::byte* slot, const SlotImage& img, size_t nwords) {
  for (size_t w = 1; w < nwords; ++w)
    durable::mapped::store64(slot + 8 * w, img.words[w]);
  durable::mapped::store64(slot, img.words[0]);
}

inline void set_slot_state(std::byte* slot, SlotState state) {
  uint64_t w0 = durable::mapped::load64(slot);
  durable::mapped::store64(
      slot, (w0 & ~uint64_t{0xFF}) | static_cast<uint8_t>(state));
}

}  // namespace tavrin::id_mapping::mkv1
