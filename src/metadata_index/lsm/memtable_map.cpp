#include "metadata_index/lsm/memtable_map.h"

#include <algorithm>
#include <atomic>

namespace tavrin::metadata_index::lsm {

ShardMap ShardMap::share() const {
  ShardMap out(space_);
  out.fields_ = fields_;
  out.entries_ = entries_;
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
  if (last_table_ != nullptr && last_field_ == field) return *last_table_;
  auto [slot, added] = fields_.try_emplace(field);
  if (added) {
    slot->second = std::make_shared<FieldTable>();
  } else if (!held_alone(slot->second)) {
    slot->second = std::make_shared<FieldTable>(slot->second->copy());
  }
  last_field_.assign(field);
  last_table_ = slot->second.get();
  return *last_table_;
}

LsmEntry& ShardMap::upsert(std::string_view field, std::string_view value,
                           bool* created) {
  LsmEntry& entry = writable_field(field).upsert(value, created);
  entries_ += *created;
  return entry;
}

void ShardMap::reserve(std::string_view field, size_t n, size_t bytes) {
  writable_field(field).reserve_more(n, bytes);
}

}  // namespace tavrin::metadata_index::lsm
