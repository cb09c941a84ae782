/*
 * Finds and creates posting entries in per-field tables, keeping running totals of keys and heap
 * bytes. Lookups go straight to the field's table and copy nothing. Writes first obtain a table
 * that this map alone holds, copying a shared one, and then measure the table's heap before and
 * after the change to count its growth.
 */
#include "metadata_index/lsm/memtable_map.h"

#include <algorithm>
#include <atomic>

namespace tavrin::metadata_index::lsm {

ShardMap ShardMap::share() const {
  ShardMap out(space_);
  out.fields_ = fields_;
  out.entries_ = entries_;
  out.structure_bytes_ = structure_bytes_;
  out.list_bytes_ = list_bytes_;
  return out;
}

bool ShardMap::held_alone(const std::shared_ptr<FieldTable>& table) {
  if (table.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

const LsmEntry* ShardMap::find(std::string_view field,
                               std::string_view value) const {
  const FieldTable* table = this->field(field);
  if (table == nullptr) return nullptr;
  auto it = table->find(value);
  return it == table->end() ? nullptr : &it->second;
}

const ShardMap::FieldTable* ShardMap::field(std::string_view field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : it->second.get();
}

ShardMap::FieldTable& ShardMap::writable_field(std::string_view field) {
  // The null test matters before the first write, when an empty field name would equal the still
  // empty last_field_.
  if (last_table_ != nullptr && last_field_ == field) return *last_table_;
  auto [slot, added] = fields_.try_emplace(field);
  // A table costs its object with the shared count beside it, and its
  // slot and name in the field map, besides its heap.
  constexpr uint64_t kTableBytes = sizeof(FieldTable) + 32 +
                                   sizeof(std::string) +
                                   sizeof(std::shared_ptr<FieldTable>) + 16;
  if (added) {
    slot->second = std::make_shared<FieldTable>();
    structure_bytes_ += kTableBytes + (field.size() > 15 ? field.size() + 1 : 0);
  } else if (!held_alone(slot->second)) {
    // The copy may take a different amount of room, so the shared table's figure is swapped for
    // the copy's: a total of 1000 with 600 shared and 400 copied becomes 800.
    const uint64_t shared = slot->second->heap_bytes();
    slot->second = std::make_shared<FieldTable>(slot->second->copy());
    structure_bytes_ = structure_bytes_ - std::min(shared, structure_bytes_) +
                       slot->second->heap_bytes();
  }
  last_field_.assign(field);
  last_table_ = slot->second.get();
  return *last_table_;
}

LsmEntry& ShardMap::upsert(std::string_view field, std::string_view value,
                           bool* created) {
  // The explicit reference return type hands back the table's own entry; a plain lambda would
  // return a copy.
  LsmEntry& entry = counting_growth(
      writable_field(field),
      [&](FieldTable& t) -> LsmEntry& { return t.upsert(value, created); });
  entries_ += *created;
  return entry;
}

void ShardMap::reserve(std::string_view field, size_t n, size_t bytes) {
  // The lambda returns 0 because counting_growth stores the result in a variable, which void
  // cannot fill.
  counting_growth(writable_field(field), [&](FieldTable& t) {
    t.reserve_more(n, bytes);
    return 0;
  });
}

}  // namespace tavrin::metadata_index::lsm
