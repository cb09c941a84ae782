// The posting delta a memtable keeps per (field, value) key: the ints added
// and the ints removed since the key's last table, and the newest epoch
// folded in. Most keys hold one or two ints (every reverse entry holds its
// entity's), so each side keeps up to two inline before it becomes a
// PostingList.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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

}  // namespace tavrin::lsm
