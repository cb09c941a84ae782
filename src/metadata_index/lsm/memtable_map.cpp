#include "metadata_index/lsm/memtable_map.h"

#include <algorithm>
#include <atomic>

namespace tavrin::lsm {

MemtablePostings MemtablePostings::copy() const {
  MemtablePostings out;
  if (list_) {
    out.list_ = std::make_unique<PostingList>(list_->copy());
  } else {
    std::copy(ints_, ints_ + count_, out.ints_);
    out.count_ = count_;
  }
  return out;
}

bool MemtablePostings::add(uint64_t value, IdSpace space) {
  if (list_) {
    if (list_->contains(value)) return false;
    (void)list_->add(value);
    return true;
  }
  uint64_t* end = ints_ + count_;
  uint64_t* at = std::lower_bound(ints_, end, value);
  if (at != end && *at == value) return false;
  if (count_ < kInline) {
    std::move_backward(at, end, end + 1);
    *at = value;
    ++count_;
    return true;
  }
  (void)as_list(space).add(value);
  return true;
}

bool MemtablePostings::remove(uint64_t value, IdSpace space) {
  if (list_) {
    if (!list_->contains(value)) return false;
    list_->remove(value);
    return true;
  }
  uint64_t* end = ints_ + count_;
  uint64_t* at = std::lower_bound(ints_, end, value);
  if (at == end || *at != value) return false;
  if (space == IdSpace::kU64) {
    // A U64 list keeps the emptied inner bitmap; so does this side.
    as_list(space).remove(value);
    return true;
  }
  std::move(at + 1, end, at);
  --count_;
  return true;
}

bool MemtablePostings::contains(uint64_t value) const {
  if (list_) return list_->contains(value);
  return std::find(ints_, ints_ + count_, value) != ints_ + count_;
}

uint64_t MemtablePostings::len() const {
  return list_ ? list_->len() : count_;
}

std::vector<uint64_t> MemtablePostings::to_vector() const {
  if (list_) return list_->to_vector();
  return std::vector<uint64_t>(ints_, ints_ + count_);
}

PostingList MemtablePostings::to_list(IdSpace space) const {
  if (list_) return list_->copy();
  PostingList out(space);
  (void)out.add_many(inline_ints());
  return out;
}

PostingList MemtablePostings::take_list(IdSpace space) {
  if (!list_) {
    PostingList out = to_list(space);
    count_ = 0;
    return out;
  }
  PostingList out = std::move(*list_);
  list_.reset();
  return out;
}

PostingList& MemtablePostings::as_list(IdSpace space) {
  if (!list_) {
    list_ = std::make_unique<PostingList>(to_list(space));
    count_ = 0;
  }
  return *list_;
}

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
  auto slot = fields_.find(field);
  if (slot == fields_.end()) {
    slot = fields_.emplace(std::string(field), std::make_shared<FieldTable>())
               .first;
  } else if (!held_alone(slot->second)) {
    auto copied = std::make_shared<FieldTable>();
    copied->reserve(slot->second->size());
    for (const auto& [v, entry] : *slot->second)
      copied->emplace(v, entry.copy());
    slot->second = std::move(copied);
  }
  last_field_ = slot->first;
  last_table_ = slot->second.get();
  return *last_table_;
}

LsmEntry& ShardMap::upsert(std::string_view field, std::string_view value,
                           bool* created) {
  FieldTable& table = writable_field(field);
  auto it = table.find(value);
  *created = it == table.end();
  if (*created) {
    it = table.emplace(std::string(value), LsmEntry()).first;
    ++entries_;
  }
  return it->second;
}

}  // namespace tavrin::lsm
