#include "common/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavrin {
namespace {

// Each width's edges: the last value of a width and the first of the next.
TEST(Varint32, RoundTripsAtEveryWidth) {
  struct Case {
    uint32_t value;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {0, 1},          {127, 1},        {128, 2},       {16383, 2},
      {16384, 3},      {(1u << 21) - 1, 3}, {1u << 21, 4}, {(1u << 28) - 1, 4},
      {1u << 28, 5},   {UINT32_MAX, 5},
  };
  for (const Case& c : cases) {
    uint8_t buffer[8] = {0, 0, 0, 0, 0, 0, 0, 0xff};
    const uint8_t* end = put_varint32(buffer, c.value);
    EXPECT_EQ(static_cast<size_t>(end - buffer), c.bytes) << c.value;
    uint32_t got = 0;
    EXPECT_EQ(get_varint32(buffer, &got), end) << c.value;
    EXPECT_EQ(got, c.value);
  }
  // Back to back: each read ends where the next value starts.
  uint8_t buffer[16];
  uint8_t* p = put_varint32(buffer, 300);
  p = put_varint32(p, 5);
  put_varint32(p, UINT32_MAX);
  uint32_t a = 0, b = 0, c = 0;
  get_varint32(get_varint32(get_varint32(buffer, &a), &b), &c);
  EXPECT_EQ(a, 300u);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(c, UINT32_MAX);
}

}  // namespace
}  // namespace tavrin
