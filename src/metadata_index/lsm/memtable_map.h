// The in-memory form of one memtable shard: its keys grouped by field, each
// field a hash table of values, each value a posting delta whose sides hold
// up to two ints inline before they become a PostingList.
//
// Most keys of an index hold one or two ints (every reverse entry holds its
// entity's), so an inline side saves a bitmap and its allocations per key;
// hashing replaces the ordered walk of a tree over long shared prefixes.
// Order is made where it is needed: a drain sorts its rows, a field scan
// sorts its values.
//
// Copy-on-write by field: copying a ShardMap shares its field tables, and a
// write to a field whose table is shared copies that table first. Not
// synchronised: the memtable writes a shard's map under the shard's lock;
// a map that is read elsewhere is never written again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/id_space.h"
#include "metadata_index/lsm/posting_list.h"

namespace tavrin::lsm {

// One side of a memtable delta. Up to kInline ints are kept inline in
// ascending order; a third makes it a PostingList of the engine's id space,
// as does (in U64) removing an int it holds, so that the list keeps the
// empty inner bitmap a PostingList keeps. Its set and its list form are
// those of a PostingList given the same operations.
class MemtablePostings {
 public:
  static constexpr uint8_t kInline = 2;

  MemtablePostings() = default;
  MemtablePostings(PostingList list)  // NOLINT: a list is a postings side
      : list_(std::make_unique<PostingList>(std::move(list))) {}
  MemtablePostings(MemtablePostings&&) noexcept = default;
  MemtablePostings& operator=(MemtablePostings&&) noexcept = default;
  MemtablePostings(const MemtablePostings&) = delete;
  MemtablePostings& operator=(const MemtablePostings&) = delete;
  MemtablePostings copy() const;

  // Each returns whether the set changed. REQUIRES: `value` fits `space`
  // (the caller checked the U32 range).
  bool add(uint64_t value, IdSpace space);
  bool remove(uint64_t value, IdSpace space);
  bool contains(uint64_t value) const;
  uint64_t len() const;
  bool is_empty() const { return list_ ? list_->is_empty() : count_ == 0; }
  std::vector<uint64_t> to_vector() const;

  // The held list, or null while the ints are inline (see inline_ints).
  const PostingList* list() const { return list_.get(); }
  std::span<const uint64_t> inline_ints() const {
    return {ints_, list_ ? 0u : count_};
  }
  // The list form, built from the inline ints when there is no list.
  PostingList to_list(IdSpace space) const;
  // The same, taking the held list over.
  PostingList take_list(IdSpace space);
  // The held list, made from the inline ints first when needed.
  PostingList& as_list(IdSpace space);

 private:
  std::unique_ptr<PostingList> list_;
  uint64_t ints_[kInline] = {0, 0};
  uint8_t count_ = 0;
};

// A key's posting delta: ints added, ints removed, the newest epoch folded
// in. An int is never on both sides of one memtable entry.
struct LsmEntry {
  LsmEntry() = default;
  LsmEntry(MemtablePostings add, MemtablePostings del, uint64_t e)
      : additions(std::move(add)), deletions(std::move(del)), epoch(e) {}
  LsmEntry(LsmEntry&&) noexcept = default;
  LsmEntry& operator=(LsmEntry&&) noexcept = default;
  LsmEntry copy() const {
    return LsmEntry(additions.copy(), deletions.copy(), epoch);
  }

  MemtablePostings additions;
  MemtablePostings deletions;
  uint64_t epoch = 0;
};

struct MemtableTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

class ShardMap {
 public:
  using FieldTable = std::unordered_map<std::string, LsmEntry, MemtableTextHash,
                                        std::equal_to<>>;

  explicit ShardMap(IdSpace space) : space_(space) {}
  // A move keeps the nodes, so the last-written cache stays valid.
  ShardMap(ShardMap&&) noexcept = default;
  ShardMap& operator=(ShardMap&&) noexcept = default;
  ShardMap(const ShardMap&) = delete;
  ShardMap& operator=(const ShardMap&) = delete;
  // A map sharing this one's field tables (each copied on its next write).
  ShardMap share() const;

  // The entry of a key, or null.
  const LsmEntry* find(std::string_view field, std::string_view value) const;
  // The values of a field, or null when it has none. Unordered.
  const FieldTable* field(std::string_view field) const;
  // The entry of a key, created empty (and *created set) when missing; a
  // shared field table is copied first.
  LsmEntry& upsert(std::string_view field, std::string_view value,
                   bool* created);

  // Calls fn(field, value, entry) for every key, in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& [name, table] : fields_)
      for (const auto& [value, entry] : *table) fn(name, value, entry);
  }
  // Calls fn(field, value, entry) for every key, moving out of the tables
  // that no other map shares (fn may take the texts and the entry) and
  // leaving the others; the map is empty afterwards.
  template <class F>
  void drain(F&& fn);

  IdSpace id_space() const { return space_; }
  size_t size() const { return entries_; }
  bool empty() const { return entries_ == 0; }

 private:
  // Whether only this map holds `table`: a use count of 1 read after every
  // other holder's release (the fence pairs with their decrement).
  static bool held_alone(const std::shared_ptr<FieldTable>& table);

  // REQUIRES: this map is the writable one. The table of `field`, created
  // when missing, copied first when shared.
  FieldTable& writable_field(std::string_view field);

  std::unordered_map<std::string, std::shared_ptr<FieldTable>,
                     MemtableTextHash, std::equal_to<>>
      fields_;
  size_t entries_ = 0;
  // The field written last and its table: a batch writes runs of one field
  // (an entity's reverse entries), found once. The name views the key of
  // fields_; a table held alone by the writable map stays so, since only a
  // new map shares it (share), and this one is then never written again.
  std::string_view last_field_;
  FieldTable* last_table_ = nullptr;
  IdSpace space_;
};

template <class F>
void ShardMap::drain(F&& fn) {
  for (auto& [name, table] : fields_) {
    if (held_alone(table)) {
      while (!table->empty()) {
        auto node = table->extract(table->begin());
        fn(name, node.key(), node.mapped());
      }
    } else {
      for (const auto& [value, entry] : *table) {
        std::string v = value;
        LsmEntry e = entry.copy();
        fn(name, v, e);
      }
    }
  }
  fields_.clear();
  entries_ = 0;
  last_field_ = {};
  last_table_ = nullptr;
}

}  // namespace tavrin::lsm
