/*
 * Runs plan_fold over a table of small integer lists, compares the whole plan with the expected
 * one, and checks that the plan accounts for each input position.
 */
#include "vector/fold_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::vector {
namespace {
namespace fold_plan_test {

using Ints = std::vector<uint64_t>;

TEST(FoldPlan, Table) {
  struct Case {
    const char* name;
    Ints ints, superseded, unresolvable;
    FoldPlan want;
  };
  const Case cases[] = {
      {"empty map", {}, {1}, {2}, {}},
      {"nothing dropped", {3, 9, 4}, {}, {}, {{0, 1, 2}, {3, 9, 4}, 0, 0, 0}},
      {"highest duplicate stays", {5, 7, 5}, {}, {}, {{1, 2}, {7, 5}, 0, 1, 0}},
      {"superseded both copies", {5, 7, 5}, {5}, {}, {{1}, {7}, 2, 0, 0}},
      {"superseded wins over unresolvable", {5, 7, 5}, {5}, {5, 7},
       {{}, {}, 2, 0, 1}},
      {"unresolvable never makes a duplicate", {5, 5, 8}, {}, {5},
       {{2}, {8}, 0, 0, 2}},
      {"repeated arguments count once", {1, 2, 1, 2}, {2, 2}, {},
       {{2}, {1}, 2, 1, 0}},
      {"three copies", {4, 4, 4, 6}, {}, {}, {{2, 3}, {4, 6}, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    const FoldPlan got = plan_fold(c.ints, c.superseded, c.unresolvable);
    EXPECT_EQ(got, c.want) << c.name;
    // Kept slots and the three drop counts add up to the input length, so no position is lost or
    // counted twice: {1, 2, 1, 2} with 2 superseded gives 1 kept + 2 superseded + 1 duplicate = 4.
    EXPECT_EQ(got.slots.size() + got.superseded + got.duplicate +
                  got.unresolvable,
              c.ints.size())
        << c.name;
  }
}

}  // namespace fold_plan_test
}  // namespace
}  // namespace tavrin::vector
