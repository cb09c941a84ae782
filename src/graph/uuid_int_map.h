// UuidIntMap: a hash map from the 16 bytes of a UUID to a u64, for the
// in-memory verb-id namespace. One flat open-addressing array (linear
// probing, at most 3/4 full) of 24-byte slots: a lookup is one hash and,
// typically, one cache line, and an insert allocates only when the array
// doubles. The hash is seeded per process, so chosen UUIDs cannot force
// long probe chains. Keys are never erased. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::graph {

class UuidIntMap {
 public:
  using Key = std::array<uint8_t, 16>;

  // The value of `key`, or nullopt.
  std::optional<uint64_t> find(const Key& key) const;
  // Adds the key with `value`. REQUIRES: the key is absent and `value` is
  // not UINT64_MAX (the empty-slot mark).
  void insert(const Key& key, uint64_t value);
  size_t size() const { return size_; }

 private:
  struct Slot {
    Key key;
    uint64_t value;  // UINT64_MAX: empty
  };
  static constexpr uint64_t kEmpty = UINT64_MAX;

  size_t home(const Key& key) const;
  void grow();

  std::vector<Slot> slots_;  // size a power of two (or 0)
  size_t size_ = 0;
};

}  // namespace tavrin::graph
