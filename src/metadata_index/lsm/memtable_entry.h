// The posting delta a memtable keeps per (field, value) key: the ints added
// and the ints removed since the key's last table, and the newest epoch
// folded in. Most keys hold one or two ints (every reverse entry holds its
// entity's), so each side keeps up to two inline before it becomes a
// PostingList.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/posting_list.h"
#include "common/id_space.h"

namespace tavrin::metadata_index::lsm {

// The engine's postings are the shared posting-list type.
using codecs::PostingList;
using codecs::PostingListError;
using codecs::PostingListUnion;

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
      : list_(new PostingList(std::move(list))), count_(kListed) {}
  MemtablePostings(MemtablePostings&& other) noexcept { take(other); }
  MemtablePostings& operator=(MemtablePostings&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~MemtablePostings() { release(); }
  MemtablePostings(const MemtablePostings&) = delete;
  MemtablePostings& operator=(const MemtablePostings&) = delete;
  MemtablePostings copy() const;

  // Each returns whether the set changed. REQUIRES: `value` fits `space`
  // (the caller checked the U32 range).
  bool add(uint64_t value, IdSpace space);
  bool remove(uint64_t value, IdSpace space);
  bool contains(uint64_t value) const;
  uint64_t len() const;
  bool is_empty() const { return listed() ? list_->is_empty() : count_ == 0; }
  std::vector<uint64_t> to_vector() const;

  // The held list, or null while the ints are inline (see inline_ints).
  const PostingList* list() const { return listed() ? list_ : nullptr; }
  std::span<const uint64_t> inline_ints() const {
    return {ints_, listed() ? 0u : count_};
  }
  // The list form, built from the inline ints when there is no list.
  PostingList to_list(IdSpace space) const;
  // The same, taking the held list over.
  PostingList take_list(IdSpace space);
  // The held list, made from the inline ints first when needed.
  PostingList& as_list(IdSpace space);
  // The bytes of to_list(space).serialize_into, written without making a
  // list of the inline ints (a drain writes millions of one-int sides).
  size_t serialized_size(IdSpace space) const;
  void serialize_into(IdSpace space, uint8_t* out) const;

 private:
  // count_ of a side that holds a list (its pointer in place of the ints).
  static constexpr uint8_t kListed = 0xFF;
  bool listed() const { return count_ == kListed; }
  void release() {
    if (listed()) delete list_;
    count_ = 0;
  }
  void take(MemtablePostings& other) {
    if (other.listed())
      list_ = other.list_;
    else
      std::copy(other.ints_, other.ints_ + other.count_, ints_);
    count_ = other.count_;
    other.count_ = 0;
  }

  // Ints inline (count_ of them, ascending), or the owned list (kListed):
  // a side costs 24 bytes, and an entry of two sides and an epoch 56.
  union {
    uint64_t ints_[kInline] = {0, 0};
    PostingList* list_;
  };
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

  // Deletions only: the table row of it is a tombstone.
  bool tombstone() const {
    return additions.is_empty() && !deletions.is_empty();
  }

  MemtablePostings additions;
  MemtablePostings deletions;
  uint64_t epoch = 0;
};

}  // namespace tavrin::metadata_index::lsm
