#include "graph/adjacency/verb_type_mirror.h"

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
  const codecs::PostingList& all = m.all_verbs();
  if (all.is_empty()) return mirror;
  const uint64_t largest = *all.max();
  const uint64_t tracked = all.len();
  if (largest / 4 > tracked + (uint64_t{1} << 16)) return nullptr;
  std::vector<uint8_t>& bytes = mirror->bytes_;
  bytes.assign(largest + 1, kUntracked);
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

}  // namespace tavrin::graph
