#include "common/format_head.h"

#include <gtest/gtest.h>

#include <array>

namespace tavrin {
namespace {
namespace format_head_test {

constexpr uint64_t kMax = UINT64_MAX;

TEST(FormatHead, MagicTellsZeroedFromForeign) {
  constexpr std::array<uint8_t, 4> kMagic = {'A', 'B', 'C', 'D'};
  const struct {
    std::array<uint8_t, 4> bytes;
    MagicCheck want;
  } cases[] = {
      {{'A', 'B', 'C', 'D'}, MagicCheck::kMatches},
      {{0, 0, 0, 0}, MagicCheck::kZeroed},
      {{'A', 'B', 'C', 0}, MagicCheck::kForeign},
      {{0, 0, 0, 1}, MagicCheck::kForeign},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_magic(c.bytes.data(), kMagic), c.want);
    EXPECT_EQ(check_magic_u32(c.bytes.data(), load_u32(kMagic.data())), c.want);
  }
}

TEST(FormatHead, RangeWithinRefusesWraps) {
  EXPECT_TRUE(range_within(0, 10, 10));
  EXPECT_TRUE(range_within(10, 0, 10));
  EXPECT_FALSE(range_within(5, 6, 10));
  EXPECT_FALSE(range_within(11, 0, 10));
  // 2 + (2^64 - 1) wraps to 1, which a plain add would call inside.
  EXPECT_FALSE(range_within(2, kMax, 100));
  EXPECT_TRUE(range_within(kMax, 0, kMax));
}

TEST(FormatHead, SectionRunSaturatesAndRemembersTheWrap) {
  SectionRun run(64);
  EXPECT_EQ(run.add_array(3, 8), 88u);
  EXPECT_EQ(run.add(12), 100u);
  EXPECT_TRUE(run.ends_within(100));
  EXPECT_FALSE(run.ends_within(99));

  // An end of exactly 2^64 - 1 is reached without wrapping.
  SectionRun exact(1);
  EXPECT_EQ(exact.add(kMax - 1), kMax);
  EXPECT_FALSE(exact.wrapped());
  EXPECT_TRUE(exact.ends_within(kMax));

  // A wrapping add, or a product past 64 bits, leaves the end at the top and
  // never inside any size, even after a later zero-length section.
  SectionRun added(16);
  added.add(kMax - 8);
  EXPECT_TRUE(added.wrapped());
  EXPECT_EQ(added.add(0), kMax);
  EXPECT_FALSE(added.ends_within(kMax));

  SectionRun multiplied(0);
  EXPECT_EQ(multiplied.add_array(uint64_t{1} << 62, 8), kMax);
  EXPECT_TRUE(multiplied.wrapped());
  EXPECT_EQ(multiplied.add_array(0, 8), kMax);
  EXPECT_FALSE(multiplied.ends_within(kMax));
}

}  // namespace format_head_test
}  // namespace
}  // namespace tavrin
