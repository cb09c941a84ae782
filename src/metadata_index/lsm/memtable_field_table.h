// MemtableFieldTable: the values of one field in a memtable shard, each with
// its posting delta. Insert-only: a memtable never forgets a key until the
// whole map is frozen or dropped.
//
// Laid out for the write path of the index, where most fields are written
// once per entity (an entity's reverse entries) and a few grow to millions
// of values: rows (value, entry) in insertion order in one vector, value
// bytes in a chunked arena that never moves (so a row's value view stays
// valid), and an open-addressing index of (row + 1, hash tag) pairs. A key
// costs its row, its bytes and about 12 index bytes, with no allocation of
// its own.
//
// Rows keep their addresses only until the next insert (the row vector
// grows); values keep theirs for the table's life. A table holds fewer than
// 2^32 - 1 rows (far beyond what memory allows). Not synchronised: the
// memtable writes a table under its shard's lock and never writes a table
// another map can read (copy-on-write in memtable_map.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "metadata_index/lsm/memtable_entry.h"

namespace tavrin::metadata_index::lsm {

class MemtableFieldTable {
 public:
  struct Row {
    std::string_view first;  // the value; views the table's arena
    LsmEntry second;
  };
  using const_iterator = std::vector<Row>::const_iterator;
  using iterator = std::vector<Row>::iterator;

  MemtableFieldTable() = default;
  MemtableFieldTable(MemtableFieldTable&&) noexcept = default;
  MemtableFieldTable& operator=(MemtableFieldTable&&) noexcept = default;
  MemtableFieldTable(const MemtableFieldTable&) = delete;
  MemtableFieldTable& operator=(const MemtableFieldTable&) = delete;
  // A deep copy: its own arena, rows and index.
  MemtableFieldTable copy() const;

  // The row of `value`, or end().
  const_iterator find(std::string_view value) const;
  // The entry of `value`, created empty (and *created set) when missing.
  // The reference lives until the next upsert.
  LsmEntry& upsert(std::string_view value, bool* created);
  // Makes room for `n` more values holding `bytes` bytes in all, so that
  // adding them grows neither the index nor the rows (nor the arena of an
  // empty table).
  void reserve_more(size_t n, size_t bytes = 0);

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  iterator begin() { return rows_.begin(); }
  iterator end() { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  // Bytes the table holds on the heap: its rows' and index's room, its
  // value arena. It only grows.
  uint64_t heap_bytes() const;
  bool empty() const { return rows_.empty(); }

 private:
  // Index slot: row + 1 in the low half (0 = free), hash tag in the high.
  using Slot = uint64_t;
  static uint64_t hash_of(std::string_view value);
  void rebuild_index(size_t slots);
  std::string_view keep(std::string_view value);

  std::vector<Row> rows_;
  std::unique_ptr<Slot[]> index_;
  size_t mask_ = 0;  // slots - 1; no index while rows_ is empty
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_at_ = nullptr;  // free bytes of the last chunk
  size_t chunk_left_ = 0;
  size_t next_chunk_ = 128;
  uint64_t chunk_bytes_ = 0;  // the chunks' sizes
};

}  // namespace tavrin::metadata_index::lsm
