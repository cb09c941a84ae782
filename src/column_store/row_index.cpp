#include "column_store/row_index.h"

#include <algorithm>

namespace tavrin::column_store {
namespace {

// Entity ints below this many per row (plus a little) are looked up in the
// flat array: at most 16 bytes of index per row.
constexpr uint64_t kDenseIntsPerRow = 4;
constexpr uint64_t kDenseSlack = 4096;

}  // namespace

void RowIndex::prepare(uint64_t max_entity, uint64_t rows) {
  if (!dense_mode_ || max_entity < dense_.size()) return;
  if (max_entity / kDenseIntsPerRow <= rows + kDenseSlack) {
    dense_.resize(max_entity + 1, kAbsent);
    return;
  }
  dense_mode_ = false;  // too sparse: move what is there into the hash map
  for (uint64_t e = 0; e < dense_.size(); ++e)
    if (dense_[e] != kAbsent) sparse_.insert(e, dense_[e]);
  std::vector<uint32_t>().swap(dense_);
}

void RowIndex::add(uint64_t entity, uint32_t pos) {
  uint32_t* slot = dense_mode_ ? &dense_[entity] : &sparse_[entity];
  if (*slot == kAbsent) {
    *slot = pos + 1;
  } else if (*slot != kMany) {
    many_[entity] = {*slot - 1, pos};
    *slot = kMany;
  } else {
    many_[entity].push_back(pos);
  }
}

}  // namespace tavrin::column_store
