/*
 * Picks the slots a fold retains in one pass over the ints, using hash sets for the lookups, then
 * gathers their ints.
 */
#include "vector/fold_plan.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin::vector {

FoldPlan plan_fold(std::span<const uint64_t> ints,
                   std::span<const uint64_t> superseded,
                   std::span<const uint64_t> unresolvable) {
  const std::unordered_set<uint64_t> gone(superseded.begin(), superseded.end());
  const std::unordered_set<uint64_t> lost(unresolvable.begin(),
                                          unresolvable.end());
  std::unordered_set<uint64_t> kept;
  kept.reserve(ints.size());
  FoldPlan plan;
  // Testing before decrementing lets the unsigned index reach slot 0 and end. With ints {5,7,5,9}
  // and 9 superseded, slots 2 and 1 stay and slot 0 is a duplicate.
  for (size_t s = ints.size(); s-- > 0;) {
    const uint64_t v = ints[s];
    if (gone.contains(v)) {
      ++plan.superseded;
    } else if (lost.contains(v)) {
      ++plan.unresolvable;
    } else if (!kept.insert(v).second) {
      ++plan.duplicate;
    } else {
      plan.slots.push_back(static_cast<uint32_t>(s));
    }
  }
  std::reverse(plan.slots.begin(), plan.slots.end());
  plan.ints.reserve(plan.slots.size());
  for (uint32_t s : plan.slots) plan.ints.push_back(ints[s]);
  return plan;
}

}  // namespace tavrin::vector
