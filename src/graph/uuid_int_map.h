// UuidIntMap: a hash map from the 16 bytes of a UUID to a u64, for the
// in-memory verb-id namespace, at about 30 bytes per key:
//
//   entries   (key, value) in arrival order, in chunks of kChunkEntries
//             (the first chunk grows by doubling up to that size), so the
//             bulk of the map grows without copying and without slack;
//   index     an open-addressing table (linear probing, at most 7/8 full)
//             of one tag byte (7 bits of the hash; 0 empty) and one entry
//             number per slot, in two arrays: a probe reads tags, and only
//             a tag that matches reads an entry.
//
// An insert allocates only when a chunk fills or the index doubles. The
// hash is seeded per process, so chosen UUIDs cannot force long probe
// chains. Keys are never erased. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::graph {

class UuidIntMap {
 public:
  using Key = std::array<uint8_t, 16>;

  // The value of `key`, or nullopt.
  std::optional<uint64_t> find(const Key& key) const;
  // Adds the key with `value`. REQUIRES: the key is absent.
  void insert(const Key& key, uint64_t value);
  size_t size() const { return size_; }

 private:
  struct Entry {
    Key key;
    uint64_t value;
  };
  static constexpr size_t kChunkEntries = 1024;
  static constexpr size_t kFirstChunkEntries = 16;

  uint64_t hash(const Key& key) const;
  const Entry& entry(size_t n) const {
    return chunks_[n / kChunkEntries][n % kChunkEntries];
  }
  // The index slot of `key`'s entry, or the empty slot where it would go.
  size_t probe(const Key& key, uint64_t h, bool* found) const;
  // The first empty index slot from h's home (a key known to be absent).
  size_t free_slot(uint64_t h) const;
  void grow_index();
  // Room for entry number size_.
  void reserve_entry();

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::vector<uint8_t> tags_;         // a power of two (or 0)
  std::vector<uint32_t> positions_;   // entry numbers, beside tags_
  size_t size_ = 0;
};

}  // namespace tavrin::graph
