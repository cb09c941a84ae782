// FlatMemtable<V>: the memtable of an adjacency tree, a set of (key, value)
// pairs read as key -> values ascending. No node per key or per value:
//
//   entries   one vector of (key, value, next) in arrival order; `next`
//             links the entries of one key, newest first;
//   keys      an open-addressing table (linear probing, at most half full)
//             of (key, newest entry, count);
//   pairs     an open-addressing table of entry numbers for the duplicate
//             test, hashed on (key, value);
//   sorted    the distinct keys ascending, for scans: keys new since the last
//             scan wait in a pending list and are sorted and merged in by
//             the next scan.
//
// An insert is two probes and an append; clear() keeps every capacity, so a
// tree that flushes and refills allocates only while it grows.
//
// Thread safety: insert() and clear() need exclusive access. The reads may
// run concurrently with each other; the one that finds pending keys merges
// them under an internal mutex.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/large_allocator.h"
#include "common/mutex.h"
#include "graph/sstable_u64.h"
#include "graph/value_list.h"

namespace tavrin::graph {

template <class V>
class FlatMemtable {
 public:
  FlatMemtable() = default;
  FlatMemtable(const FlatMemtable&) = delete;
  FlatMemtable& operator=(const FlatMemtable&) = delete;

  // Adds the pair; false when it was already held.
  bool insert(uint64_t key, const V& value);

  // Appends the key's values, ascending, to `out`; false (nothing appended)
  // when the key is absent.
  bool append_values(uint64_t key, std::vector<V>* out) const;
  bool contains(uint64_t key) const { return find_key(key) != kNone; }
  // Starts loading the key's home slot, for a reader that probes the
  // memtable after other loads.
  void prefetch_key(uint64_t key) const;
  // Starts loading the slots insert(key, value) probes first, for a writer
  // with other work to do before it inserts.
  void prefetch_insert(uint64_t key, const V& value) const;

  // The distinct keys ascending.
  std::span<const uint64_t> sorted_keys() const;

  // Every row, keys ascending and each row's values ascending, into `out`
  // (replaced).
  void rows_into(FlatRows<V>* out) const;

  size_t key_count() const { return key_count_; }
  size_t value_count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Drops every pair, keeping the capacity.
  void clear();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    uint64_t key;
    V value;
    uint32_t next;  // the key's previous entry, or kNone
  };
  struct KeySlot {
    uint64_t key;
    uint32_t newest;  // kNone: the slot is empty
    uint32_t count;
  };

  // The slot holding `key`, or kNone.
  uint32_t find_key(uint64_t key) const;
  void grow_keys();
  void grow_pairs();

  // Huge pages once large (TableAllocator): a probe lands anywhere.
  template <class T>
  using Table = std::vector<T, TableAllocator<T>>;
  Table<Entry> entries_;
  Table<KeySlot> keys_;    // size a power of two (or 0)
  Table<uint32_t> pairs_;  // entry + 1, 0 empty; a power of two
  size_t key_count_ = 0;

  mutable Mutex sort_mu_;
  // Written by insert() (exclusive access) and drained by the first read
  // that needs the order, under sort_mu_.
  mutable std::vector<uint64_t> pending_keys_;
  mutable std::vector<uint64_t> sorted_keys_;
  mutable std::vector<uint64_t> merge_scratch_;
};

extern template class FlatMemtable<uint64_t>;
extern template class FlatMemtable<VerbPair>;

}  // namespace tavrin::graph
