// The short-input path of crc32_ieee against zlib, at every length around
// the switch to zlib, at unaligned starts and continuing from a seed.
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace tavrin {
namespace {
namespace crc32_test {

TEST(Crc32Ieee, MatchesZlibAtEveryLengthStartAndSeed) {
  std::mt19937 rng(5);
  std::vector<uint8_t> bytes(kShortCrcBytes + 80);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= kShortCrcBytes + 64; ++n)
    for (size_t start = 0; start < 9; ++start)
      for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        const uint32_t want = static_cast<uint32_t>(
            ::crc32(seed, bytes.data() + start, static_cast<uInt>(n)));
        ASSERT_EQ(crc32_ieee(bytes.data() + start, n, seed), want)
            << "length " << n << " start " << start << " seed " << seed;
      }
}

TEST(Crc32Ieee, CheckValue) {
  // The standard check value of CRC-32: "123456789".
  const char* digits = "123456789";
  EXPECT_EQ(crc32_ieee(digits, 9), 0xCBF43926u);
  // Split anywhere, the second part seeded with the first part's CRC.
  for (size_t cut = 0; cut <= 9; ++cut)
    EXPECT_EQ(crc32_ieee(&digits[cut], 9 - cut, crc32_ieee(digits, cut)),
              0xCBF43926u);
}

}  // namespace crc32_test
}  // namespace
}  // namespace tavrin
