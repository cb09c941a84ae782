#include "graph/adjacency/verb_type_mirror.h"

#include <algorithm>
#include <array>

namespace tavrin::graph {
namespace {

// Calls `f` on each value of `list`, read in blocks.
template <class F>
void for_each_listed(const codecs::PostingList& list, F&& f) {
  std::array<uint64_t, 1024> block;
  auto it = list.begin();
  while (const size_t n = it.read_many(block))
    for (size_t i = 0; i < n; ++i) f(block[i]);
}

}  // namespace

std::unique_ptr<VerbTypeMirror> VerbTypeMirror::build(const VerbMembership& m) {
  auto mirror = std::make_unique<VerbTypeMirror>();
  mirror->state_version_ = m.state_version();
  for (uint32_t t = 0; t < kVerbTypeCount; ++t)
    if (const auto max = m.type_union(t).max())
      mirror->bound_ = std::max(mirror->bound_, *max + 1);
  const codecs::PostingList& all = m.all_verbs();
  if (all.is_empty()) return mirror;
  const uint64_t largest = *all.max();
  const uint64_t tracked = all.len();
  if (!fits(largest + 1, tracked)) return nullptr;
  std::vector<uint8_t>& bytes = mirror->bytes_;
  bytes.assign(largest + 1, kUntracked);
  mirror->bound_ = std::max(mirror->bound_, largest + 1);
  for_each_listed(all, [&](uint64_t v) { bytes[v] = kNoUnion; });
  for (uint32_t t = 0; t < kVerbTypeCount; ++t) {
    const codecs::PostingList& u = m.type_union(t);
    if (u.is_empty()) continue;
    const auto mark = static_cast<uint8_t>(t + 1);
    for_each_listed(u, [&](uint64_t v) {
      if (v > largest) return;
      uint8_t& b = bytes[v];
      if (b == kUntracked) return;
      b = b == kNoUnion ? mark : kSeveral;
    });
  }
  return mirror;
}

std::unique_ptr<VerbTypeMirror> VerbTypeMirror::empty(uint64_t state_version) {
  auto mirror = std::make_unique<VerbTypeMirror>();
  mirror->state_version_ = state_version;
  return mirror;
}

bool VerbTypeMirror::fits(uint64_t size, uint64_t tracked) {
  return (size - 1) / 4 <= tracked + (uint64_t{1} << 16);
}

bool VerbTypeMirror::take_add(const VerbMembership& m, uint64_t verb,
                              uint32_t type) {
  const auto mark = static_cast<uint8_t>(type + 1);
  if (verb >= bytes_.size()) {
    // Grown by half at least, so that ascending adds rarely grow it.
    const uint64_t size =
        std::max<uint64_t>(verb + 1, bytes_.size() + bytes_.size() / 2);
    if (!fits(size, m.all_verbs().len())) return false;
    bytes_.resize(size, kUntracked);
  }
  uint8_t& b = bytes_[verb];
  if (verb >= bound_) {
    // In no union before the add: in this one only now.
    b = mark;
    bound_ = verb + 1;
  } else if (b == kNoUnion) {
    b = mark;
  } else if (b == kUntracked) {
    // Untracked before: a union may still hold it (a remove under one type
    // leaves the others), which only the bitmaps say.
    b = mark;
    for (uint32_t t = 0; t < kVerbTypeCount; ++t)
      if (t != type && m.type_union(t).contains(verb)) {
        b = kSeveral;
        break;
      }
  } else if (b != mark) {
    b = kSeveral;
  }
  state_version_ = m.state_version();
  return true;
}

}  // namespace tavrin::graph
