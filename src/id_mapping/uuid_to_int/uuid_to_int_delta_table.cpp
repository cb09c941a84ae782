#include "id_mapping/uuid_to_int/uuid_to_int_delta_table.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/fatal.h"

namespace tavrin::id_mapping {
namespace {

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

size_t UuidDeltaTable::KeyHash::operator()(const UuidBytes& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a ^ process_seed()) * 0x9E3779B97F4A7C15ULL ^ b;
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

UuidDeltaTable::UuidDeltaTable() : seed_(process_seed()) {}
UuidDeltaTable::UuidDeltaTable(UuidDeltaTable&&) noexcept = default;
UuidDeltaTable& UuidDeltaTable::operator=(UuidDeltaTable&&) noexcept = default;
UuidDeltaTable::~UuidDeltaTable() = default;

void UuidDeltaTable::apply(const UuidBytes& key, uint64_t tag, DeltaValue v) {
  TAVRIN_CHECK(v.state != DeltaState::kNone,
               "UuidDeltaTable: applying an empty value");
  Entry& e = find_or_insert(key);
  if (tag != 0 && !e.tagged) {
    // The inline tag-0 history moves to the side map with the new tag.
    TagHistory& history = tagged_[key];
    if (e.tag0_state != DeltaState::kNone)
      history.insert_or_assign(0, DeltaValue{e.tag0_state, e.value});
    e.tagged = true;
  }
  e.state = v.state;
  e.value = v.value;
  if (e.tagged) {
    tagged_[key].insert_or_assign(tag, v);
  } else {
    e.tag0_state = v.state;
  }
}

void UuidDeltaTable::apply(const DeltaRecord& record) {
  apply(record.key, record.generation_tag,
        record.kind == DeltaKind::kPut ? DeltaValue::of(record.value)
                                       : DeltaValue::tombstone());
}

DeltaValue UuidDeltaTable::as_of(std::span<const uint8_t, 16> key,
                                 uint64_t generation) const {
  const Entry* e = find(key);
  if (e == nullptr) return {};
  if (e->tagged) {
    UuidBytes k;
    std::memcpy(k.data(), key.data(), 16);
    const TagHistory& history = tagged_.at(k);
    auto it = history.upper_bound(generation);
    if (it != history.begin()) return std::prev(it)->second;
    return {};
  }
  return {e->tag0_state, e->value};
}

UuidDeltaTable::Entry& UuidDeltaTable::find_or_insert(const UuidBytes& key) {
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  const size_t mask = capacity_ - 1;
  for (size_t i = slot_of(key.data());; i = (i + 1) & mask) {
    Entry& e = slots_[i];
    if (e.state == DeltaState::kNone) {
      e.key = key;
      e.tag0_state = DeltaState::kNone;
      e.tagged = false;
      ++size_;
      return e;
    }
    if (e.key == key) return e;
  }
}

void UuidDeltaTable::reserve(size_t keys) {
  size_t capacity = std::max(capacity_, kInitialCapacity);
  while (keys * 4 > capacity * 3) capacity *= 2;
  if (capacity != capacity_) rehash(capacity);
}

void UuidDeltaTable::rehash(size_t capacity) {
  TAVRIN_CHECK(capacity > capacity_, "UuidDeltaTable: capacity overflow");
  // Value-initialised: every slot starts free (state kNone).
  std::unique_ptr<Entry[]> old =
      std::exchange(slots_, std::make_unique<Entry[]>(capacity));
  const size_t old_capacity = std::exchange(capacity_, capacity);
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < old_capacity; ++j) {
    const Entry& e = old[j];
    if (e.state == DeltaState::kNone) continue;
    size_t i = slot_of(e.key.data());
    while (slots_[i].state != DeltaState::kNone) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

}  // namespace tavrin::id_mapping
