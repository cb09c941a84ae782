// The in-memory form of one memtable shard: its keys grouped by field, each
// field a hash table of values (memtable_field_table.h), each value a
// posting delta (memtable_entry.h).
//
// Hashing replaces the ordered walk of a tree over long shared prefixes.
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

#include "common/flat_text_map.h"
#include "common/id_space.h"
#include "metadata_index/lsm/memtable_entry.h"
#include "metadata_index/lsm/memtable_field_table.h"

namespace tavrin::metadata_index::lsm {

struct MemtableTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

class ShardMap {
 public:
  using FieldTable = MemtableFieldTable;

  explicit ShardMap(IdSpace space) : space_(space) {}
  // A move keeps the tables, so the last-written cache stays valid.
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
  // shared field table is copied first. The reference lives until the next
  // write to the map.
  LsmEntry& upsert(std::string_view field, std::string_view value,
                   bool* created);
  // Makes room for `n` more values of `field` of `bytes` bytes in all (a
  // batch about to write them), so that its table grows once.
  void reserve(std::string_view field, size_t n, size_t bytes);

  // Calls fn(field, value, entry) for every key, in no particular order.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& [name, table] : fields_)
      for (const auto& [value, entry] : *table) fn(name, value, entry);
  }
  // Calls fn(field, table) for every field, in no particular order.
  template <class F>
  void for_each_field(F&& fn) const {
    for (const auto& [name, table] : fields_) fn(name, *table);
  }
  // Calls fn(field, value, entry) for every key with a value text of its
  // own, moving the entries out of the tables that no other map shares (fn
  // may take the text and the entry) and copying the others; the map is
  // empty afterwards.
  template <class F>
  void drain(F&& fn);

  // Heap bytes of the map beyond the per-key estimate of the entries: its
  // field tables (objects, rows, indexes, arenas) and the fixed cost of the
  // entries' sides held as posting lists. A copy made by share() starts
  // with the same figure.
  uint64_t overhead_bytes() const { return structure_bytes_ + list_bytes_; }
  // The posting-list part, kept by the memtable as sides become lists.
  void add_list_bytes(uint64_t bytes) { list_bytes_ += bytes; }
  void set_list_bytes(uint64_t bytes) { list_bytes_ = bytes; }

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

  // Runs `grow` on `table` and counts what it added to the table's heap.
  template <class F>
  decltype(auto) counting_growth(FieldTable& table, F&& grow) {
    const uint64_t before = table.heap_bytes();
    decltype(auto) out = grow(table);
    structure_bytes_ += table.heap_bytes() - before;
    return out;
  }

  FlatTextMap<std::shared_ptr<FieldTable>> fields_;
  size_t entries_ = 0;
  uint64_t structure_bytes_ = 0;
  uint64_t list_bytes_ = 0;
  // The field written last and its table: a batch writes runs of one field
  // (an entity's reverse entries), found once. A table held alone by the
  // writable map stays so, since only a new map shares it (share), and this
  // one is then never written again.
  std::string last_field_;
  FieldTable* last_table_ = nullptr;
  IdSpace space_;
};

template <class F>
void ShardMap::drain(F&& fn) {
  for (auto& [name, table] : fields_) {
    const bool alone = held_alone(table);
    for (auto& row : *table) {
      std::string value(row.first);
      if (alone) {
        fn(name, value, row.second);
      } else {
        LsmEntry e = row.second.copy();
        fn(name, value, e);
      }
    }
  }
  fields_.clear();
  entries_ = 0;
  structure_bytes_ = 0;
  list_bytes_ = 0;
  last_field_.clear();
  last_table_ = nullptr;
}

}  // namespace tavrin::metadata_index::lsm
