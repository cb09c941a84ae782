// The sorted-delta varint coding of connection lists.
#include "embedding/quantization/connection_list_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tavrin::embedding {
namespace {
namespace connection_list_format_test {

using B = std::vector<uint8_t>;
using Ids = std::vector<uint32_t>;

TEST(ConnectionList, KnownBytes) {
  struct Case {
    Ids ids;
    B bytes;
    Ids decoded;
  };
  // Ids are sorted, then each is stored as its difference from the one before, seven bits per byte
  // with the low bits first. {5, 3, 300} becomes 3, 2, 295, and 295 splits into 0x27 with the
  // continuation bit, giving 0xA7, and then 2.
  const Case cases[] = {
      {{5, 3, 300}, {0x03, 0x02, 0xA7, 0x02}, {3, 5, 300}},
      {{7, 7}, {0x07, 0x00}, {7, 7}},
      {{}, {}, {}},
      {{4294967295u}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {4294967295u}},
      {{127, 128, 16383, 16384},
       {0x7F, 0x01, 0xFF, 0x7E, 0x01},
       {127, 128, 16383, 16384}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_connections(c.ids), c.bytes);
    auto back = decode_connections(c.bytes);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(*back, c.decoded);
  }
}

TEST(ConnectionList, DecodingFaultsAndWraps) {
  struct Case {
    B bytes;
    const char* error;  // nullptr: decodes to `ids`
    Ids ids;
  };
  // A set high bit promises another byte, so input ending on one is cut short. On a fifth byte the
  // same bit is an error, since 32 bits are already covered.
  const Case cases[] = {
      {{0x80}, "Unexpected end of varint data", {}},
      {{0x05, 0xFF, 0xFF}, "Unexpected end of varint data", {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, "Varint too large for u32", {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, nullptr, {4294967295u}},  // bits 4-6 dropped
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, nullptr, {1, 0}},   // the sum wraps
      {{0x09, 0x00, 0x01}, nullptr, {9, 9, 10}},
  };
  for (const Case& c : cases) {
    auto r = decode_connections(c.bytes);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.is_ok());
      EXPECT_EQ(*r, c.ids);
    }
  }
}

TEST(ConnectionList, RoundTripGivesTheSortedList) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    Ids ids(rng() % 64);
    const uint32_t spread = 1u << (rng() % 32);
    // About a quarter of the ids get 4294967292 added. Offsets 0 to 3 stay at the top of the
    // range, and offset 4 wraps to 0. A spread of 1 produces many duplicates, and an empty list
    // can occur as well.
    for (auto& id : ids) id = rng() % spread + (rng() % 4 == 0 ? ~0u - 3 : 0);
    auto back = decode_connections(encode_connections(ids));
    ASSERT_TRUE(back.is_ok());
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(*back, ids);
  }
}

}  // namespace connection_list_format_test
}  // namespace
}  // namespace tavrin::embedding
