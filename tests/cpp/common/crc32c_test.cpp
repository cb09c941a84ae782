/*
 * Tests crc32c against fixed vectors, then against a slow bitwise reference over random bytes,
 * then against itself computed in two parts. The fixed vectors pin absolute values, the reference
 * covers lengths and start offsets, and the split test ties crc32c_extend to the one-shot result.
 * The generators have fixed seeds, so a failing case comes back on the next run.
 */
#include "common/crc32c.h"

#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin {
namespace {
namespace crc32c_test {

// Bit-at-a-time CRC-32C, straight from the polynomial definition.
uint32_t crc32c_bitwise(const uint8_t* p, size_t n) {
  // Starting from all ones and inverting at the end makes the CRC of no bytes 0, as the first
  // reference vector expects.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ ((crc & 1u) ? 0x82F63B78u : 0u);
  }
  return ~crc;
}

std::string iota_bytes(int first, int step) {
  std::string s;
  for (int i = 0, v = first; i < 32; ++i, v += step)
    s.push_back(static_cast<char>(v));
  return s;
}

TEST(Crc32c, ReferenceVectors) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"abc", 0x364B3FB7u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},    // iSCSI: 32 zero bytes
      {std::string(32, '\xff'), 0x62A8AB43u},  // iSCSI: 32 0xFF bytes
      {iota_bytes(0, 1), 0x46DD794Eu},         // iSCSI: 00 01 .. 1f
      {iota_bytes(31, -1), 0x113FDB5Cu},       // iSCSI: 1f 1e .. 00
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crc32c(c.data.data(), c.data.size()), c.crc) << c.data.size();
}

TEST(Crc32c, MatchesBitwiseAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t n = 0; n + offset <= 300; ++n)
      ASSERT_EQ(crc32c(buf.data() + offset, n),
                crc32c_bitwise(buf.data() + offset, n))
          << "offset " << offset << " length " << n;
}

TEST(Crc32c, ExtendEqualsOneShot) {
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(257);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const uint32_t whole = crc32c(buf.data(), buf.size());
  for (size_t split = 0; split <= buf.size(); ++split) {
    // head is a finished CRC, already inverted, and goes to crc32c_extend as it is. At split 0 it
    // is 0 and the second part is the whole buffer.
    const uint32_t head = crc32c(buf.data(), split);
    EXPECT_EQ(crc32c_extend(head, buf.data() + split, buf.size() - split),
              whole)
        << split;
  }
}

}  // namespace crc32c_test
}  // namespace
}  // namespace tavrin
