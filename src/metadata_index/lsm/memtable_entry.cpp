#include "metadata_index/lsm/memtable_entry.h"

#include <algorithm>

namespace tavrin::metadata_index::lsm {

MemtablePostings MemtablePostings::copy() const {
  MemtablePostings out;
  if (listed()) {
    out.list_ = new PostingList(list_->copy());
    out.count_ = kListed;
  } else {
    std::copy(ints_, ints_ + count_, out.ints_);
    out.count_ = count_;
  }
  return out;
}

bool MemtablePostings::add(uint64_t value, IdSpace space) {
  if (listed()) return list_->add_if_absent(value);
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
  if (listed()) {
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
  if (listed()) return list_->contains(value);
  return std::find(ints_, ints_ + count_, value) != ints_ + count_;
}

uint64_t MemtablePostings::len() const {
  return listed() ? list_->len() : count_;
}

std::vector<uint64_t> MemtablePostings::to_vector() const {
  if (listed()) return list_->to_vector();
  return std::vector<uint64_t>(ints_, ints_ + count_);
}

PostingList MemtablePostings::to_list(IdSpace space) const {
  if (listed()) return list_->copy();
  PostingList out(space);
  (void)out.add_many(inline_ints());
  return out;
}

PostingList MemtablePostings::take_list(IdSpace space) {
  PostingList out = listed() ? std::move(*list_) : to_list(space);
  release();
  return out;
}

PostingList& MemtablePostings::as_list(IdSpace space) {
  if (!listed()) {
    PostingList* made = new PostingList(to_list(space));
    list_ = made;
    count_ = kListed;
  }
  return *list_;
}

}  // namespace tavrin::metadata_index::lsm
