// Planning a fold of an index's slots: which slots still carry a live
// entity, given the entity ints known to be superseded and those that
// cannot be resolved. The plan only reads the slot → int list it is given;
// nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::vector {

struct FoldPlan {
  std::vector<uint32_t> slots;  // retained slots, ascending
  std::vector<uint64_t> ints;   // the int of each retained slot
  uint32_t superseded = 0;      // slots whose int is superseded
  uint32_t duplicate = 0;       // slots whose int a higher slot kept
  uint32_t unresolvable = 0;    // slots whose int is unresolvable
  bool operator==(const FoldPlan&) const = default;
};

// Visits the slots of `ints` (int of slot s at s) from the highest down and
// drops, in this order of precedence, a slot whose int is superseded, one
// whose int is unresolvable, and one whose int a higher slot already kept.
// Every slot is counted once: ints.size() = slots + the three counters.
// Repeated values in `superseded` or `unresolvable` do not matter.
// REQUIRES: ints.size() < 2^32 (slots are u32).
FoldPlan plan_fold(std::span<const uint64_t> ints,
                   std::span<const uint64_t> superseded,
                   std::span<const uint64_t> unresolvable);

}  // namespace tavrin::vector
