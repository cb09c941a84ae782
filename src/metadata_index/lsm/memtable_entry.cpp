#include "metadata_index/lsm/memtable_entry.h"

#include <algorithm>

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
  if (list_) return list_->add_if_absent(value);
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

}  // namespace tavrin::lsm
