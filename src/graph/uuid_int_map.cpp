#include "graph/uuid_int_map.h"

#include <cstring>
#include <random>

#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

}  // namespace

size_t UuidIntMap::home(const Key& key) const {
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, key.data(), 8);
  std::memcpy(&hi, key.data() + 8, 8);
  return static_cast<size_t>(mix_id(lo ^ process_seed()) ^
                             mix_id(hi + 0x9e3779b97f4a7c15ULL)) &
         (slots_.size() - 1);
}

std::optional<uint64_t> UuidIntMap::find(const Key& key) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.value == kEmpty) return std::nullopt;
    if (slot.key == key) return slot.value;
  }
}

void UuidIntMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{Key{}, kEmpty});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.value == kEmpty) continue;
    size_t i = home(slot.key);
    while (slots_[i].value != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void UuidIntMap::insert(const Key& key, uint64_t value) {
  if (4 * (size_ + 1) > 3 * slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  while (slots_[i].value != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{key, value};
  ++size_;
}

}  // namespace tavrin::graph
